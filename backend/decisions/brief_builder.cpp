/*
 * Turns a finished run's final decision and discussion turns into a brief by fixed rules and fixed
 * Chinese texts. build_decision_brief sorts the agents' turns by their opening stance, derives
 * support from them, and gathers contradictions, disagreements and assumptions. These decide the
 * status, which in turn selects the action and stop condition through plan_for. build_extension
 * comes near the end because it copies lists already filled in the brief. The closing validate
 * call throws if the result breaks a bound, so callers get a checked brief or an exception.
 */
#include "decisions/brief_builder.hpp"

#include "common/random.hpp"
#include "common/unicode_text.hpp"
#include "common/utf8.hpp"
#include "engine/output_contract.hpp"

#include <algorithm>
#include <set>

namespace veltrin::decisions {

namespace {

using engine::DiscussionTurn;
using engine::FinalDecision;
using engine::RunRecord;
using engine::SpeakerType;

// Together with the lead-in from plan_for, this stays well below the 4000 that
// DecisionAction::from_json allows for an action text.
constexpr std::size_t RECOMMENDATION_EXCERPT_LENGTH = 800;
// String views rather than chars, because the full-width marks take three bytes each in UTF-8. A
// closing "。" is not listed, so an excerpt may still end in one.
constexpr std::string_view EXCERPT_TRAILING[] = {"，", ",", "；", ";", "：", ":", " "};

constexpr const char* CONTRADICTION_RESOLUTION = "使用第一方资料或可复现测试解决矛盾后重新审议。";
constexpr const char* DISAGREEMENT_RESOLUTION = "明确决策门槛并补充能区分各立场的证据。";
constexpr const char* ASSUMPTION_VALIDATION = "核对第一方资料、原始数据或可复现测试。";
constexpr const char* USER_OWNER = "用户";
constexpr const char* MINORITY_CONDITION = "其指出的失败条件或关键假设得到第一方证据支持。";

// Added to each brief, which also keeps the limitations list from being empty;
// DecisionBrief::from_json rejects an empty one.
constexpr const char* FIXED_LIMITATIONS[] = {
    "席位支持度只反映公开讨论中的可观察表态，不代表事实正确概率。",
    "Tolvanic 未执行独立联网核验；模型提供或复述的引用仍视为未验证。",
    "推荐内容来自模型综合；用户输入、模型推断与外部事实尚未形成逐条主张映射。",
};
constexpr const char* HIGH_RISK_LIMITATION = "这是高风险领域的非约束性决策支持，必须由具备相应责任和资质的人员复核。";

// Holds plain pointers, so a plan must be built from string literals or other text that outlives
// it. action_id becomes an item id and has to match the lowercase id pattern.
struct StatusPlan {
  const char* action_id;
  const char* action_text;  // the proceed text is followed by the excerpt
  const char* success_criteria;
  const char* stop_condition;
};

// The conditional plan doubles as the default, so an unexpected status leads to checking claims
// first rather than to execution.
StatusPlan plan_for(BriefStatus status) {
  switch (status) {
    case BriefStatus::proceed:
      return {"execute-reversible-first-step", "以可逆、可观察的首步执行当前建议：",
              "首步达到预先记录的预期结果，且未触发停止条件或出现新的阻塞证据。",
              "执行结果偏离成功标准、出现新的重大风险或关键事实发生实质变化时，立即停止推进。"};
    case BriefStatus::no_decision:
      return {"resolve-blocking-issues", "先解决简报中的阻塞项；阻塞项关闭前不执行当前建议。",
              "所有阻塞项都有可核验的处理结果，且被否定的关键前提已修正或移除。",
              "任何阻塞项仍未解决、关键前提仍被证据否定或证据相互冲突时，不得执行当前建议。"};
    case BriefStatus::conditional:
    default:
      return {"verify-material-claims", "先核对未验证或存在冲突的关键结论；核验通过后再以可逆小步执行当前建议。",
              "关键结论能对应第一方资料、原始数据或可复现测试，且分歧已有明确处理结果。",
              "关键主张未完成核验、出现相互冲突的证据或风险边界仍不清楚时，停止推进。"};
  }
}

// Cuts at the front only: the offset of the trimmed view inside `text` gives the start, and
// trailing space stays. "  ab " trims to "ab" at offset 2, so the result is "ab ". An empty result
// returns early, as its data pointer need not point into `text`.
std::string_view without_leading_space(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return trimmed;
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// The marker has to come first after leading space; a stance stated later in the turn does not
// count. "表态：部分认同" does not start with "表态：认同", so a partial agreement never matches the agree
// markers.
template <std::size_t N>
bool opens_with(const DiscussionTurn& turn, const std::string_view (&markers)[N]) {
  const std::string_view content = without_leading_space(turn.content);
  for (const std::string_view marker : markers) {
    if (content.starts_with(marker)) return true;
  }
  return false;
}

// Removes one trailing separator per pass and starts again at the top of the list, so mixed runs
// disappear: "A，;" loses ";" first, then "，", and leaves "A". Cutting comes before stripping,
// since the cut itself can expose a separator at the end.
std::string recommendation_excerpt(std::string_view answer) {
  std::string excerpt(code_point_prefix(collapse_whitespace(answer), RECOMMENDATION_EXCERPT_LENGTH));
  bool stripped = true;
  while (stripped && !excerpt.empty()) {
    stripped = false;
    for (const std::string_view tail : EXCERPT_TRAILING) {
      if (excerpt.ends_with(tail)) {
        excerpt.resize(excerpt.size() - tail.size());
        stripped = true;
        break;
      }
    }
  }
  return excerpt;
}

// Takes `first` by value to extend it in place. Its entries stay in front, which decides the
// surviving position when deduplicate_texts later drops a repeat.
std::vector<std::string> concat(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

std::vector<std::string> issue_texts(const std::vector<UnresolvedIssue>& issues) {
  std::vector<std::string> texts;
  for (const UnresolvedIssue& issue : issues) texts.push_back(issue.issue);
  return texts;
}

std::vector<std::string> professional_questions(OutputContractId contract) {
  switch (contract) {
    case OutputContractId::medical_second_opinion:
      return {"哪些信息或检查结果会改变主治医师的判断？", "当前方案的目标、替代路径和需要立即就医的红旗是什么？"};
    case OutputContractId::legal_risk_review:
      return {"适用司法辖区、时效和程序阶段会怎样改变风险判断？", "哪些原文、证据或权利义务必须由执业律师核对？"};
    case OutputContractId::financial_decision_review:
      return {"费用、税务、现金流和最坏情景的计算口径是否完整？", "这个方案是否符合损失承受力与流动性需求，应由谁核验？"};
    default:
      return {};
  }
}

// Needs unresolved, assumptions, actions and stop_conditions already filled in `brief`; called
// earlier, it would copy empty lists without any error. The list bounds in read_extension are 20
// or 30 entries, tighter than the 50 of the brief's own lists, so they can be the first to fail
// validation.
ContractExtension build_extension(const RunRecord& run, const DecisionBrief& brief, const FinalDecision& decision,
                                  const std::vector<std::string>& unverified) {
  const std::string answer(trim_unicode(decision.final_answer));
  const std::vector<std::string> issues = issue_texts(brief.unresolved);
  std::vector<std::string> assumption_claims;
  for (const DecisionAssumption& assumption : brief.assumptions) assumption_claims.push_back(assumption.claim);
  const std::vector<std::string> risks_and_issues = deduplicate_texts(concat(decision.risks_and_limitations, issues));

  switch (run.output_contract) {
    case OutputContractId::product_review: {
      ProductReviewExtension v;
      // The run supplies no target users, so the text says that they still have to be established.
      v.target_users = {"目标用户需要由用户或真实研究进一步明确"};
      v.user_problem = run.question;
      v.value_proposition = answer;
      v.failure_conditions = risks_and_issues;
      v.validation_experiments.push_back(
          {"当前产品建议能缓解所描述的用户问题。", "先进行小范围用户研究或灰度实验，并保留原始数据。",
           "执行前由用户明确可量化阈值；未定义阈值时不得宣称验证成功。"});
      v.stop_conditions = brief.stop_conditions;
      return v;
    }
    case OutputContractId::technical_architecture: {
      TechnicalArchitectureExtension v;
      v.requirements = {run.question};
      v.constraints = assumption_claims;
      v.proposed_architecture = answer;
      v.failure_modes = risks_and_issues;
      // For a brief with status proceed, this text includes the recommendation excerpt.
      for (const DecisionAction& action : brief.actions) v.migration_plan.push_back(action.action);
      v.rollback_plan = {"关键约束、故障模式或验证结果触发重开条件时，停止推进并恢复到已验证状态。"};
      v.observability_requirements = {"迁移前定义关键健康指标、错误率、延迟、容量和告警阈值，并保留可复盘记录。"};
      return v;
    }
    case OutputContractId::medical_second_opinion:
    case OutputContractId::legal_risk_review:
    case OutputContractId::financial_decision_review: {
      ProfessionalDomainExtension v;
      // One struct serves three contracts, so the kind must be stored here; extension_contract
      // reads it back to compare with the brief's output contract.
      v.contract = run.output_contract;
      v.scope = run.question;
      v.verified_information = deduplicate_texts(decision.verified_claims);
      v.unverified_information = unverified;
      v.risk_factors = risks_and_issues;
      v.professional_questions = professional_questions(run.output_contract);
      const auto& disclaimer = engine::lookup_output_contract(run.output_contract).required_disclaimer;
      // The fallback keeps the field non-empty, as read_extension requires at least one character.
      v.required_disclaimer = disclaimer ? *disclaimer : "必须由相应领域专业人员复核。";
      return v;
    }
    case OutputContractId::general_decision:
    default: {
      GeneralDecisionExtension v;
      v.decision_criteria = assumption_claims;
      v.key_tradeoffs = issues;
      return v;
    }
  }
}

}  // namespace

// `seen` holds views into `items`, not into `kept`, so moving strings within `kept` cannot
// invalidate them. Comparison uses the trimmed text: {" a", "b", "a ", " "} gives {"a", "b"}.
std::vector<std::string> deduplicate_texts(const std::vector<std::string>& items) {
  std::vector<std::string> kept;
  std::set<std::string_view> seen;
  kept.reserve(items.size());
  for (const std::string& item : items) {
    const std::string_view trimmed = trim_unicode(item);
    if (trimmed.empty() || seen.contains(trimmed)) continue;
    kept.emplace_back(trimmed);
    seen.insert(trimmed);
  }
  return kept;
}

DecisionBrief build_decision_brief(const RunRecord& run) {
  if (!run.final_decision || trim_unicode(run.final_decision->final_answer).empty()) {
    throw BriefBuildError("DecisionBrief requires a persisted final decision");
  }
  const FinalDecision& decision = *run.final_decision;

  // Pointers into run.discussion_turns, valid as long as the run is unchanged. agent_turns also
  // contains the turns listed in the other two, and the search for supporting seats below relies
  // on comparing these same addresses.
  std::vector<const DiscussionTurn*> agent_turns;
  std::vector<const DiscussionTurn*> opposing;
  std::vector<const DiscussionTurn*> partial;
  for (const DiscussionTurn& turn : run.discussion_turns) {
    if (turn.speaker_type != SpeakerType::agent) continue;
    agent_turns.push_back(&turn);
    if (opens_with(turn, OPPOSE_MARKERS)) opposing.push_back(&turn);
    if (opens_with(turn, PARTIAL_MARKERS)) partial.push_back(&turn);
  }

  DecisionBrief brief;
  brief.id = "brief-" + random_uuid();
  brief.run_id = run.id;
  brief.version = 1;
  brief.schema_version = CURRENT_BRIEF_SCHEMA_VERSION;
  brief.generated_at = utc_now();

  // A single opposing turn makes the support contested, whatever the others say.
  if (!opposing.empty()) {
    brief.support = SeatSupport::contested;
  } else {
    bool disagreeing = !partial.empty();
    // Starts at the second agent turn, so the opening turn needs no stance. An unmarked opening
    // followed by two agreeing turns is unanimous; one later turn without an agree marker makes it
    // majority.
    for (std::size_t i = 1; i < agent_turns.size() && !disagreeing; ++i) {
      if (!opens_with(*agent_turns[i], AGREE_MARKERS)) disagreeing = true;
    }
    brief.support = disagreeing ? SeatSupport::majority : SeatSupport::unanimous;
  }

  // Repeats go before numbering, so ids run without gaps: two distinct claims become
  // contradiction-1 and contradiction-2. The prefix keeps them apart from the disagreement ids in
  // the same list, where ids must be unique.
  const std::vector<std::string> contradictions = deduplicate_texts(decision.contradicted_claims);
  for (std::size_t n = 0; n < contradictions.size(); ++n) {
    UnresolvedIssue issue;
    issue.id = "contradiction-" + std::to_string(n + 1);
    issue.issue = contradictions[n];
    issue.blocking = true;
    issue.resolution_method = CONTRADICTION_RESOLUTION;
    brief.unresolved.push_back(std::move(issue));
  }

  // Opposing turns come before partial ones, so they receive the lower disagreement numbers.
  std::vector<const DiscussionTurn*> public_disagreements = opposing;
  public_disagreements.insert(public_disagreements.end(), partial.begin(), partial.end());
  std::vector<std::string> disagreement_candidates;
  for (const DiscussionTurn* turn : public_disagreements) disagreement_candidates.push_back(turn->content);
  for (const std::string& listed : decision.disagreements) {
    const std::string_view text = trim_unicode(listed);
    bool covered = false;
    for (const DiscussionTurn* turn : public_disagreements) {
      const std::string_view content = trim_unicode(turn->content);
      // A listed disagreement is dropped when a turn contains it or it contains a whole turn.
      // "成本过高" is covered by a turn reading "表态：反驳。成本过高", so the same point does not become two
      // issues.
      if (turn->content.find(text) != std::string::npos || std::string_view(listed).find(content) != std::string::npos) {
        covered = true;
        break;
      }
    }
    if (!covered) disagreement_candidates.push_back(listed);
  }
  const std::vector<std::string> disagreement_texts = deduplicate_texts(disagreement_candidates);
  for (std::size_t n = 0; n < disagreement_texts.size(); ++n) {
    UnresolvedIssue issue;
    issue.id = "disagreement-" + std::to_string(n + 1);
    issue.issue = disagreement_texts[n];
    issue.resolution_method = DISAGREEMENT_RESOLUTION;
    // Seats with identical statements share one issue after deduplication; each turn whose content
    // equals the issue text adds its own position.
    for (const DiscussionTurn* turn : public_disagreements) {
      if (turn->content == disagreement_texts[n]) issue.positions.push_back({turn->speaker_id, turn->content});
    }
    brief.unresolved.push_back(std::move(issue));
  }

  const std::vector<std::string> unverified =
      deduplicate_texts(concat(decision.unverified_claims, decision.partially_verified_claims));
  // One basis for the whole run: a single source snapshot marks each assumption as
  // cited_unverified, whichever claim it belongs to.
  const AssumptionBasis basis =
      run.source_snapshots.empty() ? AssumptionBasis::model_inference : AssumptionBasis::cited_unverified;
  for (std::size_t n = 0; n < unverified.size(); ++n) {
    DecisionAssumption assumption;
    assumption.id = "assumption-" + std::to_string(n + 1);
    assumption.claim = unverified[n];
    assumption.basis = basis;
    assumption.validation_method = ASSUMPTION_VALIDATION;
    assumption.owner = USER_OWNER;
    brief.assumptions.push_back(std::move(assumption));
  }

  // The order sets the precedence: a contradiction outweighs unverified claims and disagreements.
  // Opposing turns always yield a disagreement text, so a contested brief can never reach proceed.
  if (!decision.contradicted_claims.empty()) {
    brief.status = BriefStatus::no_decision;
  } else if (!unverified.empty() || !disagreement_texts.empty()) {
    brief.status = BriefStatus::conditional;
  } else {
    brief.status = BriefStatus::proceed;
  }

  const std::vector<std::string> key_reasons = deduplicate_texts(decision.key_reasons);
  for (std::size_t n = 0; n < key_reasons.size(); ++n) {
    // The decision does not say which seats back these reasons, so the seat and claim lists stay
    // empty.
    brief.decisive_reasons.push_back({"synthesis-reason-" + std::to_string(n + 1), key_reasons[n], {}, {}, {}});
  }
  std::vector<std::string> supporting;
  for (const DiscussionTurn* turn : agent_turns) {
    // Partly agreeing turns count as supporting here, although they are also listed among the
    // disagreements.
    if (std::find(opposing.begin(), opposing.end(), turn) == opposing.end()) supporting.push_back(turn->speaker_id);
  }
  const std::vector<std::string> verified = deduplicate_texts(decision.verified_claims);
  for (std::size_t n = 0; n < verified.size(); ++n) {
    brief.decisive_reasons.push_back({"verified-reason-" + std::to_string(n + 1), verified[n], supporting, {}, {}});
  }

  const StatusPlan plan = plan_for(brief.status);
  DecisionAction action;
  action.id = plan.action_id;
  action.action = plan.action_text;
  if (brief.status == BriefStatus::proceed) action.action += recommendation_excerpt(decision.final_answer);
  action.owner = USER_OWNER;
  action.success_criteria = plan.success_criteria;
  brief.actions.push_back(std::move(action));
  brief.stop_conditions.emplace_back(plan.stop_condition);

  ReopenTrigger trigger;
  trigger.id = "material-facts-change";
  trigger.condition = "关键事实、约束、成本或风险边界发生实质变化。";
  trigger.check_method = "对照本简报的假设和未解决问题重新检查。";
  trigger.severity = brief.status == BriefStatus::no_decision ? TriggerSeverity::blocking : TriggerSeverity::important;
  brief.reopen_triggers.push_back(std::move(trigger));

  std::vector<std::string> limitations = decision.risks_and_limitations;
  for (const char* fixed : FIXED_LIMITATIONS) limitations.emplace_back(fixed);
  if (run.high_risk_control.value_or(false)) limitations.emplace_back(HIGH_RISK_LIMITATION);
  brief.limitations = deduplicate_texts(limitations);

  // Uses the same condition as contested support above. Validation requires the report with
  // contested support and forbids it otherwise, so the two conditions must change together.
  if (!opposing.empty()) {
    MinorityReport minority;
    std::vector<std::string> seats;
    for (const DiscussionTurn* turn : opposing) {
      if (!minority.summary.empty()) minority.summary += "\n\n";
      minority.summary += turn->content;
      seats.push_back(turn->speaker_id);
    }
    // MinorityReport::from_json rejects repeated seats, and a seat that opposed in several turns
    // would otherwise appear more than once.
    minority.seat_ids = deduplicate_texts(seats);
    minority.conditions_under_which_it_may_be_correct = {MINORITY_CONDITION};
    brief.minority_report = std::move(minority);
  }

  brief.recommendation = std::string(trim_unicode(decision.final_answer));
  brief.output_contract = run.output_contract;
  // The extension copies from the finished lists, and its kind must match the output_contract set
  // just before.
  brief.contract_extension = build_extension(run, brief, decision, unverified);

  validate(brief);
  return brief;
}

}  // namespace veltrin::decisions
