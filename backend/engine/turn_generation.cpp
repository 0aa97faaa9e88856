/*
 * Makes the model call for an assignment, retrying at lower effort, and turns a seat's answer into
 * the run's turn and candidate. generate_turn builds the prompt and system text from the run,
 * passes them to guarded_call and then moves the speaker index on. guarded_call works through
 * effort_plan under one deadline, while is_timeout and is_retryable decide whether a failure leads
 * to another try or goes to the caller. The shared RunRecord may change during an await, so names
 * are copied before it and references looked up again after it. Calls are counted before the
 * await, tokens and cost after it.
 */
#include "engine/turn_generation.hpp"

#include "engine/run_source_snapshot.hpp"

#include "common/first_of.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "common/unicode_regex.hpp"
#include "engine/context_window.hpp"
#include "engine/deliberation_template.hpp"
#include "engine/output_contract.hpp"
#include "engine/run_source_snapshot.hpp"
#include "engine/sentence_text.hpp"
#include "engine/template_rules.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace veltrin::engine {

namespace {

using providers::Generation;
using providers::ProviderRequestError;
using providers::ResolvedAgentAssignment;
using Clock = std::chrono::steady_clock;

// Each plan starts with the effort it is looked up by and ends with "low", so the first try runs
// at the assigned effort. The table is built once, on first use.
const std::map<std::string, std::vector<std::string>, std::less<>>& ccswitch_effort_fallbacks() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> plans = {
      {"ultra", {"ultra", "high", "low"}}, {"high", {"high", "low"}},         {"medium", {"medium", "low"}},
      {"xhigh", {"xhigh", "high", "low"}}, {"max", {"max", "high", "low"}}, {"low", {"low"}},
  };
  return plans;
}

std::string effort_text(providers::ReasoningEffort effort) { return std::string(enum_text(effort)); }

const nlohmann::json& snapshot_of(const ResolvedAgentAssignment& assignment) { return *assignment.provider_snapshot; }

bool native_effort_available(const ResolvedAgentAssignment& assignment) {
  // value() returns a temporary; binding it to a const reference keeps it alive to the end of the
  // function.
  const nlohmann::json& capabilities = snapshot_of(assignment).value("capabilities", nlohmann::json::object());
  return capabilities.value("supports_reasoning_effort", false) && capabilities.value("supports_responses", false) &&
         assignment.protocol != providers::ProtocolMode::chat_completions;
}

// For the finalizer, the run must already hold its assignment, as the optional is not checked; a
// seat index out of range throws. Do not keep the reference across an await.
ResolvedAgentAssignment& assignment_of(RunRecord& run, AssignmentRef ref) {
  if (ref.finalizer) return *run.finalizer_assignment;
  return run.seat_assignments.at(ref.seat_index);
}

int progress_of(int cap, int base, int step, std::size_t turns) {
  // Computed in long long so that many turns cannot overflow before the cap applies. With cap 88,
  // base 15 and step 7, 4 turns give 43, and 12 turns would give 99 and are held at 88.
  return static_cast<int>(std::min<long long>(cap, base + step * static_cast<long long>(turns)));
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string attempt_endpoint(const nlohmann::json& profile) {
  const std::string mode = profile.value("protocol_mode", "auto");
  const bool responses = profile.value("capabilities", nlohmann::json::object()).value("supports_responses", false);
  // "auto" follows the capability flag, and a missing mode counts as "auto"; other modes, or
  // "auto" without the flag, give the chat endpoint.
  if (mode == "responses" || (mode == "auto" && responses)) return "/responses";
  return "/chat/completions";
}

void record_attempts(RunRecord& run, const std::vector<ProviderAttempt>& attempts, const std::string& role) {
  // Taken by value, since each entry gets the assignment's role and is then moved through
  // bounded() into the run.
  for (ProviderAttempt attempt : attempts) {
    attempt.role = role;
    run.provider_attempts.push_back(bounded(std::move(attempt)));
  }
}

// The next effort for every later assignment that would fail the same way.
void lower_effort(RunRecord& run, const std::string& failed_provider_id, const std::string& failed_effort,
                  providers::ReasoningEffort next) {
  // Matches on provider and old effort together, so assignments on another provider or already at
  // another effort stay as they are. The snapshot's copy of the effort is changed too, to keep
  // both in step.
  const auto lower = [&](ResolvedAgentAssignment& assignment) {
    if (assignment.provider_id != failed_provider_id || effort_text(assignment.reasoning_effort) != failed_effort) {
      return;
    }
    assignment.reasoning_effort = next;
    (*assignment.provider_snapshot)["reasoning_effort"] = effort_text(next);
  };
  // Starts at the current speaker so that seats which have already spoken keep the effort they ran
  // with; a negative index counts as 0.
  for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(run.current_speaker_index, 0));
       i < run.seat_assignments.size(); ++i) {
    lower(run.seat_assignments[i]);
  }
  if (run.finalizer_assignment) lower(*run.finalizer_assignment);
}

// What an attempt needs of its assignment after the call, when the run's
// assignments may have changed: the names, without the provider snapshot.
struct AttemptTarget {
  std::string role;
  std::string provider_id;
  std::string provider_name;
  std::string model;
  double temperature = 0;

  explicit AttemptTarget(const ResolvedAgentAssignment& assignment)
      : role(assignment.role),
        provider_id(assignment.provider_id),
        provider_name(assignment.provider_name),
        model(assignment.model),
        temperature(assignment.temperature) {}
};

// A seat's opening stance of (partial) disagreement, with the punctuation after it.
const UnicodeRegex& disagreement_marker() {
  static const UnicodeRegex marker{R"(^表态\s*[:：]\s*(?:反驳|部分认同)[。.!！?？\s]*)"};
  return marker;
}

// The ASCII full stop is left out, so a figure such as 3.5 does not end the sentence.
constexpr std::string_view DISAGREEMENT_SENTENCE_ENDS[] = {"。", "！", "？", "!", "?"};
// In code points: a longer sentence keeps at most 217 of them plus the ellipsis.
constexpr std::size_t MAX_DISAGREEMENT_LENGTH = 220;

}  // namespace

std::string effort_label(std::string_view effort) {
  if (effort == "ultra") return "Ultra";
  if (effort == "high") return "High";
  if (effort == "low") return "Low";
  // Other efforts are lowered and get a capital first letter, so "medium" becomes "Medium"; the
  // empty text stays empty.
  std::string label = to_lower_ascii(effort);
  if (!label.empty() && label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 'a' + 'A');
  return label;
}

// Only a ccswitch_local provider with native effort gets several steps. A plan of one entry means
// that guarded_call treats its first try as the last and passes a failure straight on.
std::vector<std::string> effort_plan(const ResolvedAgentAssignment& assignment) {
  const std::string effort = effort_text(assignment.reasoning_effort);
  const std::string provider_type = snapshot_of(assignment).value("provider_type", "");
  if (provider_type == "ccswitch_local" && native_effort_available(assignment)) {
    const auto& plans = ccswitch_effort_fallbacks();
    const auto it = plans.find(effort);
    if (it != plans.end()) return it->second;
  }
  return {effort};
}

// Follows the chain of nested exceptions: rethrow_if_nested throws the inner one, which becomes
// the next `failure` to look at. The walk ends at a timeout, at an exception with nothing nested,
// or at once for a null pointer.
bool is_timeout(std::exception_ptr failure) {
  while (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const providers::UpstreamTimeout&) {
      // The specific types must be caught before std::exception, from which system_error derives,
      // or their own tests would be skipped.
      return true;
    } catch (const boost::system::system_error& error) {
      if (error.code() == boost::asio::error::timed_out) return true;
      try {
        std::rethrow_if_nested(error);
      } catch (...) {
        failure = std::current_exception();
        continue;
      }
      return false;
    } catch (const std::exception& error) {
      try {
        std::rethrow_if_nested(error);
      } catch (...) {
        failure = std::current_exception();
        continue;
      }
      return false;
    } catch (...) {
      return false;
    }
  }
  return false;
}

bool is_retryable(std::exception_ptr failure) {
  if (is_timeout(failure)) return true;
  try {
    std::rethrow_exception(failure);
  } catch (const ProviderRequestError& error) {
    // Without a response there is no status to judge by, so the failure is final unless is_timeout
    // has already accepted it.
    if (!error.response()) return false;
    const int status = error.response()->status_code;
    if (status == 429 || status == 500 || status == 502 || status == 503 || status == 504) return true;
    // A 400 normally means that the request itself is wrong and would fail again; only the error
    // code checked below makes it worth another try.
    if (status != 400) return false;
    // Parsing with exceptions off yields a discarded value for bad JSON, which is not an object
    // and so gives false.
    const nlohmann::json body = nlohmann::json::parse(error.response()->body, nullptr, false);
    return body.is_object() && body.contains("error") && body["error"].is_object() &&
           body["error"].value("code", nlohmann::json()) == "cc_switch_upstream_error";
  } catch (...) {
    return false;
  }
}

// `failure` must hold an exception, because rethrowing a null pointer is undefined. Errors other
// than timeouts show their own trimmed message, and a fixed text stands in when that is empty.
std::string describe_failure(std::exception_ptr failure, long long timeout_seconds) {
  try {
    std::rethrow_exception(failure);
  } catch (const providers::UpstreamTimeout&) {
    return "当前席位等待上游超过 " + std::to_string(timeout_seconds) + " 秒。已保留完成的发言，请重试当前席位。";
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::timed_out) {
      return "当前席位等待上游超过 " + std::to_string(timeout_seconds) + " 秒。已保留完成的发言，请重试当前席位。";
    }
    const std::string message(trim_unicode(error.what()));
    return message.empty() ? "system_error：当前席位调用失败，请重试。" : message;
  } catch (const ProviderRequestError& error) {
    const std::string message(trim_unicode(error.what()));
    return message.empty() ? "ProviderRequestError：当前席位调用失败，请重试。" : message;
  } catch (const std::exception& error) {
    const std::string message(trim_unicode(error.what()));
    return message.empty() ? "Exception：当前席位调用失败，请重试。" : message;
  } catch (...) {
    return "Exception：当前席位调用失败，请重试。";
  }
}

// Runs before a call, so a limit of 8 lets the eighth call through and stops the ninth. The tokens
// of a call are known only after it, so the sum can end above its limit before the next check
// throws.
void check_budget(const RunRecord& run) {
  if (run.usage.model_calls >= run.limits.max_model_calls) {
    throw RunLimitReached("max_model_calls", "已达到模型调用上限（" + std::to_string(run.limits.max_model_calls) +
                                                 " 次），未继续请求下一席。");
  }
  if (run.usage.input_tokens + run.usage.output_tokens >= run.limits.max_tokens) {
    throw RunLimitReached("max_tokens",
                          "已达到 Token 上限（" + std::to_string(run.limits.max_tokens) + "），未继续请求下一席。");
  }
}

long long active_seat_timeout(const RunRecord& run) {
  const double run_limit = static_cast<double>(run.limits.timeout_seconds);
  const std::size_t seats = active_seats(run).size();
  double timeout = run_limit;
  // The index must lie within both the panel and the assignments. Past either one the finalizer's
  // timeout applies, and without a finalizer the run's own limit.
  if (run.current_speaker_index >= 0 && static_cast<std::size_t>(run.current_speaker_index) < seats &&
      static_cast<std::size_t>(run.current_speaker_index) < run.seat_assignments.size()) {
    timeout = std::min(run.seat_assignments[static_cast<std::size_t>(run.current_speaker_index)].timeout_seconds,
                       run_limit);
  } else if (run.finalizer_assignment) {
    timeout = std::min(run.finalizer_assignment->timeout_seconds, run_limit);
  }
  // The cast drops the fraction, so 90.7 seconds becomes 90.
  return static_cast<long long>(timeout);
}

// Numbers the sources from 1 in stored order, giving the [S1], [S2] labels that seat_system_text
// asks seats to cite. Reordering the snapshots would change what a citation points to.
std::string evidence_text(const RunRecord& run) {
  std::string text;
  int number = 0;
  for (const JsonValue& snapshot : run.source_snapshots) {
    const nlohmann::json& source = *snapshot;
    // A field that is missing or not a string reads as empty, which lets the origin fall from url
    // to filename to the fixed label.
    const auto field = [&](const char* key) {
      return source.contains(key) && source[key].is_string() ? source[key].get<std::string>() : std::string();
    };
    std::string origin = field("url");
    if (origin.empty()) origin = field("filename");
    if (origin.empty()) origin = "本地文字资料";
    if (!text.empty()) text += "\n\n";
    text += "[S" + std::to_string(++number) + "] " + field("title") + "\n来源：" + origin + "\n" + snapshot_content(source);
  }
  return text;
}

// Joins one instruction per line: who the seat is, how it treats the others, its special demand,
// the template and contract lines, and the closing rules. A speaker index outside `seats` throws.
std::string seat_system_text(const RunRecord& run, const std::vector<Seat>& seats, std::size_t speaker_index) {
  const Seat& seat = seats.at(speaker_index);
  const bool independent = run.workflow_strategy == WorkflowStrategy::independent;
  const DeliberationTemplate& deliberation = lookup_template(run.template_id);
  const OutputContractDefinition& contract = lookup_output_contract(run.output_contract);

  std::vector<std::string> lines;
  lines.push_back("你是本次 " + std::to_string(seats.size()) + " 席圆桌中的" + std::string(seat.name) + "，角色是" +
                  std::string(seat.role) + "：" + std::string(seat.brief) + "。");
  if (independent) {
    lines.emplace_back(
        "这是独立初答阶段。只能依据讨论题、共同资料和固定用户上下文作答，不能读取或回应其他席位观点；给出你自己的判断、依据、关键假设和不确定性。");
  } else if (speaker_index == 0) {
    // The first speaker has nobody to answer, so it is not asked for the stance that
    // explicit_disagreements later looks for.
    lines.emplace_back("你是第一位发言者。直接回答用户问题，给出清楚的初步观点和依据，为后续辩论建立起点。");
  } else {
    // The stance wording here and the prefixes tested in explicit_disagreements must stay the
    // same, or disagreements would no longer be found.
    lines.emplace_back(
        "你必须先回应前面各位的公开观点并明确表态。开头使用‘表态：认同’、‘表态：部分认同’或‘表态：反驳’之一；确有不同意见就指出具体哪一点、为什么，若没有可反驳之处就明确认同，不要为了制造冲突而强行反驳。随后补充自己的新依据、修正或方案。");
  }
  if (seat.id == "challenger") {
    lines.emplace_back(
        "挑战要求：至少给出一个可证伪的反例、明确失败条件或关键假设，并说明什么证据会推翻当前判断。禁止只写礼貌性的认同后重复前文。");
  } else if (seat.id == "observer") {
    lines.emplace_back(
        "观察要求：单列‘未解决分歧：’，至少指出一个尚未解决的观点冲突或决策边界；如果确实没有观点冲突，就写仍待验证的问题，不得为了完成格式而虚构冲突。");
  } else {
    // Seats without a special demand get an empty line here, so the line count is the same for
    // each seat.
    lines.emplace_back();
  }
  lines.push_back(template_requirement_line(deliberation));
  lines.push_back(seat_duty_line(deliberation, seat.id));
  lines.push_back(output_contract_line(contract));
  // Whether sources are attached decides between asking for [S] citations and forbidding any claim
  // of outside checking.
  std::string closing = run.source_snapshots.empty()
                            ? "当前没有附加资料，不得声称结论已经过外部核验。"
                            : "已提供带 [S编号] 的资料。涉及资料中的事实时引用对应编号；没有资料支持的内容必须标为推断或未知，禁止编造来源。";
  closing += "这是用户全程可参与的公开讨论。";
  closing += independent ? "独立初答阶段不要读取或回应其他席位，也不要把用户在本阶段的插话当作其他席位意见。"
                         : "必须回应记录中最新的用户插话。";
  closing += "不要替全体宣布最终答案，不展示隐藏思维链，控制在220字以内。";
  lines.push_back(std::move(closing));

  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// Collects one sentence per disagreeing turn, in speaking order. "表态：反驳。成本被低估了。其次" loses its
// stance and gives "成本被低估了。".
std::vector<std::string> explicit_disagreements(const RunRecord& run) {
  std::vector<std::string> found;
  for (const DiscussionTurn& turn : run.discussion_turns) {
    // Passes over system notices, such as the retry notes guarded_call adds to the same list.
    if (turn.speaker_type != SpeakerType::agent) continue;
    const std::string_view content = trim_unicode(turn.content);
    // Both the full-width and the ASCII colon are accepted; full agreement matches none of the
    // four and is skipped.
    if (!content.starts_with("表态：反驳") && !content.starts_with("表态:反驳") &&
        !content.starts_with("表态：部分认同") && !content.starts_with("表态:部分认同")) {
      continue;
    }
    const std::string rest = disagreement_marker().replace_all(content, "");
    const std::string sentence =
        bounded_sentence(first_sentence(rest, DISAGREEMENT_SENTENCE_ENDS), MAX_DISAGREEMENT_LENGTH);
    // Drops a turn that states only its stance, and a sentence already found, so the first mention
    // sets the order.
    if (sentence.empty() || std::find(found.begin(), found.end(), sentence) != found.end()) continue;
    found.push_back(std::move(sentence));
  }
  return found;
}

std::optional<double> call_cost(const TurnServices& services, const std::string& provider_id,
                                const std::string& model, const Generation& generation) {
  // Without preferences the cost is unknown, which is kept apart from a cost of zero.
  if (!services.preferences) return std::nullopt;
  return providers::estimated_cost(services.preferences->current(), provider_id, model, generation.input_tokens,
                                   generation.output_tokens);
}

boost::asio::awaitable<Generation> guarded_call(TurnServices services, std::shared_ptr<RunRecord> run,
                                                AssignmentRef ref, std::string prompt, std::string system,
                                                PendingEvent announcement) {
  // Fixed before the first try: lower_effort changes the assignment itself, so a plan read again
  // later would start from the lowered effort.
  const std::vector<std::string> plan = effort_plan(assignment_of(*run, ref));
  const ResolvedAgentAssignment& initial = assignment_of(*run, ref);
  const double seat_timeout = std::min(initial.timeout_seconds, static_cast<double>(run->limits.timeout_seconds));
  // One deadline covers all tries together, so a retry gets only the time the earlier ones left.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seat_timeout));

  bool announced = false;
  const auto announce = [&] {
    // The flag is set first because the announcement's texts are moved out below and can be sent
    // only once.
    announced = true;
    services.actions.emit(*run, std::move(announcement.type), std::move(announcement.stage),
                          std::move(announcement.message), announcement.progress, *std::as_const(announcement.data));
  };

  std::size_t position = 0;
  int tries = 0;
  while (position < plan.size()) {
    const auto now = Clock::now();
    const bool last = position + 1 == plan.size();
    const double remaining = seconds_between(now, deadline);
    // A try with a fallback behind it may use three quarters of what is left. With 120 seconds the
    // first gets 90, and after a timeout the last step has about 30.
    const double attempt_limit = last ? remaining : 0.75 * remaining;
    const double backend_timeout = plan.size() == 1 ? seat_timeout : attempt_limit;

    // Looked up anew on each pass and used only before the await; later steps rely on the copied
    // names in `assignment`.
    const ResolvedAgentAssignment& current = assignment_of(*run, ref);
    const AttemptTarget assignment(current);
    const std::string& effort = plan[position];
    // Kept for a timeout's record; the two fields set below do not change it.
    const std::string endpoint = attempt_endpoint(*current.provider_snapshot);
    // The effort is part of the key because it is written into the backend's profile, so each step
    // of the plan needs a backend of its own.
    const std::string key = assignment.role + ":" + assignment.provider_id + ":" + assignment.model + ":" + effort;
    try {
      // Thrown outside the call's own try block, so a deadline passed before a try, a refused call
      // or a spent budget goes to the caller and starts no retry.
      if (now >= deadline) throw providers::UpstreamTimeout("seat deadline passed");
      services.actions.assert_model_call_allowed(*run);
      check_budget(*run);
      auto& backend = services.backends[key];
      if (!backend) {
        // A copy, so the effort and timeout of this try do not reach the run's stored snapshot.
        nlohmann::json profile = *current.provider_snapshot;
        profile["reasoning_effort"] = effort;
        profile["timeout_seconds"] = backend_timeout;
        try {
          backend = services.build_backend(profile);
        } catch (...) {
          // The lookup above has already inserted an empty entry; it is removed so that a failed
          // build leaves nothing in the map. `backend` must not be used after this.
          services.backends.erase(key);
          throw;
        }
      }
    } catch (...) {
      // The start event goes out even when the call is refused, so it still comes before whatever
      // the caller reports.
      if (!announced) announce();
      throw;
    }
    // Its own shared_ptr keeps the backend alive through the await, even if the map entry is
    // replaced or erased meanwhile.
    const std::shared_ptr<providers::ModelBackend> held = services.backends[key];

    // Counted before the call, so failed tries use up the call limit as well.
    run->usage.model_calls += 1;
    if (announced) services.actions.save(*run);
    else announce();
    // Nothing of the run may wait for a save across the call.
    services.actions.settle(*run);

    const auto started = Clock::now();
    std::exception_ptr failure;
    // A seat's text is shown as it is written when the user asked for it;
    // each try starts it afresh and its end, however it ends, clears it.
    const bool live = !ref.finalizer && services.preferences && services.preferences->current().live_seat_output;
    ++tries;
    // Ends the live text from its destructor, so success, failure and cancellation all pass
    // through it. Without live output `actions` stays null and nothing is called.
    struct LiveText {
      RunActions* actions = nullptr;
      std::string run_id;
      bool finished = false;
      ~LiveText() {
        if (actions) actions->end_live_text(run_id, finished);
      }
    } live_text;
    try {
      const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(attempt_limit));
      // Made before the co_await: g++ 12 destroys a temporary callable inside
      // a co_await expression twice.
      std::optional<boost::asio::awaitable<Generation>> call;
      if (live) {
        live_text.actions = &services.actions;
        live_text.run_id = run->id;
        services.actions.begin_live_text(run->id, assignment.role, tries);
        providers::TextSink sink = [actions = &services.actions, run_id = run->id](std::string_view text) {
          actions->append_live_text(run_id, text);
        };
        call.emplace(held->generate_live(prompt, system, assignment.model, assignment.temperature, std::move(sink)));
      } else {
        call.emplace(held->generate(prompt, system, assignment.model, assignment.temperature));
      }
      auto generation = co_await with_timeout(std::move(*call), std::max(limit, Clock::duration::zero()));
      // An empty result means the time limit ran out. It becomes the exception a backend's timeout
      // also uses, so both take the same path below.
      if (!generation) throw providers::UpstreamTimeout("seat attempt timed out");
      run->usage.input_tokens += generation->input_tokens;
      run->usage.output_tokens += generation->output_tokens;
      if (const auto cost = call_cost(services, assignment.provider_id, assignment.model, *generation)) {
        // The run's cost stays unset until a first known cost arrives, then adds up from 0.
        run->usage.estimated_cost = run->usage.estimated_cost.value_or(0.0) + *cost;
      }
      record_attempts(*run, generation->attempts, assignment.role);
      live_text.finished = true;
      co_return std::move(*generation);
    } catch (const boost::system::system_error& error) {
      // Rethrown before any bookkeeping, so a cancelled run gets no failed attempt, no degraded
      // mark and no retry.
      if (error.code() == boost::asio::error::operation_aborted) throw;  // the task itself was cancelled
      failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();
    }

    const bool timed_out = is_timeout(failure);
    try {
      // Thrown again to sort by type: a ProviderRequestError brings its own attempts, a timeout
      // gets one entry built here, and other failures add none.
      std::rethrow_exception(failure);
    } catch (const ProviderRequestError& error) {
      record_attempts(*run, error.attempts(), assignment.role);
    } catch (...) {
      if (timed_out) {
        ProviderAttempt attempt;
        attempt.role = assignment.role;
        attempt.provider_id = assignment.provider_id;
        attempt.provider_name = assignment.provider_name;
        attempt.model = assignment.model;
        attempt.endpoint = endpoint;
        attempt.attempt = 1;
        attempt.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        attempt.error_kind = "timeout";
        run->provider_attempts.push_back(bounded(std::move(attempt)));
      }
    }
    // The last step and failures that would only repeat go to the caller with the original
    // exception.
    if (last || !is_retryable(failure)) std::rethrow_exception(failure);

    // A timeout jumps to the last step, as little time is left: in ultra, high, low it goes from 0
    // to 2, while a 503 goes from 0 to 1.
    const std::size_t next_position = timed_out ? plan.size() - 1 : position + 1;
    const std::string& next_effort = plan[next_position];
    const auto next_value = parse_enum<providers::ReasoningEffort>(next_effort);
    run->degraded = true;
    if (next_value) {
      run->reasoning_effort = *next_value;
      // Later assignments on the same provider and effort are lowered too, so they do not run into
      // the same failure first.
      lower_effort(*run, assignment.provider_id, effort, *next_value);
    }
    const std::string reason = timed_out ? "上游超时" : "上游暂不可用";
    // The retry is told as a system turn within the discussion; it joins the list before the event
    // below, so that event's progress already counts it.
    DiscussionTurn notice;
    notice.id = random_uuid();
    notice.speaker_type = SpeakerType::system;
    notice.speaker_id = "route";
    notice.speaker_name = "路由";
    notice.role_label = "自动重试";
    notice.content = effort_label(effort) + " 原生推理档" + reason + "，已自动降为 " + effort_label(next_effort) +
                     " 档重试当前席位。";
    notice.round = static_cast<int>(run->discussion_round);
    notice.provider_id = assignment.provider_id;
    notice.provider_name = assignment.provider_name;
    notice.model = assignment.model;
    run->discussion_turns.push_back(std::move(notice));
    services.actions.emit(*run, "provider_degraded", "discussion",
                          assignment.provider_name + " " + effort_label(effort) + " 档" + reason + "，正在以 " +
                              effort_label(next_effort) + " 档重试",
                          progress_of(88, 15, 7, run->discussion_turns.size()),
                          {{"from_effort", effort}, {"to_effort", next_effort}, {"speaker_index", run->current_speaker_index}});
    position = next_position;
  }
  // Not reached with a plan from effort_plan, which has at least one entry: its last pass either
  // returns or throws.
  throw std::runtime_error("Provider 重试流程未能生成结果");
}

boost::asio::awaitable<void> generate_turn(TurnServices services, std::shared_ptr<RunRecord> run,
                                           std::size_t speaker_index) {
  const std::vector<Seat> seats = active_seats(*run);
  const Seat& seat = seats.at(speaker_index);
  // Copied by value, because a retry inside guarded_call may change the run's assignments.
  const AttemptTarget assignment(run->seat_assignments.at(speaker_index));
  run->awaiting_user = false;
  const bool independent = run->workflow_strategy == WorkflowStrategy::independent;

  // An independent seat gets an empty span, which keeps the other seats' turns out of its prompt.
  // The span points into the run's list, so it may be used only before the call, which can append
  // turns.
  const std::span<const DiscussionTurn> context_turns =
      independent ? std::span<const DiscussionTurn>() : std::span<const DiscussionTurn>(run->discussion_turns);
  // Chosen for this seat's model, so the context budget is measured by the counting rule that fits
  // it.
  const auto estimator = choose_token_estimator(assignment.provider_id, assignment.model);
  const ContextWindow window = build_context_window(run->question, context_turns, context_budget(run->mode),
                                                    evidence_text(*run), run->project_context, *estimator);
  run->context_snapshot = context_snapshot_of(window);

  // Only prepared here; guarded_call sends it just before the first try, or before passing on a
  // refusal.
  PendingEvent announcement{
      "agent_turn_started", "discussion",
      std::string(seat.name) + "正在通过 " + assignment.provider_name + " / " + assignment.model + " 组织发言",
      progress_of(82, 15, 7, run->discussion_turns.size()),
      nlohmann::json{{"speaker", *seat_json(seat)}, {"provider_id", assignment.provider_id}, {"model", assignment.model}}};
  std::string system = seat_system_text(*run, seats, speaker_index);
  const Generation generation = co_await guarded_call(services, run, AssignmentRef{false, speaker_index}, window.prompt,
                                                      std::move(system), std::move(announcement));

  // Looked up after the await, when the assignments may have changed since the copy above.
  const ResolvedAgentAssignment& current = run->seat_assignments.at(speaker_index);
  DiscussionTurn turn;
  turn.id = random_uuid();
  turn.speaker_type = SpeakerType::agent;
  turn.speaker_id = std::string(seat.id);
  turn.speaker_name = std::string(seat.name);
  turn.role_label = std::string(seat.role);
  // The turn holds the trimmed text, while the candidate below keeps the answer as it was
  // received.
  turn.content = std::string(trim_unicode(generation.text));
  turn.round = static_cast<int>(run->discussion_round);
  turn.stage = independent ? TurnStage::initial_opinion : TurnStage::discussion;
  turn.provider_id = current.provider_id;
  turn.provider_name = current.provider_name;
  turn.model = current.model;
  // Copied rather than moved, since the completion event below still needs the turn.
  run->discussion_turns.push_back(turn);
  // Advanced only after success; a failed call throws before this and leaves the index at the same
  // seat for another try.
  run->current_speaker_index = static_cast<std::int64_t>(speaker_index) + 1;

  CandidateAnswer candidate;
  candidate.candidate_id = "candidate-" + std::string(seat.id);
  candidate.answer = generation.text;
  candidate.structure_source = StructureSource::none;
  candidate.model = current.model;
  candidate.provider = current.provider_name;
  // Counts the one call that gave the answer. The run's usage counts every try, so a seat that
  // needed two shows 1 here and adds 2 there.
  candidate.usage.model_calls = 1;
  candidate.usage.input_tokens = generation.input_tokens;
  candidate.usage.output_tokens = generation.output_tokens;
  // For the candidate alone; guarded_call has already added this cost to the run's total.
  candidate.usage.estimated_cost = call_cost(services, current.provider_id, current.model, generation);
  candidate.status = "completed";
  candidate.anonymous_label = std::string(seat.name);
  // The id depends only on the seat, so a seat that speaks again replaces its earlier candidate
  // instead of adding a second one.
  std::erase_if(run->candidates, [&](const CandidateAnswer& c) { return c.candidate_id == candidate.candidate_id; });
  run->candidates.push_back(std::move(candidate));

  // The turn is what the step's checkpoint will record; counted here, the
  // event's save carries it and the step needs no save of its own.
  run->checkpoint_count = std::max(run->checkpoint_count, run->current_speaker_index);

  const std::size_t next = static_cast<std::size_t>(run->current_speaker_index);
  // Guards the access to `seats[next]` below; after the last seat the event carries a null next
  // speaker.
  const bool more = next < seats.size();
  // Published with the next save: the next seat's announcement, or whatever
  // ends the loop, a moment later and before anything waits.
  services.actions.emit_with_next_save(
      *run, "agent_turn_completed", "discussion",
      std::string(seat.name) + "发言完毕" + (more ? "，下一位将继续回应；你可随时插话" : "，讨论席已完成"),
      progress_of(88, 20, 14, run->discussion_turns.size()),
      {{"turn", to_json(turn)}, {"next_speaker", more ? *seat_json(seats[next]) : nlohmann::json()}});
}

}  // namespace veltrin::engine
