/*
 * Runs whole discussions against a real SQLite store in a temporary directory and checks the
 * stored record, the events and the model calls made. The fixture owns the event loop, and work
 * goes on while a test runs that loop. A shared script hands out replies in order and records each
 * call, so a test can say which call hangs or fails. A fresh orchestrator over the same store
 * plays the part of a restarted process. Storage failures come from SQL triggers that abort
 * inserts.
 */
#include "engine/orchestrator.hpp"

#include "common/random.hpp"
#include "decisions/decision_store.hpp"
#include "decisions/memory_store.hpp"
#include "engine/workflow_runner.hpp"
#include "providers/backend_factory.hpp"
#include "providers/mock_provider.hpp"
#include "providers/provider_catalog.hpp"
#include "risk/high_risk_service.hpp"
#include "sources/source_store.hpp"
#include "store/run_store.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <functional>
#include <filesystem>

using namespace veltrin;
using namespace veltrin::engine;
using nlohmann::json;
using std::chrono::milliseconds;

namespace {

// One scripted reply of the test backend.
struct Reply {
  // A default Reply is a successful answer. The status and body matter to http_error alone; hang
  // sleeps for an hour, so in these tests a timeout, a cancel or a shutdown is what ends it.
  enum Kind { answer, http_error, hang } kind = answer;
  std::string text = "表态：部分认同。脚本回答。";
  int status = 0;
  std::string body;
};

// One script is shared by the test and all backends built from it. Replies are taken from the
// front whichever seat asks, and calls keeps growing over several runs, so a later run's calls
// start at an offset. When the replies run out, each further call gets a default answer.
struct Script {
  std::deque<Reply> replies;
  struct Call {
    std::string prompt;
    std::string system;
    std::string effort;
  };
  std::vector<Call> calls;
  std::function<void()> on_call;  // runs as each call is made, before its reply
};

// The effort is fixed when the backend is built and copied into each call record, which is how the
// tests see a change of tier. The model and the temperature passed to generate are ignored.
class ScriptedBackend final : public providers::ModelBackend {
 public:
  ScriptedBackend(std::shared_ptr<Script> script, std::string effort) : script_(std::move(script)), effort_(std::move(effort)) {}
  boost::asio::awaitable<providers::HealthReport> health_check() override { co_return providers::HealthReport{}; }
  boost::asio::awaitable<std::vector<std::string>> list_models() override { co_return std::vector<std::string>{}; }
  boost::asio::awaitable<providers::Generation> generate(std::string prompt, std::string system, std::string,
                                                         double) override {
    // Recorded before the reply is chosen, so calls that later hang or fail are counted as well.
    script_->calls.push_back({prompt, system, effort_});
    if (script_->on_call) script_->on_call();
    Reply reply = script_->replies.empty() ? Reply{} : script_->replies.front();
    // The reply is removed before the wait: a call that is abandoned while hanging has used up its
    // reply, and a retry gets the next one.
    if (!script_->replies.empty()) script_->replies.pop_front();
    // Even a plain answer waits a millisecond, so each call suspends and lets other work on the
    // loop run in between.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                    reply.kind == Reply::hang ? std::chrono::hours(1) : milliseconds(1));
    co_await pause.async_wait(boost::asio::use_awaitable);
    if (reply.kind == Reply::http_error) {
      // The role is left unset here; a test further down expects to find it filled in on the
      // stored attempt.
      engine::ProviderAttempt attempt;
      attempt.provider_id = "ccswitch";
      attempt.provider_name = "CC Switch";
      attempt.model = "m";
      attempt.endpoint = "/responses";
      attempt.status_code = reply.status;
      attempt.error_kind = "http_" + std::to_string(reply.status);
      throw providers::ProviderRequestError("上游返回 " + std::to_string(reply.status), {attempt},
                                            providers::UpstreamResponse{reply.status, {}, reply.body});
    }
    providers::Generation generation;
    generation.text = reply.text;
    // Each scripted answer reports 100 + 50 = 150 tokens, the figure the token budget test counts
    // on.
    generation.input_tokens = 100;
    generation.output_tokens = 50;
    co_return generation;
  }

 private:
  std::shared_ptr<Script> script_;
  std::string effort_;
};

class OrchestratorTest : public ::testing::Test {
 protected:
  // The directory name carries a random id, so tests running side by side do not share a database.
  OrchestratorTest()
      : dir_(std::filesystem::temp_directory_path() / ("veltrin-orchestrator-" + random_uuid_hex())),
        store_(store::Store::open(dir_ / "veltrin.sqlite3")),
        runs_(*store_),
        projects_(*store_),
        providers_(providers::builtin_providers()) {
    make_orchestrator([](const nlohmann::json& profile) { return providers::build_backend(profile); });
  }
  ~OrchestratorTest() override {
    // The orchestrator goes first, before the files it works on are deleted.
    orchestrator_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Replaces the orchestrator while the store stays, so stored runs remain and whatever the old
  // one held in memory is gone. The gate is passed as a plain pointer and has to outlive every run
  // that may ask it.
  void make_orchestrator(BackendFactory factory, HighRiskGate* high_risk = nullptr) {
    OrchestratorOptions options;
    options.checkpoint_path = store_->checkpoint_path();
    options.build_backend = std::move(factory);
    options.high_risk = high_risk;
    options.projects = &projects_;
    orchestrator_ = std::make_unique<Orchestrator>(io_.get_executor(), runs_, providers_, std::move(options));
  }

  // Starts a new script with no calls and builds a new orchestrator around it. The factory holds
  // its own reference to that script, so a backend from an earlier orchestrator cannot write into
  // the new one.
  void use_script(HighRiskGate* high_risk = nullptr) {
    script_ = std::make_shared<Script>();
    make_orchestrator(
        [script = script_](const json& profile) {
          return std::make_shared<ScriptedBackend>(script, profile.value("reasoning_effort", ""));
        },
        high_risk);
  }

  // Names no provider, model or mode, so the defaults apply: the built-in mock and, with this
  // question, four seats.
  static RunCreate request(std::string question = "我们团队应该如何安排下季度的工作重点？") {
    RunCreate create;
    create.question = std::move(question);
    return create;
  }

  // Runs the loop until no work is left, which is when the run has ended or waits for the user.
  // run() leaves the loop stopped, and without restart() the next run() would return at once. The
  // result is read back from the store, so the tests check what was saved and not the live object.
  RunRecord start_and_finish(const RunCreate& create) {
    const RunRecord started = orchestrator_->start(create);
    io_.run();
    io_.restart();
    return *runs_.get_run(started.id);
  }

  // Also checks that the sequence numbers are positive and strictly rising, so each test that
  // lists event types tests their order in passing.
  std::vector<std::string> event_types(const std::string& run_id) {
    std::vector<std::string> types;
    std::int64_t last = 0;
    for (const RunEvent& event : runs_.list_events(run_id)) {
      EXPECT_GT(event.sequence, last);
      last = event.sequence;
      types.push_back(event.type);
    }
    return types;
  }

  // A run whose synthesis was written but whose brief and claims could not
  // be stored: inserts into `table` fail until the trigger is dropped.
  RunRecord answered_without_brief(const std::string& table) {
    // The seats finish before the trigger exists, so the failure can hit nothing but the summarise
    // pass that follows.
    const RunRecord waiting = start_and_finish(request());
    // RAISE(ABORT) makes the insert fail with an error while the database stays usable. The table
    // decides how far the pass gets: failing on decision_claims leaves a stored brief, failing on
    // decision_briefs leaves none. Tests drop the trigger by this name.
    store_->db().exec("CREATE TRIGGER test_" + table + "_fail BEFORE INSERT ON " + table +
                      " BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    summarize(waiting.id);
    io_.run();
    io_.restart();
    return *runs_.get_run(waiting.id);
  }

  // A summarise request as a route makes it, on the loop until it answers;
  // the task it starts goes on with the next run of the loop.
  std::shared_ptr<RunRecord> summarize(const std::string& run_id) {
    // The loop runs on this same thread, so blocking on the future would wait for ever. The helper
    // polls it with a zero timeout and runs one handler at a time, which lets it stop as soon as
    // the request is answered, with the synthesis possibly still under way.
    auto answer = boost::asio::co_spawn(io_, orchestrator_->summarize(run_id), boost::asio::use_future);
    while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // A stopped loop makes run_one return at once without doing anything, and this would spin.
      if (io_.stopped()) io_.restart();
      io_.run_one();
    }
    // Out of work, the loop stops: the next run must find it ready again.
    if (io_.stopped()) io_.restart();
    return answer.get();
  }

  template <class T>
  T run_to_end(boost::asio::awaitable<T> work) {
    // Unlike summarize above, this runs the loop until everything is done, including runs the
    // coroutine has set going. get() throws again whatever the coroutine threw.
    auto future = boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
    io_.run();
    io_.restart();
    return future.get();
  }

  // The order of the members matters: the run and project stores refer to the store opened before
  // them, and the orchestrator, declared after the loop it runs on, is destroyed before it.
  std::filesystem::path dir_;
  std::unique_ptr<store::Store> store_;
  store::RunStore runs_;
  sources::SourceStore projects_;
  providers::ProviderMap providers_;
  boost::asio::io_context io_;
  std::unique_ptr<Orchestrator> orchestrator_;
  std::shared_ptr<Script> script_;
};

// Waits on the loop until the live run satisfies `ready`, at most five seconds.
boost::asio::awaitable<void> wait_until(Orchestrator& orchestrator, std::string run_id,
                                        std::function<bool(const RunRecord&)> ready) {
  for (int i = 0; i < 1000; ++i) {
    // Looks before the first pause, so a condition that already holds costs no wait. A run that is
    // not found counts as not ready yet.
    if (const auto run = orchestrator.find_run(run_id); run && ready(*run)) co_return;
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, milliseconds(5));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  // Records the failure and returns normally, so the waiting coroutine goes on to its cancel or
  // shutdown and the loop can still come to an end.
  ADD_FAILURE() << "the run never got there";
}

// Shuts the orchestrator down as the process would on SIGTERM, once the
// first seat has spoken and the second one is waiting for its model.
boost::asio::awaitable<void> shut_down_during_second_seat(Orchestrator& orchestrator, std::string run_id) {
  // A call is counted before it is made, so a count of two means that the second seat's turn has
  // begun, not that it has answered.
  co_await wait_until(orchestrator, run_id, [](const RunRecord& run) { return run.usage.model_calls >= 2; });
  co_await orchestrator.shutdown();
}

// In the default rigorous mode the first seat begins at the ultra tier, the top of the ladder the
// step-down tests walk.
RunCreate ccswitch_request(Mode mode = Mode::rigorous) {
  RunCreate create;
  create.question = "我们团队应该如何安排下季度的工作重点？";
  create.provider_id = "ccswitch";
  create.model = "m";
  create.mode = mode;
  return create;
}

}  // namespace

TEST_F(OrchestratorTest, DefaultMockRunSpeaksFourSeatsThenWaits) {
  const RunRecord queued = orchestrator_->start(request());
  // start answers with the run as queued; no seat has spoken, since the loop has not run yet.
  EXPECT_EQ(queued.status, RunStatus::queued);
  EXPECT_EQ(queued.workflow_engine, "state_graph");
  EXPECT_EQ(queued.participant_roles.size(), 4u);
  io_.run();
  const RunRecord run = *runs_.get_run(queued.id);

  EXPECT_EQ(run.status, RunStatus::awaiting_final_input);
  EXPECT_TRUE(run.awaiting_user);
  // The index names the next seat to speak, counted from zero, so after four seats it stands one
  // past the last.
  EXPECT_EQ(run.current_speaker_index, 4);
  ASSERT_EQ(run.discussion_turns.size(), 4u);
  EXPECT_EQ(run.discussion_turns[0].content,
            "初步观点：先明确问题的目标、已知条件和决策标准，再比较方案；这能让后续反驳落到具体依据上。");
  EXPECT_EQ(run.discussion_turns[1].content.rfind("表态：部分认同。", 0), 0u);
  EXPECT_EQ(run.discussion_turns[3].speaker_name, "观澜");
  EXPECT_EQ(run.candidates.size(), 4u);
  EXPECT_EQ(run.usage.model_calls, 4);
  EXPECT_GE(run.usage.output_tokens, 4 * 35);
  EXPECT_EQ(run.checkpoint_count, 7);
  EXPECT_GE(run.usage.duration_ms, 4 * 180);

  EXPECT_EQ(event_types(run.id),
            (std::vector<std::string>{"run_created", "question_analyzed", "agent_turn_started", "agent_turn_completed",
                                      "agent_turn_started", "agent_turn_completed", "agent_turn_started",
                                      "agent_turn_completed", "agent_turn_started", "agent_turn_completed",
                                      "awaiting_final_input"}));
  // Two opening events, a pair for each of the four seats and the closing one make eleven. Index 2
  // is the first seat's start, 3 its completion, 9 the last seat's completion and 10 the wait.
  const auto events = runs_.list_events(run.id);
  EXPECT_EQ(events[2].message, "析理正在通过 本地演示 / veltrin-mock 组织发言");
  EXPECT_EQ(events[2].progress, 15);
  EXPECT_EQ(events[3].message, "析理发言完毕，下一位将继续回应；你可随时插话");
  EXPECT_EQ(events[3].progress, 34);
  // While another seat follows, the completion event names it; after the last seat the field is
  // there but null.
  EXPECT_EQ((*events[3].data)["next_speaker"]["id"], "challenger");
  EXPECT_EQ(events[9].message, "观澜发言完毕，讨论席已完成");
  EXPECT_TRUE((*events[9].data)["next_speaker"].is_null());
  EXPECT_EQ(events[10].message, "4 席发言完成。你可以补充信息，确认后再生成最终答案");
  EXPECT_EQ(events[10].progress, 90);
}

TEST_F(OrchestratorTest, ProjectHistoryNamesTheProjectsThreeNewestDecisionsOldestFirst) {
  sources::ProjectRecord project;
  project.id = "p1";
  project.name = "旧项目";
  projects_.save_project(project);
  // An hour back, so the stored decisions all lie before the run that is started below.
  const Timestamp t0 = utc_now() - std::chrono::hours(1);
  // The minute serves as id, question, answer and age at once, so the expected text shows directly
  // which runs were picked.
  const auto stored = [&](int minute, const char* project, RunStatus status, bool decided) {
    RunRecord run;
    run.id = "history-" + std::to_string(minute);
    run.question = "问题" + std::to_string(minute);
    run.provider_id = "mock";
    run.model = "veltrin-mock";
    run.project_id = project;
    run.status = status;
    run.created_at = t0 + std::chrono::minutes(minute);
    run.updated_at = run.created_at;
    if (decided) {
      FinalDecision decision;
      decision.final_answer = "结论" + std::to_string(minute);
      run.final_decision = decision;
    }
    runs_.save_run(run);
  };
  stored(1, "p1", RunStatus::completed, true);  // older than the three newest
  stored(2, "p1", RunStatus::completed, true);
  stored(3, "p2", RunStatus::completed, true);   // another project
  stored(4, "p1", RunStatus::completed, true);
  stored(5, "p1", RunStatus::completed, false);  // no decision
  stored(6, "p1", RunStatus::failed, true);      // not completed
  stored(7, "p1", RunStatus::completed, true);

  // Completed runs of this project with a decision are 1, 2, 4 and 7. The newest three are 7, 4
  // and 2, and they are printed oldest first, numbered from 1 to 3.
  RunCreate create = request();
  create.project_id = "p1";
  const RunRecord run = start_and_finish(create);
  EXPECT_EQ(run.project_context,
            "历史审议 1：问题2\n结论：结论2\n\n历史审议 2：问题4\n结论：结论4\n\n历史审议 3：问题7\n结论：结论7");
}

TEST_F(OrchestratorTest, RunsFreezeTheChosenSourcesOfTheirProjectAndKeepThem) {
  sources::ProjectRecord project;
  project.id = "p-src";
  project.name = "资料空间";
  // Padded on purpose: the run's context must carry the instructions without the surrounding
  // spaces.
  project.instructions = "  只讨论公开资料  ";
  projects_.save_project(project);
  const Timestamp t0 = utc_now() - std::chrono::hours(1);
  const auto add_source = [&](const std::string& id, sources::SourceKind kind, const std::string& content, int minute) {
    sources::ProjectSource source;
    source.id = id;
    source.project_id = project.id;
    source.kind = kind;
    source.title = "标题" + id;
    source.content = content;
    source.url = kind == sources::SourceKind::url ? "https://example.com/" + id : "";
    source.filename = kind == sources::SourceKind::file ? id + ".md" : "";
    source.sha256 = std::string(64, 'a');
    source.created_at = t0 + std::chrono::minutes(minute);
    projects_.save_source(source);
  };
  add_source("s1", sources::SourceKind::text, "第一份", 1);
  add_source("s2", sources::SourceKind::file, "第二份", 2);
  add_source("s3", sources::SourceKind::url, "第三份", 3);

  RunCreate create = request();
  create.project_id = project.id;
  // The middle source is left out, so the snapshots show that the choice is respected and not the
  // whole project taken.
  create.source_ids = std::vector<std::string>{"s1", "s3"};
  const RunRecord run = start_and_finish(create);
  ASSERT_EQ(run.source_snapshots.size(), 2u);
  // In the project's order, newest first.
  EXPECT_EQ(*run.source_snapshots[0], json({{"id", "s3"}, {"kind", "url"}, {"title", "标题s3"}, {"content", "第三份"},
                                            {"url", "https://example.com/s3"}, {"filename", ""},
                                            {"sha256", std::string(64, 'a')}}));
  EXPECT_EQ((*run.source_snapshots[1])["id"], "s1");
  EXPECT_EQ(run.project_id, project.id);
  EXPECT_EQ(run.project_name, "资料空间");
  EXPECT_EQ(run.project_context, "资料空间固定说明：只讨论公开资料");

  // Later deletions never reach the run, and a rerun on its frozen copies
  // needs neither the sources nor the project.
  ASSERT_TRUE(projects_.delete_source(project.id, "s1"));
  ASSERT_TRUE(projects_.delete_project(project.id));
  const RunRecord reread = *runs_.get_run(run.id);
  EXPECT_EQ(reread.source_snapshots, run.source_snapshots);
  RunCreate again = request();
  again.project_id = project.id;
  again.source_ids = std::vector<std::string>{"s3", "s1"};
  // The frozen inputs replace the look-up: project and sources are deleted by now, and a request
  // for the same project without them is refused below. The ids stand in another order here, yet
  // the snapshots keep theirs.
  const RunRecord rerun = orchestrator_->start(
      again, std::nullopt, Orchestrator::FrozenInputs{run.source_snapshots, run.project_name, run.project_context});
  EXPECT_EQ(rerun.source_snapshots, run.source_snapshots);
  EXPECT_EQ(rerun.project_context, run.project_context);
  io_.run();
  io_.restart();

  // Gives back the refusal's message, or "started" when the run was accepted, which equals no
  // expected message. Other exception types are not caught and fail the test.
  const auto refusal = [&](const RunCreate& attempt) {
    try {
      orchestrator_->start(attempt);
    } catch (const RunRequestError& error) {
      return std::string(error.what());
    }
    return std::string("started");
  };
  EXPECT_EQ(refusal(create), "资料空间不存在");
  // The project returns under its old id, but s1 stays deleted. One missing id is therefore enough
  // to refuse a selection whose other source is valid.
  projects_.save_project(project);
  add_source("s4", sources::SourceKind::text, "第四份", 4);
  RunCreate foreign = request();
  foreign.project_id = project.id;
  foreign.source_ids = std::vector<std::string>{"s4", "s1"};
  EXPECT_EQ(refusal(foreign), "部分资料不存在或不属于当前资料空间");
  RunCreate without_project = request();
  without_project.source_ids = std::vector<std::string>{"s4"};
  EXPECT_EQ(refusal(without_project), "选择资料前必须先选择资料空间");
}

TEST_F(OrchestratorTest, WithoutChosenSourcesARunTakesTheTwentyNewestWithText) {
  sources::ProjectRecord project;
  project.id = "p-many";
  project.name = "多资料";
  projects_.save_project(project);
  const Timestamp t0 = utc_now() - std::chrono::hours(1);
  for (int i = 1; i <= 23; ++i) {
    sources::ProjectSource source;
    source.id = "m" + std::to_string(i);
    source.project_id = project.id;
    source.title = source.id;
    // The newest source of all is the empty one, so it falls inside the twenty.
    source.content = i == 23 ? "" : "内容" + std::to_string(i);
    source.created_at = t0 + std::chrono::minutes(i);
    projects_.save_source(source);
  }
  RunCreate create = request();
  create.project_id = project.id;
  const RunRecord run = start_and_finish(create);
  // The twenty newest are m23 (no text, so no snapshot) down to m4.
  ASSERT_EQ(run.source_snapshots.size(), 19u);
  // The empty m23 takes one of the twenty places and is dropped afterwards; m3 does not move up,
  // which is why 19 remain.
  EXPECT_EQ((*run.source_snapshots.front())["id"], "m22");
  EXPECT_EQ((*run.source_snapshots.back())["id"], "m4");
}

TEST_F(OrchestratorTest, QuickShortDefinitionUsesOneSeat) {
  RunCreate create = request("什么是熵？");
  create.mode = Mode::quick;
  const RunRecord run = start_and_finish(create);
  EXPECT_EQ(run.status, RunStatus::awaiting_final_input);
  EXPECT_EQ(run.participant_roles.size(), 1u);
  EXPECT_EQ(run.discussion_turns.size(), 1u);
  // Seats are assigned to all four roles even though one speaks; the participant roles are the
  // list that tells who takes part.
  EXPECT_EQ(run.seat_assignments.size(), 4u);
  EXPECT_EQ(runs_.list_events(run.id).back().message, "1 席发言完成。你可以补充信息，确认后再生成最终答案");
}

TEST_F(OrchestratorTest, AutoSummaryCompletesWithDecisionBriefAndClaims) {
  RunCreate create = request();
  create.auto_summarize = true;
  const RunRecord run = start_and_finish(create);
  EXPECT_EQ(run.status, RunStatus::completed);
  EXPECT_FALSE(run.awaiting_user);
  EXPECT_FALSE(run.recoverable);
  // Four seats and one synthesis.
  EXPECT_EQ(run.usage.model_calls, 5);
  EXPECT_EQ(event_types(run.id),
            (std::vector<std::string>{"run_created", "question_analyzed", "agent_turn_started", "agent_turn_completed",
                                      "agent_turn_started", "agent_turn_completed", "agent_turn_started",
                                      "agent_turn_completed", "agent_turn_started", "agent_turn_completed",
                                      "summary_started", "decision_brief_generating", "decision_brief_generated",
                                      "decision_claims_created", "final_completed"}));

  ASSERT_TRUE(run.final_decision);
  const FinalDecision& decision = *run.final_decision;
  EXPECT_EQ(decision.final_answer.rfind("最终答案：", 0), 0u);
  // Agreement between models is not evidence: with no sources attached, the confidence stays
  // unverified.
  EXPECT_EQ((*decision.confidence)["level"], "unverified");
  EXPECT_EQ(decision.unverified_claims, std::vector<std::string>{"模型共识尚未经过外部事实核验"});
  // Three identical "表态：部分认同" turns state one disagreement.
  EXPECT_EQ(decision.disagreements.size(), 1u);
  EXPECT_FALSE(decision.key_reasons.empty());
  EXPECT_LE(decision.key_reasons.size(), 3u);
  EXPECT_TRUE(decision.sources.empty());
  EXPECT_EQ((*decision.provider_summary)["protocol"], "mock");
  EXPECT_EQ((*decision.provider_summary)["used_ccswitch"], false);
  EXPECT_EQ((*decision.provider_summary)["seat_providers"].size(), 4u);
  // The usage inside the decision already includes the synthesis call, so it agrees with the run's
  // own.
  EXPECT_EQ(decision.usage.model_calls, 5);
  EXPECT_EQ(decision.usage.duration_ms, run.usage.duration_ms);

  decisions::DecisionStore records(*store_);
  const auto brief = records.get_decision_brief(run.id);
  ASSERT_TRUE(brief);
  EXPECT_EQ(brief->schema_version, 2);
  EXPECT_EQ(brief->status, decisions::BriefStatus::conditional);
  EXPECT_EQ(brief->support, decisions::SeatSupport::majority);
  EXPECT_EQ(brief->recommendation, decision.final_answer);
  // In the list above, index 12 is decision_brief_generated: two opening events, eight from the
  // seats, then summary_started and decision_brief_generating.
  const auto generated = runs_.list_events(run.id)[12];
  EXPECT_EQ((*generated.data)["brief_id"], brief->id);
  const auto claims = records.list_decision_claims(run.id);
  EXPECT_FALSE(claims.empty());
  // No outcome has been recorded for this run, so no claim may rest on one.
  for (const auto& view : claims) EXPECT_NE(view.current_basis, decisions::ClaimBasis::outcome_supported);
}

TEST_F(OrchestratorTest, SummarizeOnRequestFromAwaitingFinalInput) {
  const RunRecord waiting = start_and_finish(request());
  ASSERT_EQ(waiting.status, RunStatus::awaiting_final_input);
  // Added while the run waits, so this text must be taken up by the synthesis started next.
  ASSERT_TRUE(orchestrator_->interject(waiting.id, DiscussionAction{DiscussionActionKind::interject, "预算只有十万", {}}));

  // Answers as soon as the run is marked running; the synthesis goes on when the loop runs further
  // down.
  const auto started = summarize(waiting.id);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, RunStatus::running);
  EXPECT_FALSE(started->awaiting_user);
  // A second request while the synthesis runs starts nothing.
  EXPECT_EQ(summarize(waiting.id)->status, RunStatus::running);
  io_.run();
  io_.restart();

  const RunRecord run = *runs_.get_run(waiting.id);
  EXPECT_EQ(run.status, RunStatus::completed);
  EXPECT_EQ(run.usage.model_calls, 5);
  ASSERT_TRUE(run.final_decision);
  const auto types = event_types(run.id);
  EXPECT_EQ(std::vector<std::string>(types.end() - 6, types.end()),
            (std::vector<std::string>{"user_interjected", "summary_started", "decision_brief_generating",
                                      "decision_brief_generated", "decision_claims_created", "final_completed"}));
  // The last six events were compared just above, and the fifth from the end is summary_started.
  // Its message mentions the user's addition because there was one.
  EXPECT_EQ(runs_.list_events(run.id)[types.size() - 5].message, "正在根据 4 席公开讨论和你的最终补充形成答案");
  // An unknown run gives a null pointer, not an exception.
  EXPECT_EQ(summarize("no-such-run"), nullptr);
  // A completed run is answered unchanged.
  EXPECT_EQ(summarize(run.id)->status, RunStatus::completed);
}

TEST_F(OrchestratorTest, SynthesisPromptCarriesUserAdditionsAndSources) {
  use_script();
  RunCreate create = request();
  Orchestrator::FrozenInputs frozen;
  // The sources are handed over as frozen inputs, so this test needs no project. One has a web
  // address and the other a file name, the two forms a citation line can take.
  frozen.sources = {JsonValue(json{{"id", "s1"}, {"title", "报告"}, {"content", "内容甲"}, {"url", "https://example.com/a"}}),
                    JsonValue(json{{"id", "s2"}, {"title", "表格"}, {"content", "内容乙"}, {"filename", "b.csv"}})};
  const RunRecord started = orchestrator_->start(create, std::nullopt, frozen);
  io_.run();
  io_.restart();
  orchestrator_->interject(started.id, DiscussionAction{DiscussionActionKind::interject, "必须在三月前上线", {}});
  summarize(started.id);
  io_.run();
  io_.restart();

  const RunRecord run = *runs_.get_run(started.id);
  ASSERT_EQ(run.status, RunStatus::completed);
  // Four seats and then the synthesis, so the last call is the one whose prompt and system text
  // are checked.
  ASSERT_EQ(script_->calls.size(), 5u);
  EXPECT_NE(script_->calls.back().prompt.find("必须在三月前上线"), std::string::npos);
  EXPECT_NE(script_->calls.back().system.find("附加资料使用 [S编号] 引用"), std::string::npos);
  EXPECT_EQ(script_->calls.back().system.rfind("你是圆桌记录员。", 0), 0u);
  EXPECT_EQ(run.final_decision->sources,
            (std::vector<std::string>{"[S1] 报告 — https://example.com/a", "[S2] 表格 — b.csv"}));
  // Sources raise the confidence level, but the unverified claims still say that their truth was
  // not checked, and the brief marks its first assumption as cited_unverified.
  EXPECT_EQ((*run.final_decision->confidence)["level"], "source_grounded");
  EXPECT_EQ(run.final_decision->unverified_claims,
            std::vector<std::string>{"附加资料已进入公开上下文，但 Veltrin 未独立验证来源真实性"});
  const auto brief = decisions::DecisionStore(*store_).get_decision_brief(run.id);
  ASSERT_TRUE(brief);
  ASSERT_FALSE(brief->assumptions.empty());
  EXPECT_EQ(brief->assumptions[0].basis, decisions::AssumptionBasis::cited_unverified);
}

TEST_F(OrchestratorTest, BriefStorageFailureKeepsTheSynthesisAndRetryRebuildsOnlyTheBrief) {
  use_script();
  // The insert into the claims table fails, so the pass breaks off after the brief has been
  // written.
  const RunRecord kept = answered_without_brief("decision_claims");
  EXPECT_EQ(kept.status, RunStatus::awaiting_final_input);
  EXPECT_TRUE(kept.awaiting_user);
  EXPECT_TRUE(kept.recoverable);
  ASSERT_TRUE(kept.final_decision);
  EXPECT_EQ(kept.error, "结构化决策简报未能安全保存；最终综合已保留，可以直接重试，不会重复模型调用。");
  // Four seats and one synthesis. The same number after the retry proves that the kept answer was
  // used and no model asked again.
  EXPECT_EQ(script_->calls.size(), 5u);
  const auto failed = runs_.list_events(kept.id).back();
  EXPECT_EQ(failed.type, "decision_brief_validation_failed");
  EXPECT_EQ((*failed.data)["error"], "decision_brief_persistence_failed");
  // The brief itself was stored before the claims failed; the retry reuses it.
  decisions::DecisionStore records(*store_);
  const auto first_brief = records.get_decision_brief(kept.id);
  ASSERT_TRUE(first_brief);
  EXPECT_TRUE(records.list_decision_claims(kept.id).empty());

  store_->db().exec("DROP TRIGGER test_decision_claims_fail");
  summarize(kept.id);
  io_.run();
  io_.restart();
  const RunRecord run = *runs_.get_run(kept.id);
  EXPECT_EQ(run.status, RunStatus::completed);
  EXPECT_EQ(script_->calls.size(), 5u);
  EXPECT_EQ(run.final_decision, kept.final_decision);
  // The same id shows that the brief from the failed pass was taken up and not written a second
  // time.
  EXPECT_EQ(records.get_decision_brief(run.id)->id, first_brief->id);
  EXPECT_FALSE(records.list_decision_claims(run.id).empty());
  const auto types = event_types(run.id);
  // The retry skips the synthesis and so does not announce one; the single event is from the first
  // pass.
  EXPECT_EQ(std::count(types.begin(), types.end(), "summary_started"), 1);
  EXPECT_EQ(types.back(), "final_completed");
}

namespace {

constexpr const char* BRIEF_NOT_SAVED =
    "结构化决策简报未能安全保存；最终综合已保留，可以直接重试，不会重复模型调用。";

// Waiting for a summarise that stores only the brief, the answer kept as it was.
void expect_waiting_for_brief_retry(const RunRecord& run, const RunRecord& before) {
  EXPECT_EQ(run.status, RunStatus::awaiting_final_input);
  EXPECT_TRUE(run.awaiting_user);
  EXPECT_TRUE(run.recoverable);
  EXPECT_EQ(run.error, BRIEF_NOT_SAVED);
  // The whole decision is compared, so a retry that rewrote any part of the kept answer would fail
  // here.
  EXPECT_EQ(run.final_decision, before.final_decision);
}

}  // namespace

TEST_F(OrchestratorTest, SummariseRequestsAtOnceAfterAFailedBriefSaveAllLeaveTheRunWaiting) {
  use_script();
  const RunRecord kept = answered_without_brief("decision_briefs");
  ASSERT_EQ(kept.status, RunStatus::awaiting_final_input);
  ASSERT_TRUE(kept.final_decision);

  // A double click and a retrying client: each synthesis now needs no model
  // call and ends inside the request that started it.
  std::vector<std::future<std::shared_ptr<RunRecord>>> answers;
  // All four requests are spawned before the loop runs, so they are pending together and can
  // interleave.
  for (int i = 0; i < 4; ++i) {
    answers.push_back(boost::asio::co_spawn(io_, orchestrator_->summarize(kept.id), boost::asio::use_future));
  }
  io_.run();
  io_.restart();
  for (auto& answer : answers) {
    std::shared_ptr<RunRecord> answered;
    // An exception in a request travels through its future and comes out at get(), so this shows
    // that none of the four threw.
    EXPECT_NO_THROW(answered = answer.get());
    EXPECT_TRUE(answered);
  }

  const RunRecord run = *runs_.get_run(kept.id);
  expect_waiting_for_brief_retry(run, kept);
  // The live run and the stored one must agree; a live copy left at running would turn down later
  // requests although the store says waiting.
  EXPECT_EQ(orchestrator_->find_run(kept.id)->status, RunStatus::awaiting_final_input);
  // A task that had not ended would keep the run looking busy and block the summarise that
  // follows.
  EXPECT_TRUE(orchestrator_->task_of(kept.id)->finished());
  EXPECT_EQ(script_->calls.size(), 5u);
  EXPECT_EQ(runs_.list_events(run.id).back().type, "decision_brief_validation_failed");

  store_->db().exec("DROP TRIGGER test_decision_briefs_fail");
  summarize(kept.id);
  io_.run();
  io_.restart();
  EXPECT_EQ(runs_.get_run(kept.id)->status, RunStatus::completed);
  EXPECT_EQ(script_->calls.size(), 5u);
}

TEST_F(OrchestratorTest, APassThatFindsAnAnswerWithoutItsBriefFinishesItOrWaitsForTheUser) {
  // How a run got stuck "running" with its final answer and no brief: a
  // summarise that saved "running" and then failed to start its task, or a
  // stop between the answer and the brief. A later pass finishes the brief
  // from the kept answer; while the brief still cannot be stored, the run
  // waits for the user instead of staying "running".
  struct Case {
    bool at_start_up;
    bool brief_storable;
  };
  // Two ways to pick the run up, each with and without working storage.
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::string(c.at_start_up ? "resumption at start-up" : "retry of the current turn") +
                 (c.brief_storable ? ", the brief can be stored now" : ", the brief still cannot be stored"));
    use_script();
    RunRecord stuck = answered_without_brief("decision_briefs");
    ASSERT_TRUE(stuck.final_decision);
    // Turns the waiting run back into the stuck state by hand: running, not waiting for the user,
    // with no error, but with its answer and without a brief.
    stuck.status = RunStatus::running;
    stuck.awaiting_user = false;
    stuck.recoverable = false;
    stuck.error.reset();
    runs_.save_run(stuck);
    // Removed before the new pass, so that in these cases the brief can be stored at the first
    // try.
    if (c.brief_storable) store_->db().exec("DROP TRIGGER test_decision_briefs_fail");

    use_script();  // a new process
    if (c.at_start_up) {
      // Exactly one id is expected, because the runs of the earlier cases have all been completed
      // by the time the next case begins.
      EXPECT_EQ(orchestrator_->recover_incomplete_runs(), std::vector<std::string>{stuck.id});
      io_.run();
      io_.restart();
    } else {
      run_to_end(orchestrator_->retry_turn(stuck.id));
    }
    const RunRecord run = *runs_.get_run(stuck.id);
    // The script was replaced above, so an empty list means that the pass finished or waited
    // without asking a model.
    EXPECT_TRUE(script_->calls.empty()) << "a model was called again";
    const RunEvent last = runs_.list_events(run.id).back();
    if (c.brief_storable) {
      EXPECT_EQ(run.status, RunStatus::completed);
      EXPECT_FALSE(run.recoverable);
      EXPECT_EQ(run.final_decision, stuck.final_decision);
      EXPECT_EQ(last.type, "final_completed");
      // The trigger is already gone in this branch; the rest of the loop body is for the cases
      // that still have it.
      continue;
    }
    expect_waiting_for_brief_retry(run, stuck);
    EXPECT_EQ(last.type, "decision_brief_validation_failed");
    EXPECT_EQ((*last.data)["error"], "decision_brief_persistence_failed");

    // Dropping it lets the next summarise succeed and also frees the name, which the next case
    // uses again.
    store_->db().exec("DROP TRIGGER test_decision_briefs_fail");
    summarize(stuck.id);
    io_.run();
    io_.restart();
    EXPECT_EQ(runs_.get_run(stuck.id)->status, RunStatus::completed);
    EXPECT_TRUE(script_->calls.empty());
  }
}

TEST_F(OrchestratorTest, FailedSynthesisWaitsForTheUserAgain) {
  use_script();
  const RunRecord waiting = start_and_finish(request());
  // The four seats have taken default answers by now, so this reply reaches the synthesis, the
  // fifth call.
  script_->replies.push_back(Reply{Reply::http_error, "", 401, "{}"});
  summarize(waiting.id);
  io_.run();
  io_.restart();
  const RunRecord run = *runs_.get_run(waiting.id);
  // A failed synthesis does not fail the run, unlike a failed seat: the four turns are kept and
  // the user can ask again.
  EXPECT_EQ(run.status, RunStatus::awaiting_final_input);
  EXPECT_TRUE(run.awaiting_user);
  EXPECT_TRUE(run.recoverable);
  EXPECT_FALSE(run.final_decision);
  EXPECT_EQ(run.error, "上游返回 401");
  const auto last = runs_.list_events(run.id).back();
  EXPECT_EQ(last.type, "agent_turn_failed");
  EXPECT_EQ(last.stage, "summary");
  EXPECT_EQ(last.progress, 92);
  EXPECT_EQ(run.discussion_turns.size(), 4u);
}

TEST_F(OrchestratorTest, CancelDuringARequestedSynthesisEndsCancelledWithoutAnAnswer) {
  use_script();
  const RunRecord waiting = start_and_finish(request());
  script_->replies = {Reply{Reply::hang}};
  ASSERT_EQ(summarize(waiting.id)->status, RunStatus::running);
  // The id is taken by value so that it lives in the coroutine's own frame across the waits; the
  // orchestrator is a reference and has to outlive the call.
  auto cancel_soon = [](Orchestrator& orchestrator, std::string id) -> boost::asio::awaitable<std::string> {
    // The fifth call is the synthesis, which hangs. Waiting for the count makes sure the cancel
    // arrives during the call and not before it.
    co_await wait_until(orchestrator, id, [](const RunRecord& run) { return run.usage.model_calls >= 5; });
    // A second summarize while the synthesis runs changes nothing.
    if ((co_await orchestrator.summarize(id))->status != RunStatus::running) co_return std::string("restarted");
    auto run = co_await orchestrator.cancel(id);
    co_return std::string(enum_text(run->status));
  };
  EXPECT_EQ(run_to_end(cancel_soon(*orchestrator_, waiting.id)), "cancelled");
  const RunRecord run = *runs_.get_run(waiting.id);
  EXPECT_EQ(run.status, RunStatus::cancelled);
  EXPECT_FALSE(run.final_decision);
  const auto types = event_types(run.id);
  EXPECT_EQ(std::count(types.begin(), types.end(), "run_cancelled"), 1);
  // The abandoned call must not also be reported as a failed turn: a cancel leaves one
  // run_cancelled event and nothing else of its own.
  EXPECT_EQ(std::count(types.begin(), types.end(), "agent_turn_failed"), 0);
  EXPECT_FALSE(decisions::DecisionStore(*store_).get_decision_brief(run.id));
}

TEST_F(OrchestratorTest, ShutdownDuringSynthesisResumesToWaitingForTheUser) {
  use_script();
  const RunRecord waiting = start_and_finish(request());
  script_->replies = {Reply{Reply::hang}};
  summarize(waiting.id);
  auto stop_soon = [](Orchestrator& orchestrator, std::string id) -> boost::asio::awaitable<void> {
    co_await wait_until(orchestrator, id, [](const RunRecord& run) { return run.usage.model_calls >= 5; });
    co_await orchestrator.shutdown();
  };
  run_to_end(stop_soon(*orchestrator_, waiting.id));
  // Shutting down leaves the status at running on purpose: that is what the recovery at the next
  // start looks for.
  EXPECT_EQ(runs_.get_run(waiting.id)->status, RunStatus::running);

  use_script();  // a new process
  EXPECT_EQ(orchestrator_->recover_incomplete_runs(), std::vector<std::string>{waiting.id});
  io_.run();
  io_.restart();
  const RunRecord run = *runs_.get_run(waiting.id);
  // Recovery does not repeat the synthesis by itself. It puts the run back to waiting, with no
  // model call, and the user decides again.
  EXPECT_EQ(run.status, RunStatus::awaiting_final_input);
  EXPECT_TRUE(script_->calls.empty());
}

TEST_F(OrchestratorTest, SynthesisStopsAtTheCallBudget) {
  RunCreate create = request();
  // The four seats use up the limit, so the synthesis would be call five and is refused although
  // it was asked for in advance.
  create.limits.max_model_calls = 4;
  create.auto_summarize = true;
  const RunRecord run = start_and_finish(create);
  EXPECT_EQ(run.status, RunStatus::stopped);
  EXPECT_EQ(run.limit_reason, "max_model_calls");
  EXPECT_FALSE(run.final_decision);
}

TEST_F(OrchestratorTest, OneSeatRunListsOnlyTheActiveSeatProvider) {
  RunCreate create = request("什么是熵？");
  create.mode = Mode::quick;
  create.auto_summarize = true;
  const RunRecord run = start_and_finish(create);
  ASSERT_EQ(run.status, RunStatus::completed);
  // The assignments still list four seats, so the provider summary has to be drawn from the seats
  // that took part and not from all assigned ones.
  EXPECT_EQ(run.seat_assignments.size(), 4u);
  const json seats = (*run.final_decision->provider_summary)["seat_providers"];
  ASSERT_EQ(seats.size(), 1u);
  EXPECT_EQ(seats[0]["role"], "analyst");
}

TEST_F(OrchestratorTest, ForkAfterTheSecondSeatReusesTwoTurnsAndCallsOnlyTheRest) {
  use_script();
  RunCreate create = request();
  create.auto_summarize = true;
  const RunRecord parent = start_and_finish(create);
  ASSERT_EQ(parent.status, RunStatus::completed);
  ASSERT_EQ(script_->calls.size(), 5u);

  decisions::RunForkCreate fork;
  // After seat 2, two turns are taken over and the index starts at 2, the third seat.
  fork.checkpoint = decisions::ForkCheckpoint::after_seat_2;
  fork.reason = "预算减半后再看";
  fork.prompt_append = "  预算减半  ";
  fork.auto_summarize = true;
  const RunRecord queued = orchestrator_->fork(parent, fork, std::nullopt);
  // The scenario text is trimmed before it joins the question, while the lineage checked below
  // keeps it exactly as entered.
  EXPECT_EQ(queued.question, parent.question + "\n\n新增情景约束：预算减半");
  EXPECT_EQ(queued.current_speaker_index, 2);
  io_.run();
  io_.restart();

  const RunRecord child = *runs_.get_run(queued.id);
  EXPECT_EQ(child.status, RunStatus::completed);
  // Five calls of the parent and three of the child: two seats and the synthesis. Index 5 is thus
  // the child's first call, made for the third seat.
  ASSERT_EQ(script_->calls.size(), 8u);
  EXPECT_NE(script_->calls[5].system.find("构策"), std::string::npos);
  ASSERT_EQ(child.discussion_turns.size(), 4u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(child.discussion_turns[i].id, parent.discussion_turns[i].id);
    EXPECT_EQ(child.discussion_turns[i].reused_from_run_id, parent.id);
  }
  EXPECT_FALSE(child.discussion_turns[2].reused_from_run_id);
  // Reused turns cost the child nothing; its usage counts the three calls it made itself.
  EXPECT_EQ(child.usage.model_calls, 3);

  const auto types = event_types(child.id);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], "run_created");
  EXPECT_EQ(types[1], "run_fork_created");
  const RunEvent announced = runs_.list_events(child.id)[1];
  EXPECT_EQ(announced.event_id, "fork-" + child.id);
  EXPECT_EQ((*announced.data)["reused_turn_count"], 2);
  // Whatever approval the parent had does not pass to the fork, and the event says so openly.
  EXPECT_EQ((*announced.data)["approval_inherited"], false);

  decisions::DecisionStore records(*store_);
  const auto lineage = records.get_run_lineage(child.id);
  ASSERT_TRUE(lineage.parent);
  EXPECT_EQ(lineage.parent->parent_run_id, parent.id);
  EXPECT_EQ(lineage.parent->checkpoint, decisions::ForkCheckpoint::after_seat_2);
  EXPECT_EQ(lineage.parent->reused_turn_ids.size(), 2u);
  // The two seats after the fork point are recorded as regenerated, the counterpart of the two
  // reused turns.
  EXPECT_EQ(lineage.parent->regenerated_seat_ids, (std::vector<std::string>{"builder", "observer"}));
  EXPECT_EQ((*lineage.parent->changed_inputs)["prompt_append"], "  预算减半  ");
  EXPECT_EQ((*lineage.parent->changed_inputs)["limits"]["max_model_calls"], 8);
  EXPECT_EQ(records.list_run_forks(parent.id).size(), 1u);
}

TEST_F(OrchestratorTest, UnicodeWhiteSpaceAroundTheAnswerAndTheForkScenarioIsRemoved) {
  struct Padding {
    const char* name;
    std::string around;
  };
  const std::vector<Padding> paddings = {
      {"ideographic space", "\u3000"},
      {"no-break space", "\u00a0"},
      {"em space", "\u2003"},
      {"mixed with ASCII", "\u3000\n\u00a0 \u2003\t"},
  };
  for (const Padding& padding : paddings) {
    SCOPED_TRACE(padding.name);
    use_script();
    // Four default replies serve the seats, so the padded text below is the fifth and becomes the
    // final answer.
    script_->replies = {Reply{}, Reply{}, Reply{}, Reply{}};
    script_->replies.push_back(Reply{Reply::answer, padding.around + "最终答案：先做甲。" + padding.around});
    RunCreate create = request();
    create.auto_summarize = true;
    const RunRecord parent = start_and_finish(create);
    ASSERT_EQ(parent.status, RunStatus::completed);
    EXPECT_EQ(parent.final_decision->final_answer, "最终答案：先做甲。");
    EXPECT_EQ(decisions::DecisionStore(*store_).get_decision_brief(parent.id)->recommendation, "最终答案：先做甲。");

    decisions::RunForkCreate fork;
    fork.checkpoint = decisions::ForkCheckpoint::before_synthesis;
    fork.reason = "换个条件";
    // Only white space: no scenario line at all.
    fork.prompt_append = padding.around + padding.around;
    EXPECT_EQ(orchestrator_->fork(parent, fork, std::nullopt).question, parent.question);
    // The space inside the text has to survive; what is removed stands at the ends.
    fork.prompt_append = padding.around + "预算 减半" + padding.around;
    EXPECT_EQ(orchestrator_->fork(parent, fork, std::nullopt).question,
              parent.question + "\n\n新增情景约束：预算 减半");
    // Finishes both forks before the next round replaces the script and the orchestrator.
    io_.run();
    io_.restart();
  }
}

TEST_F(OrchestratorTest, ForkBeforeSynthesisReusesEverySeat) {
  use_script();
  RunCreate create = request();
  create.auto_summarize = true;
  const RunRecord parent = start_and_finish(create);
  decisions::RunForkCreate fork;
  fork.checkpoint = decisions::ForkCheckpoint::before_synthesis;
  fork.reason = "只换总结";
  const RunRecord queued = orchestrator_->fork(parent, fork, std::nullopt);
  io_.run();
  io_.restart();
  const RunRecord child = *runs_.get_run(queued.id);
  // The fork did not ask for an automatic summary, so with all seats reused it goes straight to
  // waiting, without a single new call.
  EXPECT_EQ(child.status, RunStatus::awaiting_final_input);
  EXPECT_EQ(script_->calls.size(), 5u);
  EXPECT_EQ(child.discussion_turns.size(), 4u);
}

TEST_F(OrchestratorTest, ForkRefusesUnsafeReuse) {
  RunCreate create = request();
  // Left without a synthesis, so it waits for the user and serves as the parent that is not
  // completed.
  const RunRecord waiting = start_and_finish(create);
  create.auto_summarize = true;
  const RunRecord parent = start_and_finish(create);
  RunCreate short_create = request("什么是熵？");
  short_create.mode = Mode::quick;
  short_create.auto_summarize = true;
  const RunRecord one_seat = start_and_finish(short_create);
  ASSERT_EQ(one_seat.status, RunStatus::completed);

  struct Case {
    const RunRecord* parent;
    decisions::ForkCheckpoint checkpoint;
    std::optional<Mode> mode;
    std::string message;
  };
  // One refusal for each rule: the parent must be completed, a change of mode rules out reusing
  // turns, and the fork point has to exist. A run with one seat has no turn four.
  const std::vector<Case> cases = {
      {&waiting, decisions::ForkCheckpoint::before_deliberation, std::nullopt, "只有已完成的 Run 可以创建不可变分叉"},
      {&parent, decisions::ForkCheckpoint::after_seat_1, Mode::rigorous, "切换审议模式时只能从讨论开始前创建分叉"},
      {&one_seat, decisions::ForkCheckpoint::after_seat_4, std::nullopt, "所选分叉点在父 Run 中不存在"},
  };
  for (const Case& c : cases) {
    decisions::RunForkCreate fork;
    fork.checkpoint = c.checkpoint;
    fork.reason = "换个条件";
    fork.mode = c.mode;
    try {
      orchestrator_->fork(*c.parent, fork, std::nullopt);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const RunRequestError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // No checkpoint is set here, and the default one allows the change of mode that was refused
  // above after seat 1.
  decisions::RunForkCreate new_mode;
  new_mode.reason = "换成严格模式";
  new_mode.mode = Mode::rigorous;
  EXPECT_EQ(orchestrator_->fork(parent, new_mode, std::nullopt).mode, Mode::rigorous);
  io_.run();
  io_.restart();
}

TEST_F(OrchestratorTest, RefusesRequestsItCannotRunSafely) {
  struct Case {
    RunCreate create;
    std::string message;
  };
  // The high-risk flag is off, yet the question itself is enough to have an ordinary run refused.
  RunCreate medical = request("我最近胸痛，需要停用降压药吗？");
  RunCreate memories = request();
  memories.selected_memory_ids = {"memory-1"};
  RunCreate unknown_provider = request();
  unknown_provider.provider_id = "nowhere";
  RunCreate sources = request();
  sources.source_ids = std::vector<std::string>{"s1"};
  // Flagged properly but started without an actor, and this orchestrator has no high-risk gate
  // either.
  RunCreate high_risk = request();
  high_risk.high_risk = true;
  RunCreate template_conflict = request();
  template_conflict.template_id = "medical_information_review";
  template_conflict.high_risk = true;
  const std::vector<Case> cases = {
      {medical, "此问题、模板或输出契约必须启用高风险控制，不能通过普通流程继续"},
      {memories, "部分所选记忆不存在、已停用、已删除或已过期，请重新预览"},
      {unknown_provider, "Provider 不存在：nowhere"},
      {sources, "选择资料前必须先选择资料空间"},
      {high_risk, "高风险运行需要服务端控制服务和明确的操作主体"},
      {template_conflict, "医疗信息整理必须使用对应的输出契约"},
  };
  for (const Case& c : cases) {
    try {
      orchestrator_->start(c.create);
      // Any standard exception is accepted, because the test fixes the messages and not the types.
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // A refusal must come before anything is saved, so no run may be left behind by any of the
  // cases.
  EXPECT_TRUE(runs_.list_runs().runs.empty());
}

TEST_F(OrchestratorTest, SelectedMemoriesAreWhatTheSeatsSeeAndStayFrozenWithTheRun) {
  use_script();
  RunCreate first = request();
  first.auto_summarize = true;
  const RunRecord source = start_and_finish(first);
  ASSERT_EQ(source.status, RunStatus::completed);
  decisions::MemoryStore memory(*store_);
  decisions::DecisionStore records(*store_);
  const auto proposals = memory.create_memory_proposals(
      decisions::build_memory_proposals(*records.get_decision_brief(source.id)));
  // The first, the second and the last proposal are used below, and they are three different ones
  // only if there are at least three.
  ASSERT_GE(proposals.size(), 3u);
  // Approving with a text of one's own replaces the proposed wording; the section given to the
  // seats must carry the edited text.
  const std::string edited =
      memory.approve_memory_proposal(proposals[0].id, decisions::MemoryProposalDecision{"先小范围试点，再扩大"})
          .memory.id;
  const std::string kept = memory.approve_memory_proposal(proposals.back().id, {}).memory.id;
  const std::string disabled = memory.approve_memory_proposal(proposals[1].id, {}).memory.id;
  memory.set_memory_action(disabled, decisions::MemoryActionType::disabled);

  // A disabled or unknown memory refuses the run; nothing of it is stored.
  const auto run_count = [&] {
    auto select = store_->db().prepare("SELECT COUNT(*) FROM runs");
    select.step();
    return select.column_int64(0);
  };
  const std::int64_t before = run_count();
  // The first selection pairs a usable memory with a disabled one: a single bad id refuses the
  // whole selection, and nothing is left out silently.
  for (const std::vector<std::string>& selection :
       {std::vector<std::string>{edited, disabled}, std::vector<std::string>{"memory-unknown"}}) {
    RunCreate refused = request();
    refused.selected_memory_ids = selection;
    try {
      orchestrator_->start(refused);
      ADD_FAILURE() << "accepted";
    } catch (const RunRequestError& error) {
      EXPECT_EQ(std::string(error.what()), "部分所选记忆不存在、已停用、已删除或已过期，请重新预览");
    }
  }
  EXPECT_EQ(run_count(), before);

  // The preview is taken first and then serves as the expected value, so the test ties the run to
  // exactly what a user would have been shown.
  const decisions::MemoryPreview preview = memory.preview_memories({kept, edited});
  ASSERT_TRUE(preview.excluded_memory_ids.empty());
  const std::string section = "用户为本次 Run 明确选择的已批准记忆：\n" + preview.rendered_context;
  // The script already holds the calls of the first run, so this run's four are found from this
  // offset on.
  const std::size_t calls_before = script_->calls.size();
  RunCreate create = request();
  create.selected_memory_ids = {kept, edited};
  const RunRecord run = start_and_finish(create);
  EXPECT_EQ(run.status, RunStatus::awaiting_final_input);
  EXPECT_EQ(run.project_context, section);
  EXPECT_NE(section.find("- 先小范围试点，再扩大"), std::string::npos);
  ASSERT_EQ(script_->calls.size(), calls_before + 4);
  for (std::size_t i = calls_before; i < script_->calls.size(); ++i) {
    EXPECT_NE(script_->calls[i].prompt.find(section), std::string::npos) << script_->calls[i].prompt;
  }
  std::vector<JsonValue> expected_snapshot = decisions::snapshot_json(preview.included);
  EXPECT_EQ(run.memory_snapshot, expected_snapshot);
  // The snapshot is kept twice, in the run record and in a table of its own, and both must equal
  // the preview.
  EXPECT_EQ(memory.get_run_memory_snapshot(run.id), preview.included);

  // Later changes to the memories leave what the run was given as it was.
  memory.set_memory_action(edited, decisions::MemoryActionType::disabled);
  memory.set_memory_action(kept, decisions::MemoryActionType::deleted);
  EXPECT_EQ(memory.get_run_memory_snapshot(run.id), preview.included);
  EXPECT_EQ(runs_.get_run(run.id)->memory_snapshot, expected_snapshot);

  // A run without a selection has no snapshot row; a fork selects none.
  EXPECT_TRUE(memory.get_run_memory_snapshot(source.id).empty());
  // The fork names no memories. Its parent has none either, so the child must end up with none.
  decisions::RunForkCreate fork;
  fork.reason = "换个条件再看";
  const RunRecord child = orchestrator_->fork(source, fork, std::nullopt);
  io_.run();
  io_.restart();
  EXPECT_TRUE(runs_.get_run(child.id)->memory_snapshot.empty());
  EXPECT_TRUE(memory.get_run_memory_snapshot(child.id).empty());

  // Deleting the run takes its snapshot and nothing of the memories.
  EXPECT_TRUE(run_to_end(orchestrator_->delete_run(run.id)));
  auto snapshots = store_->db().prepare("SELECT COUNT(*) FROM run_memory_snapshots");
  snapshots.step();
  // The run just deleted was the one with a snapshot, so the table has to be empty.
  EXPECT_EQ(snapshots.column_int64(0), 0);
  // The edited, the kept and the disabled memory. The one marked deleted is still listed, and
  // removing the run has not touched any of them.
  EXPECT_EQ(memory.list_memories().size(), 3u);
  EXPECT_EQ(memory.list_memory_proposals(source.id).size(), proposals.size());
}

TEST_F(OrchestratorTest, IndependentSeatsSeeNoOtherSeat) {
  use_script();
  RunCreate create = request();
  create.workflow_strategy = WorkflowStrategy::independent;
  const RunRecord run = start_and_finish(create);
  EXPECT_EQ(run.status, RunStatus::awaiting_final_input);
  ASSERT_EQ(script_->calls.size(), 4u);
  for (const auto& call : script_->calls) {
    // The text is part of each scripted answer, so finding it in a prompt would mean that one seat
    // was shown another's turn.
    EXPECT_EQ(call.prompt.find("脚本回答"), std::string::npos);
    EXPECT_NE(call.system.find("这是独立初答阶段。"), std::string::npos);
  }
  // Even the third seat gives an initial opinion in this strategy, since no seat answers another.
  EXPECT_EQ(run.discussion_turns[2].stage, TurnStage::initial_opinion);
}

TEST_F(OrchestratorTest, CallBudgetStopsBeforeTheRequest) {
  use_script();
  RunCreate create = request();
  // Two calls for four seats: the third seat's request is refused before it reaches the backend,
  // so both the usage and the script stay at 2.
  create.limits.max_model_calls = 2;
  const RunRecord run = start_and_finish(create);
  EXPECT_EQ(run.status, RunStatus::stopped);
  EXPECT_EQ(run.limit_reason, "max_model_calls");
  EXPECT_EQ(run.error, "已达到模型调用上限（2 次），未继续请求下一席。");
  EXPECT_EQ(run.usage.model_calls, 2);
  EXPECT_EQ(script_->calls.size(), 2u);
  const std::vector<RunEvent> events = runs_.list_events(run.id);
  const RunEvent& last = events.back();
  EXPECT_EQ(last.type, "run_limit_reached");
  EXPECT_EQ((*last.data)["limit"], "max_model_calls");
  // Counted from zero, so this is the third seat, the one that was not asked.
  EXPECT_EQ((*last.data)["speaker_index"], 2);
  // The refused call is still announced, and its announcement counts no call.
  const RunEvent& refused = events[events.size() - 2];
  EXPECT_EQ(refused.type, "agent_turn_started");
  EXPECT_EQ((*refused.data)["speaker"]["id"], active_seats(run).at(2).id);
}

// A crash during a call must not lose the call from the budget: when the
// call is made, the stored run already counts it, and the stored events end
// with the announcement of that very call.
TEST_F(OrchestratorTest, EachCallIsStoredAndAnnouncedBeforeItIsMade) {
  use_script();
  RunCreate create = request();
  create.auto_summarize = true;
  const RunRecord started = orchestrator_->start(create);
  std::vector<std::pair<std::int64_t, std::string>> at_call;
  // Runs inside generate, before the reply, and reads the store and not the live run: it sees what
  // a crash at that moment would leave behind.
  script_->on_call = [&] {
    const std::optional<RunRecord> stored = runs_.get_run(started.id);
    ASSERT_TRUE(stored);
    at_call.emplace_back(stored->usage.model_calls, runs_.list_events(started.id).back().type);
  };
  io_.run();
  io_.restart();
  EXPECT_EQ(at_call, (std::vector<std::pair<std::int64_t, std::string>>{{1, "agent_turn_started"},
                                                                         {2, "agent_turn_started"},
                                                                         {3, "agent_turn_started"},
                                                                         {4, "agent_turn_started"},
                                                                         {5, "summary_started"}}));
  EXPECT_EQ(runs_.get_run(started.id)->usage.model_calls, 5);
}

// Between two seats' calls there is one commit: the finished seat's turn and
// "agent_turn_completed" go out with the next seat's "agent_turn_started",
// as "question_analyzed" does with the first seat's, and the last seat's with
// "awaiting_final_input". The checkpoint follows
// that commit and reaches the file before the call, so another connection
// finds it then, never ahead of the stored run.
TEST_F(OrchestratorTest, OneCommitBetweenTwoSeatsAndTheCheckpointFollowsIt) {
  use_script();
  // The first event of a store reserves numbers in a commit of its own.
  RunEvent warm;
  // Published under an unrelated run id so that the commit for reserving numbers happens before
  // the count is read below.
  warm.event_id = "warm";
  warm.run_id = "warm";
  warm.type = "warm";
  warm.stage = "setup";
  warm.message = "预留事件编号";
  (void)runs_.publish(warm);
  const std::uint64_t before_start = store_->durable_log().commits();
  // What one model call finds in place: the number of commits so far, the last two events, the
  // stored speaker index and the index in the newest checkpoint.
  struct AtCall {
    std::uint64_t commits;
    std::vector<std::string> last_events;
    std::int64_t speaker_index;
    std::int64_t checkpointed_next;
  };
  std::vector<AtCall> at_call;
  std::string run_id;
  script_->on_call = [&] {
    if (run_id.empty()) {
      // The first call comes before `start` has returned: the one stored run.
      auto stored = store_->db().prepare("SELECT id FROM runs");
      ASSERT_TRUE(stored.step());
      run_id = stored.column_text(0);
    }
    const std::vector<RunEvent> events = runs_.list_events(run_id);
    ASSERT_GE(events.size(), 2u);
    // A second, read-only connection sees what has been committed to the file, not what the first
    // connection may still hold back.
    sqlite::Database other(store_->checkpoint_path(), sqlite::OpenMode::read_only);
    auto newest = other.prepare(
        "SELECT state FROM checkpoints WHERE thread_id = ? ORDER BY checkpoint_id DESC LIMIT 1");
    newest.bind(1, run_id);
    ASSERT_TRUE(newest.step());
    // Two events are kept because each commit carries a pair: the end of one step and the
    // announcement of the next.
    at_call.push_back({store_->durable_log().commits(),
                       {events[events.size() - 2].type, events.back().type},
                       runs_.get_run(run_id)->current_speaker_index,
                       json::parse(newest.column_text(0))["next_speaker_index"].get<std::int64_t>()});
  };
  // Started on the loop, as a request starts it: the task's first stretch
  // runs before `start` returns.
  std::uint64_t after_start = 0;
  // start runs inside a handler here, so a call may come before run_id is assigned; this is why
  // the callback can look up the id itself.
  boost::asio::post(io_, [&] {
    run_id = orchestrator_->start(request()).id;
    after_start = store_->durable_log().commits();
  });
  io_.run();
  io_.restart();
  EXPECT_EQ(after_start, before_start + 1);
  ASSERT_EQ(at_call.size(), 4u);
  for (std::size_t seat = 0; seat < at_call.size(); ++seat) {
    SCOPED_TRACE(seat);
    // Run record and checkpoint both name the seat about to be asked. A checkpoint one ahead would
    // skip that seat after a crash.
    EXPECT_EQ(at_call[seat].speaker_index, static_cast<std::int64_t>(seat));
    EXPECT_EQ(at_call[seat].checkpointed_next, static_cast<std::int64_t>(seat));
    // The new run, its first event and the first seat's announcement are
    // one commit: nothing runs between its creation and its task's first save.
    EXPECT_EQ(at_call[seat].commits, (seat == 0 ? before_start : at_call[seat - 1].commits) + 1);
    EXPECT_EQ(at_call[seat].last_events,
              (std::vector<std::string>{seat == 0 ? "question_analyzed" : "agent_turn_completed", "agent_turn_started"}));
  }
  EXPECT_EQ(runs_.get_run(run_id)->status, RunStatus::awaiting_final_input);
  // The last seat's turn and the wait for the user's final input are one
  // commit as well, and the checkpoint that ends the loop is in the file.
  EXPECT_EQ(store_->durable_log().commits(), at_call.back().commits + 1);
  const std::vector<RunEvent> events = runs_.list_events(run_id);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].type, "run_created");
  EXPECT_EQ(events[events.size() - 2].type, "agent_turn_completed");
  EXPECT_EQ(events.back().type, "awaiting_final_input");
  sqlite::Database other(store_->checkpoint_path(), sqlite::OpenMode::read_only);
  auto last = other.prepare("SELECT next_step FROM checkpoints WHERE thread_id = ? ORDER BY checkpoint_id DESC LIMIT 1");
  last.bind(1, run_id);
  ASSERT_TRUE(last.step());
  // The newest checkpoint says that the loop is over, so resuming from it would ask no further
  // seat.
  EXPECT_EQ(last.column_text(0), "__end__");
}

TEST_F(OrchestratorTest, TokenBudgetMayBeOvershotByTheLastCall) {
  use_script();
  RunCreate create = request();
  // After the first call 150 is below 200, so a second one is made and brings the total to 300.
  // The check comes before a call, and the third is therefore refused.
  create.limits.max_tokens = 200;  // each scripted call reports 150
  const RunRecord run = start_and_finish(create);
  EXPECT_EQ(run.status, RunStatus::stopped);
  EXPECT_EQ(run.limit_reason, "max_tokens");
  EXPECT_EQ(run.usage.input_tokens + run.usage.output_tokens, 300);
  EXPECT_EQ(run.error, "已达到 Token 上限（200），未继续请求下一席。");
}

TEST_F(OrchestratorTest, CcSwitchTimeoutStepsDownToTheLastTier) {
  use_script();
  RunCreate create = ccswitch_request();
  // Two seconds, so the hanging first reply ends in a timeout soon.
  create.limits.timeout_seconds = 2;
  script_->replies = {Reply{Reply::hang}};
  const RunRecord run = start_and_finish(create);
  ASSERT_GE(script_->calls.size(), 2u);
  EXPECT_EQ(script_->calls[0].effort, "ultra");
  // A timeout goes from ultra directly to low and passes over high; the next test shows that an
  // unavailable upstream goes through each tier.
  EXPECT_EQ(script_->calls[1].effort, "low");
  EXPECT_TRUE(run.degraded);
  EXPECT_EQ(run.reasoning_effort, providers::ReasoningEffort::low);
  const DiscussionTurn& notice = run.discussion_turns.at(0);
  // The notice is a turn of its own under the speaker id "route" and comes before the retried
  // seat's answer.
  EXPECT_EQ(notice.speaker_id, "route");
  EXPECT_EQ(notice.content, "Ultra 原生推理档上游超时，已自动降为 Low 档重试当前席位。");
  EXPECT_EQ(notice.provider_id, run.seat_assignments[0].provider_id);
  EXPECT_EQ(notice.model, run.seat_assignments[0].model);
  const ProviderAttempt& timed_out = run.provider_attempts.at(0);
  EXPECT_EQ(timed_out.error_kind, "timeout");
  // The timeout's record names the seat's assignment and the endpoint its profile uses.
  EXPECT_EQ(timed_out.role, run.seat_assignments[0].role);
  EXPECT_EQ(timed_out.provider_id, run.seat_assignments[0].provider_id);
  EXPECT_EQ(timed_out.provider_name, run.seat_assignments[0].provider_name);
  EXPECT_EQ(timed_out.model, run.seat_assignments[0].model);
  EXPECT_EQ(timed_out.endpoint, "/responses");
  // Later seats start at the lower tier.
  EXPECT_EQ(run.seat_assignments[3].reasoning_effort, providers::ReasoningEffort::low);
  for (const RunEvent& event : runs_.list_events(run.id)) {
    if (event.type != "provider_degraded") continue;
    EXPECT_EQ((*event.data)["from_effort"], "ultra");
    EXPECT_EQ((*event.data)["to_effort"], "low");
  }
  EXPECT_EQ(run.status, RunStatus::awaiting_final_input);
}

TEST_F(OrchestratorTest, CcSwitchUnavailableStepsDownOneTierAtATime) {
  use_script();
  // One failure for each tier, ultra, high and low. After low there is nothing left to step down
  // to, so the run fails with the last error.
  script_->replies = {Reply{Reply::http_error, "", 503}, Reply{Reply::http_error, "", 503},
                      Reply{Reply::http_error, "", 503}};
  const RunRecord run = start_and_finish(ccswitch_request());
  ASSERT_EQ(script_->calls.size(), 3u);
  EXPECT_EQ(script_->calls[0].effort, "ultra");
  EXPECT_EQ(script_->calls[1].effort, "high");
  EXPECT_EQ(script_->calls[2].effort, "low");
  EXPECT_EQ(run.status, RunStatus::failed);
  EXPECT_EQ(run.error, "上游返回 503");
  EXPECT_EQ(run.provider_attempts.size(), 3u);
  EXPECT_EQ(run.provider_attempts[0].role, "analyst");
  EXPECT_EQ(runs_.list_events(run.id).back().type, "run_failed");
}

TEST_F(OrchestratorTest, OnlyListedFailuresAreRetried) {
  struct Case {
    Reply reply;
    std::size_t calls;
  };
  // Status 400 is retried for one error code in its body and not for another, nor for a body that
  // is not JSON. Of the others, 429 is retried and 401 is not.
  const std::vector<Case> cases = {
      {Reply{Reply::http_error, "", 400, R"({"error":{"code":"cc_switch_upstream_error"}})"}, 2},
      {Reply{Reply::http_error, "", 400, R"({"error":{"code":"invalid_request"}})"}, 1},
      {Reply{Reply::http_error, "", 400, "not json"}, 1},
      {Reply{Reply::http_error, "", 401}, 1},
      {Reply{Reply::http_error, "", 429}, 2},
  };
  for (const Case& c : cases) {
    use_script();
    // The second reply is a 401, which is not retried, so a retried case ends at two calls.
    script_->replies = {c.reply, Reply{Reply::http_error, "", 401}};
    start_and_finish(ccswitch_request());
    EXPECT_EQ(script_->calls.size(), c.calls) << c.reply.status << " " << c.reply.body;
  }
}

TEST_F(OrchestratorTest, OtherProvidersNeverStepDown) {
  use_script();
  // Copies the ccswitch profile and changes its id and type, so that what differs in the outcome
  // comes from the kind of provider. It is added after the orchestrator was built, and the run
  // still finds it.
  providers::ProviderProfile custom = providers_.at("ccswitch");
  custom.id = "native";
  custom.provider_type = providers::ProviderType::openai_compatible;
  custom.requires_api_key = false;
  providers_.insert_or_assign(custom);
  RunCreate create = ccswitch_request();
  create.provider_id = "native";
  script_->replies = {Reply{Reply::http_error, "", 503}};
  const RunRecord run = start_and_finish(create);
  EXPECT_EQ(script_->calls.size(), 1u);
  EXPECT_EQ(run.status, RunStatus::failed);
  EXPECT_FALSE(run.discussion_turns.size() > 0 && run.discussion_turns[0].speaker_id == "route");
}

TEST_F(OrchestratorTest, SeatTimeoutIsTheSmallerOfSeatAndRun) {
  use_script();
  // The seat's provider allows one second and the run 120; the smaller one has to win, and the
  // error message names it.
  providers_.at("mock").timeout_seconds = 1;
  RunCreate create = request();
  create.limits.timeout_seconds = 120;
  script_->replies = {Reply{Reply::hang}};
  const auto started = std::chrono::steady_clock::now();
  const RunRecord run = start_and_finish(create);
  // Two seconds of slack for slow machines, but far below the run's own limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(run.status, RunStatus::failed);
  EXPECT_EQ(run.error, "当前席位等待上游超过 1 秒。已保留完成的发言，请重试当前席位。");
  EXPECT_EQ(run.provider_attempts.at(0).error_kind, "timeout");
  // A call that timed out still counts against the budget.
  EXPECT_EQ(run.usage.model_calls, 1);
}

TEST_F(OrchestratorTest, CancelAbandonsTheCallInFlight) {
  use_script();
  script_->replies = {Reply{Reply::hang}};
  const RunRecord started = orchestrator_->start(request());
  auto cancel_soon = [](Orchestrator& orchestrator, std::string id) -> boost::asio::awaitable<std::string> {
    // Waits until the first call is counted, so the cancel meets a request in flight and not a
    // queued run.
    co_await wait_until(orchestrator, id, [](const RunRecord& run) { return run.usage.model_calls >= 1; });
    auto run = co_await orchestrator.cancel(id);
    co_return std::string(enum_text(run->status));
  };
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(run_to_end(cancel_soon(*orchestrator_, started.id)), "cancelled");
  // The reply would take an hour, so returning within two seconds shows that the call was dropped
  // and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  const RunRecord run = *runs_.get_run(started.id);
  EXPECT_EQ(run.status, RunStatus::cancelled);
  EXPECT_EQ(run.error, "任务已取消");
  const auto types = event_types(run.id);
  EXPECT_EQ(std::count(types.begin(), types.end(), "run_cancelled"), 1);
  EXPECT_EQ(run.usage.model_calls, 1);
}

TEST_F(OrchestratorTest, ShutdownLeavesTheRunRecoverable) {
  use_script();
  // The first seat answers and the second hangs, so the shutdown arrives with one finished turn
  // and one open call.
  script_->replies = {Reply{}, Reply{Reply::hang}};
  const RunRecord started = orchestrator_->start(request());
  run_to_end(shut_down_during_second_seat(*orchestrator_, started.id));
  const RunRecord run = *runs_.get_run(started.id);
  EXPECT_EQ(run.status, RunStatus::running);
  EXPECT_TRUE(run.recoverable);
  // The index stays at the interrupted seat, so a later resumption asks that seat again and keeps
  // the first one's turn.
  EXPECT_EQ(run.current_speaker_index, 1);
  const auto types = event_types(run.id);
  // A shutdown is not a cancel: the abandoned call must leave no run_cancelled event, or the run
  // would look finished.
  EXPECT_EQ(std::count(types.begin(), types.end(), "run_cancelled"), 0);
  EXPECT_TRUE(runs_.has_checkpoint(run.id));
}

TEST_F(OrchestratorTest, ResumeFollowsTheRunRecordWhenTheCheckpointIsBehind) {
  use_script();
  script_->replies = {Reply{}, Reply{Reply::hang}};
  const RunRecord started = orchestrator_->start(request());
  run_to_end(shut_down_during_second_seat(*orchestrator_, started.id));

  // The record says three seats spoke while the newest checkpoint stands at
  // the second seat, as after a pass that saved its run but not its checkpoint.
  RunRecord stored = *runs_.get_run(started.id);
  // Index 3 says that the fourth seat is next. Candidates for the second and third seats are added
  // so that the record looks as if they had answered.
  stored.current_speaker_index = 3;
  for (const char* seat : {"challenger", "builder"}) {
    CandidateAnswer candidate;
    candidate.candidate_id = std::string("candidate-") + seat;
    candidate.answer = "earlier";
    candidate.model = "veltrin-mock";
    candidate.provider = "本地演示";
    stored.candidates.push_back(candidate);
  }
  runs_.save_run(stored);
  {
    // Opened in a scope of its own, so it is closed before the new orchestrator works on the same
    // file.
    CheckpointStore checkpoints(store_->checkpoint_path());
    EXPECT_EQ(checkpoints.latest(started.id)->state["next_speaker_index"], 1);
  }

  use_script();  // a new process: fresh orchestrator, nothing live
  const auto restarted = run_to_end(orchestrator_->restart_loop(started.id));
  ASSERT_TRUE(restarted);
  io_.run();
  const RunRecord run = *runs_.get_run(started.id);
  // Going by the record, only the fourth seat is left and one call is made. Going by the
  // checkpoint at index 1, it would have been three.
  ASSERT_EQ(script_->calls.size(), 1u);
  EXPECT_NE(script_->calls[0].system.find("观澜"), std::string::npos);
  EXPECT_EQ(run.status, RunStatus::awaiting_final_input);
  EXPECT_EQ(run.current_speaker_index, 4);
}

namespace {

// The high-risk service as the back end wires it in, except that the case
// leaves discussion just before the third model call, as a requester's step
// racing with the debate would.
class CaseMovesMidDiscussion final : public HighRiskGate {
 public:
  explicit CaseMovesMidDiscussion(risk::HighRiskService& service) : service_(service) {}
  void create_case(const RunRecord& run, const std::string& actor) override {
    service_.create({run.id, run.question}, actor);
  }
  void block_due_persistence_failure(const std::string& run_id) override {
    service_.block_due_persistence_failure(run_id);
  }
  void assert_model_call_allowed(const std::string& run_id) override {
    // The case is moved before the question is passed on, so the third request is itself the first
    // to be refused. Two calls have gone through by then.
    if (++asked_ == 3) service_.transition(run_id, {risk::HighRiskRunStatus::ACTION_BLOCKED, ""}, "zhang-san");
    service_.assert_model_call_allowed(run_id);
  }

 private:
  risk::HighRiskService& service_;
  int asked_ = 0;
};

}  // namespace

TEST_F(OrchestratorTest, HighRiskRunStopsCallingModelsOnceItsCaseLeavesDiscussion) {
  risk::HighRiskService service(*store_, risk::ReviewerTable{});
  // The gate refers to the service above it, and both have to live until the loop has finished
  // with the run.
  CaseMovesMidDiscussion gate(service);
  use_script(&gate);
  RunCreate create = request("我父亲在服用二甲双胍，医生建议调整剂量，是否应该换药？");
  create.high_risk = true;
  const RunRecord started = orchestrator_->start(create, std::string("zhang-san"));
  // A new case begins in this state, in which the debate may still call models; the first two
  // seats depend on that.
  EXPECT_EQ(service.get(started.id).status, risk::HighRiskRunStatus::MORE_INFORMATION_REQUIRED);
  io_.run();
  io_.restart();
  const RunRecord run = *runs_.get_run(started.id);
  EXPECT_EQ(script_->calls.size(), 2u);
  EXPECT_EQ(run.discussion_turns.size(), 2u);
  // A refusal by the gate ends the run as failed, with the gate's message as its error, and the
  // two finished turns are kept.
  EXPECT_EQ(run.status, RunStatus::failed);
  EXPECT_EQ(run.error.value_or(""), "当前高风险状态禁止继续调用模型。");
}

TEST_F(OrchestratorTest, AHighRiskRunThatCannotBeStoredBlocksItsCase) {
  risk::HighRiskService service(*store_, risk::ReviewerTable{});
  CaseMovesMidDiscussion gate(service);
  use_script(&gate);
  // A temporary trigger belongs to this connection and stands for a full disk. Inserts into the
  // runs table fail, while the tables of the high-risk case can still be written.
  store_->db().exec(
      "CREATE TEMP TRIGGER refuse_runs BEFORE INSERT ON runs BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  RunCreate create = request("我父亲在服用二甲双胍，医生建议调整剂量，是否应该换药？");
  create.high_risk = true;
  EXPECT_THROW(orchestrator_->start(create, std::string("zhang-san")), std::exception);
  store_->db().exec("DROP TRIGGER refuse_runs");
  EXPECT_TRUE(runs_.list_runs().runs.empty());
  // start threw and returned no id, so the id is read from the case that was left behind.
  sqlite::Statement statement = store_->db().prepare("SELECT run_id FROM high_risk_runs");
  ASSERT_TRUE(statement.step());
  const std::string run_id = statement.column_text(0);
  EXPECT_EQ(service.get(run_id).status, risk::HighRiskRunStatus::ACTION_BLOCKED);
  EXPECT_EQ(service.audit(run_id).back().event_type, "persistence_failure_blocked");
  // A case without its run must not stay open for calls, so the service has to refuse them from
  // now on.
  EXPECT_THROW(service.assert_model_call_allowed(run_id), std::exception);
}

TEST_F(OrchestratorTest, RunsNothingUsesAnyMoreAreLetGoAndReadBackWhenNeeded) {
  std::vector<std::string> ids;
  // Six more than the number of idle runs kept in memory, so the limit is really exceeded.
  for (std::size_t i = 0; i < MAX_IDLE_LIVE_RUNS + 6; ++i) {
    RunCreate create = request("什么是熵？");
    create.mode = Mode::quick;
    ids.push_back(orchestrator_->start(create).id);
  }
  io_.run();
  // The next run to come into memory lets every finished, unused one go.
  RunCreate create = request("什么是熵？");
  create.mode = Mode::quick;
  const RunRecord last = orchestrator_->start(create);
  // The new run and at most one other may still be in memory.
  EXPECT_LE(orchestrator_->live_run_count(), 2u);

  // A run let go is read back with everything it had.
  const auto first = orchestrator_->find_run(ids.front());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, RunStatus::awaiting_final_input);
  // Compares pointers, not contents: as long as first is held, a second look-up has to give the
  // same object, or two callers could change separate copies.
  EXPECT_EQ(first->discussion_turns.size(), 1u);
  // While something holds a run, it stays the one shared object.
  EXPECT_EQ(orchestrator_->find_run(ids.front()), first);
  // The loop stopped after the earlier runs; this lets the last one finish, which shows that
  // letting go of the others did not disturb it.
  io_.restart();
  io_.run();
  EXPECT_EQ(runs_.get_run(last.id)->status, RunStatus::awaiting_final_input);
}

namespace veltrin::engine {
namespace {

// The mock, counting the pieces of text it hands on while live.
class CountingMock final : public providers::ModelBackend {
 public:
  explicit CountingMock(std::shared_ptr<int> pieces) : pieces_(std::move(pieces)) {}
  boost::asio::awaitable<providers::HealthReport> health_check() override { return mock_.health_check(); }
  boost::asio::awaitable<std::vector<std::string>> list_models() override { return mock_.list_models(); }
  boost::asio::awaitable<providers::Generation> generate(std::string prompt, std::string system, std::string model,
                                                         double temperature) override {
    return mock_.generate(std::move(prompt), std::move(system), std::move(model), temperature);
  }
  boost::asio::awaitable<providers::Generation> generate_live(std::string prompt, std::string system,
                                                              std::string model, double temperature,
                                                              providers::TextSink on_text) override {
    // The wrapper holds copies of the counter's pointer and of the original sink, so it stays
    // usable after this function's arguments are gone. Each piece is counted and then passed on
    // unchanged.
    providers::TextSink counted = [pieces = pieces_, on_text](std::string_view text) {
      ++*pieces;
      on_text(text);
    };
    return mock_.generate_live(std::move(prompt), std::move(system), std::move(model), temperature,
                               std::move(counted));
  }

 private:
  providers::MockProvider mock_;
  std::shared_ptr<int> pieces_;
};

TEST_F(OrchestratorTest, LiveSeatOutputCommitsNothingMoreAndLeavesTheRecordAsItWas) {
  providers::PreferenceStore preferences(*store_);
  auto pieces = std::make_shared<int>(0);
  OrchestratorOptions options;
  options.checkpoint_path = store_->checkpoint_path();
  options.build_backend = [pieces](const json&) { return std::make_shared<CountingMock>(pieces); };
  options.projects = &projects_;
  options.preferences = &preferences;
  // Built here and not through the fixture's helper, because that one does not set the preferences
  // which switch live output on and off.
  orchestrator_ = std::make_unique<Orchestrator>(io_.get_executor(), runs_, providers_, std::move(options));

  struct Pass {
    std::uint64_t commits;
    RunRecord run;
  };
  const auto pass = [&](bool live) {
    providers::Preferences wanted;
    wanted.live_seat_output = live;
    // Saved before the commit count is read, so writing the preference is not charged to the run.
    preferences.replace(wanted);
    const std::uint64_t before = store_->durable_log().commits();
    RunRecord run = start_and_finish(request());
    // The difference in commits covers one whole run, from start until it waits for the user.
    return Pass{store_->durable_log().commits() - before, std::move(run)};
  };
  pass(false);  // the store's first run reserves event numbers
  const Pass off = pass(false);
  // Two runs with live output off have gone by; a piece counted here would mean that the
  // preference was ignored.
  EXPECT_EQ(*pieces, 0);
  const Pass on = pass(true);
  // Four seats with at least three pieces each. Without this check the equal commit counts below
  // would prove nothing, since the text might have come in one go.
  EXPECT_GE(*pieces, 4 * 3) << "each seat's text came in pieces";
  EXPECT_EQ(on.commits, off.commits) << "a piece of text made a commit";
  EXPECT_EQ(event_types(on.run.id), event_types(off.run.id));
  ASSERT_EQ(on.run.discussion_turns.size(), off.run.discussion_turns.size());
  for (std::size_t i = 0; i < on.run.discussion_turns.size(); ++i) {
    EXPECT_EQ(on.run.discussion_turns[i].content, off.run.discussion_turns[i].content);
  }
  EXPECT_EQ(on.run.usage.input_tokens, off.run.usage.input_tokens);
  EXPECT_EQ(on.run.usage.output_tokens, off.run.usage.output_tokens);
  EXPECT_FALSE(on.run.usage.estimated_cost);
  // The live text exists while a seat speaks and must be gone afterwards; from then on the stored
  // turn is the one to read.
  EXPECT_EQ(runs_.live_turn(on.run.id), nullptr) << "the live text outlived its seat";
}

}  // namespace
}  // namespace veltrin::engine
