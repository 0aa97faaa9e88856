// Steering runs that exist: retries, cancel and delete while other requests
// overlap them, and the resumption of interrupted runs at start-up.

#include "engine/orchestrator.hpp"

#include "common/random.hpp"
#include "engine/run_lock.hpp"
#include "engine/seats.hpp"
#include "engine/workflow_runner.hpp"
#include "engine/assignment_resolution.hpp"
#include "providers/provider_catalog.hpp"
#include "store/run_store.hpp"
#include "store/store.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>

using namespace veltrin;
using namespace veltrin::engine;
using nlohmann::json;
using std::chrono::milliseconds;

namespace {

// Which seat a model call is for, read from the seat instruction.
std::string seat_of(const std::string& system) {
  // The first participant whose name occurs anywhere in the instruction wins, so the order of
  // PARTICIPANTS decides if a text mentions several names.
  for (const Seat& seat : PARTICIPANTS) {
    if (system.find(std::string(seat.name)) != std::string::npos) return std::string(seat.id);
  }
  // A call that names no participant is still recorded, because the numbering in Calls counts
  // entries of the list.
  return "?";
}

// Model calls of a test: calls whose 1-based number is in `hanging` wait for
// an hour (until their task is cancelled); every other call answers after a
// few milliseconds.
struct Calls {
  // Numbers run over one Calls object, across seats and runs. A new process gets a new object, so
  // its first call is number 1 again.
  std::set<int> hanging;
  std::set<int> failing;  // these fail with an upstream error the mock never retries
  // Read when a call answers, so a test can replace it after new_process and before starting the
  // run.
  std::string text = "表态：部分认同。脚本回答。";
  std::vector<std::string> seats;  // in call order

  int count(const std::string& seat) const { return static_cast<int>(std::count(seats.begin(), seats.end(), seat)); }
};

// The record of calls is shared with the fixture rather than owned: the test reads it while a call
// is still waiting, and a backend that outlives its process keeps writing to its own record
// instead of the next one's.
class CountingBackend final : public providers::ModelBackend {
 public:
  explicit CountingBackend(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  boost::asio::awaitable<providers::HealthReport> health_check() override { co_return providers::HealthReport{}; }
  boost::asio::awaitable<std::vector<std::string>> list_models() override { co_return std::vector<std::string>{}; }
  boost::asio::awaitable<providers::Generation> generate(std::string, std::string system, std::string,
                                                         double) override {
    // Recorded before the pause, so a test can see that a call has begun while it hangs. Nothing
    // is awaited between the push and the size, so the number belongs to this call: with an empty
    // list the first call gets 1, and hanging = {1} makes it wait.
    calls_->seats.push_back(seat_of(system));
    const int number = static_cast<int>(calls_->seats.size());
    const bool hang = calls_->hanging.contains(number);
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                    hang ? std::chrono::hours(1) : milliseconds(3));
    // When the task is cancelled this wait throws, so a cancelled call neither fails with the
    // upstream error nor returns an answer.
    co_await pause.async_wait(boost::asio::use_awaitable);
    // Checked after the pause, so a failing call has already been counted and has taken time like
    // a real request.
    if (calls_->failing.contains(number)) throw providers::ProviderRequestError("上游返回 500");
    providers::Generation generation;
    generation.text = calls_->text;
    generation.input_tokens = 10;
    generation.output_tokens = 5;
    co_return generation;
  }

 private:
  std::shared_ptr<Calls> calls_;
};

// Waits on the loop until `ready` holds, at most five seconds.
boost::asio::awaitable<void> wait_for(std::function<bool()> ready) {
  // Tests the condition before the first pause, then up to 1000 times with 5 ms between, which
  // gives the five seconds.
  for (int i = 0; i < 1000 && !ready(); ++i) {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, milliseconds(5));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  // Records a failure and lets the coroutine go on, so the caller can still shut the orchestrator
  // down. An ASSERT macro would not compile here, because it expands to a plain return, which a
  // coroutine may not contain.
  if (!ready()) ADD_FAILURE() << "never got there";
}

// Holds what outlives a process, namely the files, the store and the providers, apart from what
// new_process replaces, namely the orchestrator and the record of calls. The loop runs on the
// test's own thread, so nothing advances between two statements unless a helper drives it.
class RunControlTest : public ::testing::Test {
 public:  // case tables prepare runs through the fixture
  // The random directory name keeps tests that run at the same time from sharing a database. The
  // initialisers depend on the order of the members: the store opens a file under dir_, and runs_
  // refers to the opened store.
  RunControlTest()
      : dir_(std::filesystem::temp_directory_path() / ("veltrin-run-control-" + random_uuid_hex())),
        store_(store::Store::open(dir_ / "veltrin.sqlite3")),
        runs_(*store_),
        providers_(providers::builtin_providers()) {
    new_process();
  }
  ~RunControlTest() override {
    // The orchestrator goes before its files are removed, while the store and the loop it was
    // built over still exist.
    orchestrator_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A fresh orchestrator over the same files, as after a restart of the
  // process: nothing live, counters reset.
  void new_process(std::set<int> hanging = {}) {
    // A new object instead of a cleared one, because backends of the previous process may still
    // hold the old record.
    calls_ = std::make_shared<Calls>();
    calls_->hanging = std::move(hanging);
    OrchestratorOptions options;
    options.checkpoint_path = store_->checkpoint_path();
    // Copies the pointer instead of reading the member later, which ties each backend to the
    // record of the process that built it.
    options.build_backend = [calls = calls_](const json&) { return std::make_shared<CountingBackend>(calls); };
    // Reads the member at the time of the question, so a test can take the credential away while
    // the same orchestrator keeps running.
    options.has_credential = [this](const providers::ProviderProfile&) { return credentials_present_; };
    // Assigning the new orchestrator directly would build it before the old one is destroyed; the
    // reset keeps two from being alive over the same store and checkpoints.
    orchestrator_.reset();
    orchestrator_ = std::make_unique<Orchestrator>(io_.get_executor(), runs_, providers_, std::move(options));
  }

  // Sets only the question, so the other settings are the defaults of RunCreate; tests change
  // single fields on the returned value.
  static RunCreate request() {
    RunCreate create;
    create.question = "我们团队应该如何安排下季度的工作重点？";
    return create;
  }

  // Drives the loop until `ready` holds (a call may hang meanwhile), at most five seconds.
  void run_until(const std::function<bool()>& ready) {
    // Each round handles at most one event and waits no longer than 50 ms, so the condition is
    // checked between events and the deadline is noticed even when the only pending work is a call
    // hanging for an hour.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ready() && std::chrono::steady_clock::now() < deadline) io_.run_one_for(milliseconds(50));
    // A loop that has run out of work counts as stopped and would refuse to run again without
    // this.
    io_.restart();
    // A failed assertion leaves this helper only. The calling test carries on, already marked as
    // failed.
    ASSERT_TRUE(ready()) << "never got there";
  }

  // Starts a run whose first model call hangs, and waits until it does.
  std::string run_with_hanging_first_seat() {
    // The hanging call leaves a live task behind. The test has to cancel, retry, delete or shut
    // down before it calls settle, which would otherwise wait out the hour.
    new_process({1});
    const std::string id = orchestrator_->start(request()).id;
    run_until([this] { return calls_->seats.size() == 1; });
    return id;
  }

  // Speaker ids in the stored order of the turns, so one comparison checks who spoke, in which
  // order and how often.
  std::vector<std::string> speakers(const RunRecord& run) {
    std::vector<std::string> out;
    for (const DiscussionTurn& turn : run.discussion_turns) out.push_back(turn.speaker_id);
    return out;
  }

  // Drives the loop until every task has ended.
  void settle() {
    // Returns when no work is left, including work that the tasks started on the way. The restart
    // makes the loop usable for the next call.
    io_.run();
    io_.restart();
  }

  template <class T>
  T run_to_end(boost::asio::awaitable<T> work) {
    // The future is ready once the loop has drained, so get does not block. It also rethrows what
    // the coroutine threw, which lets a test expect an exception from this call. Other tasks on
    // the loop are finished too, not just this one.
    auto future = boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
    settle();
    return future.get();
  }

  // A run interrupted by a shut-down while its second seat waited for its
  // model: stored "running", recoverable, with a checkpoint.
  std::string interrupted_run() {
    // Call 1, the analyst's, is answered; call 2, the challenger's, hangs. The stored run
    // therefore has one finished turn and one seat that was asked in vain.
    new_process({2});
    const RunRecord started = orchestrator_->start(request());
    // Takes its inputs as parameters because a coroutine keeps its parameters in its own frame,
    // whereas captures stay in the lambda object. The orchestrator reference holds good, since
    // run_to_end finishes before this function returns.
    auto stop_in_second_seat = [](Orchestrator& orchestrator, std::shared_ptr<Calls> calls) -> boost::asio::awaitable<void> {
      // Named, not a temporary: g++ 12 destroys a temporary inside a co_await
      // expression twice, which here released the shared counter once too often.
      std::function<bool()> second_seat_called = [calls] { return calls->seats.size() >= 2; };
      co_await wait_for(second_seat_called);
      co_await orchestrator.shutdown();
    };
    run_to_end(stop_in_second_seat(*orchestrator_, calls_));
    return started.id;
  }

  std::vector<std::string> event_types(const std::string& run_id) {
    std::vector<std::string> types;
    for (const RunEvent& event : runs_.list_events(run_id)) types.push_back(event.type);
    return types;
  }

  std::filesystem::path dir_;
  std::unique_ptr<store::Store> store_;
  store::RunStore runs_;
  // Tests change this before they call new_process, so the orchestrator built next starts with the
  // changed profile.
  providers::ProviderMap providers_;
  bool credentials_present_ = true;
  boost::asio::io_context io_;
  std::unique_ptr<Orchestrator> orchestrator_;
  std::shared_ptr<Calls> calls_;
};

// Writes the row with plain SQL, because save_run takes a complete record and could not produce
// these payloads. The payload is bound as text and need not be JSON at all.
void insert_unreadable_run(store::Store& store, const std::string& id, const std::string& payload) {
  store.db()
      .prepare("INSERT INTO runs (id, payload, created_at) VALUES (?, ?, '2030-01-01T00:00:00+00:00')")
      .bind_all(id, payload)
      .execute();
}

}  // namespace

// --- start-up recovery --------------------------------------------------------

TEST_F(RunControlTest, RecoveryResumesInterruptedRunsPastAnUnreadableOne) {
  const std::string id = interrupted_run();
  // Two kinds of damage: this payload is valid JSON without most of the required keys, the next
  // one can't be parsed at all. Neither may keep the readable run from being resumed.
  insert_unreadable_run(*store_, "damaged", R"({"id":"damaged","status":"running"})");
  insert_unreadable_run(*store_, "garbled", "{not json");

  new_process();
  // The returned list holds the runs that recovery took up. The seats speak only once settle
  // drives the loop.
  EXPECT_EQ(orchestrator_->recover_incomplete_runs(), std::vector<std::string>{id});
  settle();
  const RunRecord run = *runs_.get_run(id);
  EXPECT_EQ(run.status, RunStatus::awaiting_final_input);
  // One turn was kept from before the shut-down and three are new, which matches the three calls
  // expected below.
  EXPECT_EQ(run.discussion_turns.size(), 4u);
  // The interrupted seat is asked again; the seat that had spoken is not.
  EXPECT_EQ(calls_->seats, (std::vector<std::string>{"challenger", "builder", "observer"}));
  // Recovery passes over the damaged row without deleting or repairing it, so reading it still
  // fails.
  EXPECT_THROW(runs_.get_run("damaged"), store::CorruptRecordError);
}

// A stop between the final answer's save and the run's completion (the
// brief or claims not yet stored) leaves the run "running" with its answer.
// The next start completes it from what was kept, without a model call.
TEST_F(RunControlTest, RecoveryCompletesARunStoppedAfterItsFinalAnswer) {
  struct Case {
    const char* name;
    bool keep_brief;
    bool keep_claims;
  };
  for (const Case c : {Case{"brief and claims kept", true, true}, Case{"claims missing", true, false},
                       Case{"brief and claims missing", false, false}}) {
    SCOPED_TRACE(c.name);
    new_process();
    RunCreate create = request();
    // Takes the run through to its final answer without waiting for the user; other tests, which
    // leave this unset, end in awaiting_final_input.
    create.auto_summarize = true;
    const std::string id = orchestrator_->start(create).id;
    settle();
    RunRecord run = *runs_.get_run(id);
    ASSERT_EQ(run.status, RunStatus::completed);
    ASSERT_TRUE(run.final_decision);
    // Returns the first column of the rows belonging to this run; the statement must have the run
    // id as its single parameter.
    const auto texts_of = [&](const char* sql) {
      std::vector<std::string> out;
      auto statement = store_->db().prepare(sql);
      statement.bind_all(id);
      while (statement.step()) out.push_back(statement.column_text(0));
      return out;
    };
    // Remembered so that a brief that was kept can be told from one made anew.
    const std::vector<std::string> brief_ids = texts_of("SELECT id FROM decision_briefs WHERE run_id = ?");
    ASSERT_EQ(brief_ids.size(), 1u);
    // The record as the synthesis left it before the brief was announced.
    run.status = RunStatus::running;
    run.awaiting_user = false;
    run.recoverable = false;
    // Saved straight to the store with the final decision still in place. The orchestrator built
    // below has no live copy, so it sees this rewound state.
    runs_.save_run(run);
    for (const auto& [keep, sql] : {std::pair{c.keep_claims, "DELETE FROM decision_claims WHERE run_id = ?"},
                                    std::pair{c.keep_brief, "DELETE FROM decision_briefs WHERE run_id = ?"}}) {
      // The flags work separately: with "claims missing" the claims are deleted and the brief
      // stays, so completion has to rebuild one and keep the other.
      if (keep) continue;
      auto remove = store_->db().prepare(sql);
      remove.bind_all(id);
      remove.execute();
    }

    new_process();
    EXPECT_EQ(orchestrator_->recover_incomplete_runs(), std::vector<std::string>{id});
    settle();
    const RunRecord recovered = *runs_.get_run(id);
    EXPECT_EQ(recovered.status, RunStatus::completed);
    EXPECT_FALSE(recovered.recoverable);
    EXPECT_EQ(recovered.final_decision->final_answer, run.final_decision->final_answer);
    // The record of calls is new since the restart, so an empty list speaks for the recovery alone
    // and not for the first pass.
    EXPECT_TRUE(calls_->seats.empty()) << "a model was called again";
    EXPECT_EQ(event_types(id).back(), "final_completed");
    const std::vector<std::string> briefs = texts_of("SELECT id FROM decision_briefs WHERE run_id = ?");
    // Exactly one brief in each case: a missing one is made again and a kept one is not doubled.
    // Its id is compared only when it was kept, as a rebuilt brief may get another.
    ASSERT_EQ(briefs.size(), 1u);
    if (c.keep_brief) {
      EXPECT_EQ(briefs, brief_ids);
    }
    EXPECT_FALSE(texts_of("SELECT id FROM decision_claims WHERE run_id = ?").empty());
  }
}

// Each case prepares a stored run through the fixture and names the error that recovery must leave
// on it.
TEST_F(RunControlTest, RecoveryThatCannotResumeFailsTheRunWithoutAModelCall) {
  struct Case {
    const char* name;
    std::function<std::string(RunControlTest&)> prepare;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"credential now missing",
       [](RunControlTest& t) {
         // The requirement is set while the credential is present, so the run can start and be
         // interrupted; the credential disappears afterwards, as if it had been removed between
         // two starts.
         t.providers_.at("mock").requires_api_key = true;
         const std::string id = t.interrupted_run();
         t.credentials_present_ = false;
         return id;
       },
       "本地演示 的凭据缺失，未回退到 Mock。请补充 API Key 后重试。"},
      {"no checkpoint",
       [](RunControlTest& t) {
         // Saved without going through start, so no workflow ran and no checkpoint exists for it.
         RunRecord queued;
         queued.id = random_uuid();
         queued.question = "没有检查点的运行";
         queued.provider_id = "mock";
         queued.model = "veltrin-mock";
         queued.status = RunStatus::queued;
         t.runs_.save_run(queued);
         return queued.id;
       },
       "找不到有效工作流 checkpoint，无法安全自动恢复。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous case did to the shared providers and credential before the next one
    // prepares its run.
    providers_ = providers::builtin_providers();
    credentials_present_ = true;
    const std::string id = c.prepare(*this);

    new_process();
    // A run that could not be resumed is not reported as resumed, though its record is changed to
    // failed.
    EXPECT_TRUE(orchestrator_->recover_incomplete_runs().empty());
    settle();
    EXPECT_TRUE(calls_->seats.empty());
    const RunRecord run = *runs_.get_run(id);
    EXPECT_EQ(run.status, RunStatus::failed);
    // Failed but still recoverable, so the user can retry once the cause is gone.
    EXPECT_TRUE(run.recoverable);
    EXPECT_EQ(run.error, c.error);
    const RunEvent last = runs_.list_events(id).back();
    EXPECT_EQ(last.type, "run_failed");
    EXPECT_EQ(last.stage, "recovery");
    EXPECT_EQ(last.message, "启动恢复未执行模型调用");
    EXPECT_EQ((*last.data)["error"], c.error);
    // Leaves the next case an empty store, so its recovery finds nothing but its own run.
    runs_.delete_run(id);
  }
}

TEST_F(RunControlTest, RecoveryLeavesHighRiskRunsAlone) {
  // Without the row added below this run would be resumed, as the first recovery test shows; the
  // row is the only difference.
  const std::string id = interrupted_run();
  store_->db()
      .prepare(
          "INSERT INTO high_risk_runs (run_id, status, version, assessment_json, facts_json, requested_by, "
          "created_at, updated_at) VALUES (?, 'discussion', 1, '{}', '[]', 'actor', 't', 't')")
      .bind(1, id)
      .execute();
  // Counted before recovery, so that even a note in the event log would be noticed.
  const std::size_t events_before = runs_.list_events(id).size();

  new_process();
  EXPECT_TRUE(orchestrator_->recover_incomplete_runs().empty());
  settle();
  EXPECT_TRUE(calls_->seats.empty());
  EXPECT_EQ(runs_.get_run(id)->status, RunStatus::running);
  EXPECT_EQ(runs_.list_events(id).size(), events_before);
  // No task was created at all, which is stronger than a task that ended without calling a model.
  EXPECT_EQ(orchestrator_->task_of(id), nullptr);
}

// --- unreadable stored runs ---------------------------------------------------

TEST_F(RunControlTest, AnUnreadableRunGivesAClearErrorAndCanBeDeleted) {
  insert_unreadable_run(*store_, "damaged", R"({"id":"damaged","question":"q"})");
  try {
    // The exception passes from the coroutine through the future to this catch. The message has to
    // name the run, so the user can tell which record is damaged.
    run_to_end(orchestrator_->cancel("damaged"));
    ADD_FAILURE() << "a damaged run cannot be steered";
  } catch (const StoredRecordError& error) {
    EXPECT_NE(std::string(error.what()).find("运行记录 damaged"), std::string::npos) << error.what();
  }
  // Deleting works although the record can't be read. The second delete answers false, and get_run
  // returns nothing instead of throwing, so the row itself is gone.
  EXPECT_TRUE(run_to_end(orchestrator_->delete_run("damaged")));
  EXPECT_FALSE(runs_.get_run("damaged").has_value());
  EXPECT_FALSE(run_to_end(orchestrator_->delete_run("damaged")));
}

// --- overlapping control requests ---------------------------------------------

using Step = std::function<boost::asio::awaitable<bool>(Orchestrator&, std::string)>;

// Each step answers whether the orchestrator still knew the run.
const Step RETRY = [](Orchestrator& o, std::string id) -> boost::asio::awaitable<bool> {
  // A null result means that the run is unknown. The id is taken by value because the coroutine
  // starts after the call that created it has returned and needs its own copy while it waits.
  co_return co_await o.retry_turn(std::move(id)) != nullptr;
};
const Step CANCEL = [](Orchestrator& o, std::string id) -> boost::asio::awaitable<bool> {
  co_return co_await o.cancel(std::move(id)) != nullptr;
};
// The delete already answers with a bool, so no null check is needed to fit the common shape of a
// step.
const Step DELETE = [](Orchestrator& o, std::string id) -> boost::asio::awaitable<bool> {
  co_return co_await o.delete_run(std::move(id));
};

TEST_F(RunControlTest, TwoRetriesWhileASeatSpeaksStartOnePass) {
  const std::string id = run_with_hanging_first_seat();
  // Both arrive while the old task is still ending and wait for the same task.
  auto first = boost::asio::co_spawn(io_, RETRY(*orchestrator_, id), boost::asio::use_future);
  // Neither request has begun at this point; both are queued on the loop and start, in this order,
  // when settle drives it.
  auto second = boost::asio::co_spawn(io_, RETRY(*orchestrator_, id), boost::asio::use_future);
  settle();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());

  const RunRecord run = *runs_.get_run(id);
  EXPECT_EQ(run.status, RunStatus::awaiting_final_input);
  EXPECT_EQ(speakers(run), (std::vector<std::string>{"analyst", "challenger", "builder", "observer"}));
  // The hung call and its one repetition; every later seat exactly once.
  EXPECT_EQ(calls_->seats,
            (std::vector<std::string>{"analyst", "analyst", "challenger", "builder", "observer"}));
  // The abandoned call counts as well: one hung call and four answered ones make five.
  EXPECT_EQ(run.usage.model_calls, 5);
  const auto types = event_types(id);
  // A second pass would show up here as eight completed turns or as two announcements.
  EXPECT_EQ(std::count(types.begin(), types.end(), "agent_turn_completed"), 4);
  EXPECT_EQ(std::count(types.begin(), types.end(), "awaiting_final_input"), 1);
  // A finished task stays registered with its run, so its end can still be asked for.
  ASSERT_TRUE(orchestrator_->task_of(id));
  EXPECT_TRUE(orchestrator_->task_of(id)->finished());
}

TEST_F(RunControlTest, ACancelOverlappingARetryWins) {
  // Steps start in the listed order, so each row fixes which request arrives first. The result
  // must not depend on it.
  const std::vector<std::pair<const char*, std::vector<Step>>> orders = {
      {"retry, then cancel while it waits", {RETRY, CANCEL}},
      {"cancel, then retry while it waits", {CANCEL, RETRY}},
      {"two retries and a cancel", {RETRY, RETRY, CANCEL}},
  };
  for (const auto& [name, steps] : orders) {
    SCOPED_TRACE(name);
    // Each round starts a new process and a new run in the same store, so the record of calls
    // begins empty again.
    const std::string id = run_with_hanging_first_seat();
    std::vector<std::future<bool>> answers;
    for (const Step& step : steps) {
      answers.push_back(boost::asio::co_spawn(io_, step(*orchestrator_, id), boost::asio::use_future));
    }
    settle();
    // A retry that loses to the cancel still gets the run as its answer, since the run continues
    // to exist.
    for (auto& answer : answers) EXPECT_TRUE(answer.get());

    const RunRecord run = *runs_.get_run(id);
    EXPECT_EQ(run.status, RunStatus::cancelled);
    EXPECT_EQ(run.error, "任务已取消");
    EXPECT_EQ(calls_->seats.size(), 1u) << "a cancelled run calls no model again";
    const auto types = event_types(id);
    // The cancelled event is written once, and nothing follows it, so no retry restarted the run
    // after the cancel.
    EXPECT_EQ(std::count(types.begin(), types.end(), "run_cancelled"), 1);
    EXPECT_EQ(types.back(), "run_cancelled");
    EXPECT_TRUE(orchestrator_->task_of(id)->finished());
  }
}

TEST_F(RunControlTest, ADeleteOverlappingARetryIsFinal) {
  struct Order {
    const char* name;
    std::vector<Step> steps;
    std::vector<bool> found;  // only the delete still finds the run
  };
  // The answers follow the order of the steps. In the first row the retry arrives first and yet
  // answers false: when its wait is over, the run is already gone.
  const std::vector<Order> orders = {
      {"retry, then delete while it waits", {RETRY, DELETE}, {false, true}},
      {"delete, then retry while it waits", {DELETE, RETRY}, {true, false}},
      {"cancel, retry and delete", {CANCEL, RETRY, DELETE}, {false, false, true}},
  };
  for (const Order& order : orders) {
    SCOPED_TRACE(order.name);
    const std::string id = run_with_hanging_first_seat();
    // Keeps the record alive past the deletion, standing in for a task that still holds it and
    // writes late.
    const std::shared_ptr<RunRecord> held = orchestrator_->find_run(id);
    std::vector<std::future<bool>> answers;
    for (const Step& step : order.steps) {
      answers.push_back(boost::asio::co_spawn(io_, step(*orchestrator_, id), boost::asio::use_future));
    }
    settle();
    std::vector<bool> found;
    for (auto& answer : answers) found.push_back(answer.get());
    EXPECT_EQ(found, order.found);

    EXPECT_FALSE(runs_.get_run(id).has_value());
    EXPECT_TRUE(runs_.list_events(id).empty());
    // The checkpoint has to go with the record and the events, otherwise workflow state would
    // remain for a run that no longer exists.
    EXPECT_FALSE(runs_.has_checkpoint(id));
    EXPECT_EQ(calls_->seats.size(), 1u);
    EXPECT_EQ(orchestrator_->task_of(id), nullptr);
    // Whoever still holds the record writes nothing back.
    orchestrator_->emit(*held, "user_interjected", "discussion", "迟到的事件", 50, json::object());
    EXPECT_FALSE(runs_.get_run(id).has_value());
    EXPECT_TRUE(runs_.list_events(id).empty());

    // Nor does a restart of the process bring it back.
    new_process();
    EXPECT_TRUE(orchestrator_->recover_incomplete_runs().empty());
    settle();
    EXPECT_FALSE(runs_.get_run(id).has_value());
  }
}

// --- retry_turn ------------------------------------------------------------------

TEST_F(RunControlTest, RetryTurnRestartsAFailedSeatOnly) {
  new_process();
  // Set after new_process, which installs a new record of calls and would drop the number.
  calls_->failing = {2};  // the challenger's first call fails
  const std::string id = orchestrator_->start(request()).id;
  settle();
  RunRecord run = *runs_.get_run(id);
  ASSERT_EQ(run.status, RunStatus::failed);
  EXPECT_EQ(run.error, "上游返回 500");
  EXPECT_TRUE(run.recoverable);

  const auto retried = run_to_end(orchestrator_->retry_turn(id));
  ASSERT_TRUE(retried);
  run = *runs_.get_run(id);
  EXPECT_EQ(run.status, RunStatus::awaiting_final_input);
  EXPECT_FALSE(run.error.has_value());
  EXPECT_EQ(speakers(run), (std::vector<std::string>{"analyst", "challenger", "builder", "observer"}));
  // The retry asks the challenger as call 3, which is not in the failing set, so it succeeds. The
  // analyst's turn is kept and that seat is not asked again.
  EXPECT_EQ(calls_->seats,
            (std::vector<std::string>{"analyst", "challenger", "challenger", "builder", "observer"}));
}

TEST_F(RunControlTest, RetryTurnLeavesOtherStatesAndMissingCredentialsAlone) {
  // A run stopped at its budget is resumed with new limits, not retried.
  new_process();
  RunCreate create = request();
  // One call is enough for the analyst and leaves nothing for the challenger, so the run stops in
  // the middle of the round.
  create.limits.max_model_calls = 1;
  const std::string stopped_id = orchestrator_->start(create).id;
  settle();
  ASSERT_EQ(runs_.get_run(stopped_id)->status, RunStatus::stopped);
  const auto unchanged = run_to_end(orchestrator_->retry_turn(stopped_id));
  ASSERT_TRUE(unchanged);
  // The retry hands the run back unchanged instead of throwing, and the count below shows that no
  // seat was asked.
  EXPECT_EQ(unchanged->status, RunStatus::stopped);
  EXPECT_EQ(calls_->seats.size(), 1u);

  // A failed run whose provider now lacks its key stays as it was.
  providers_.at("mock").requires_api_key = true;
  new_process();
  calls_->failing = {1};
  const std::string failed_id = orchestrator_->start(request()).id;
  settle();
  // Taken away after the run has failed, so it is the retry and not the start that misses the key.
  credentials_present_ = false;
  EXPECT_THROW(run_to_end(orchestrator_->retry_turn(failed_id)), engine::MissingCredentialError);
  const RunRecord failed = *runs_.get_run(failed_id);
  EXPECT_EQ(failed.status, RunStatus::failed);
  // The first error is still there, so the refused retry has not overwritten the reason for the
  // failure.
  EXPECT_EQ(failed.error, "上游返回 500");
  EXPECT_EQ(calls_->seats.size(), 1u);

  // An unknown id gives a null result, not an exception.
  EXPECT_EQ(run_to_end(orchestrator_->retry_turn("no-such-run")), nullptr);
}

// --- the per-run lock --------------------------------------------------------------

TEST(RunLock, HoldersFollowEachOtherAndACancelledWaiterPassesItsTurn) {
  boost::asio::io_context io;
  auto lock = std::make_shared<RunLock>();
  std::vector<std::string> order;
  auto hold = [](std::shared_ptr<RunLock> lock, std::vector<std::string>& order,
                 std::string name) -> boost::asio::awaitable<void> {
    // The guard is held until the coroutine ends, so "out" is noted while the lock is still taken
    // and the next holder can't slip in before it.
    const RunLock::Guard guard = co_await RunLock::acquire(lock);
    order.push_back(name + " in");
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, milliseconds(5));
    co_await pause.async_wait(boost::asio::use_awaitable);
    order.push_back(name + " out");
  };
  boost::asio::co_spawn(io, hold(lock, order, "a"), boost::asio::detached);
  boost::asio::cancellation_signal stop_b;
  // Only b gets a cancellation slot, so the signal reaches this waiter and leaves the others
  // alone.
  boost::asio::co_spawn(io, hold(lock, order, "b"),
                        boost::asio::bind_cancellation_slot(stop_b.slot(), boost::asio::detached));
  boost::asio::co_spawn(io, hold(lock, order, "c"), boost::asio::detached);
  // Runs what is ready without waiting for timers: a takes the lock and pauses, b and c queue
  // behind it, which gives the two waiters checked below.
  io.poll();
  EXPECT_TRUE(lock->locked());
  EXPECT_EQ(lock->waiting(), 2u);
  // Ends b while it waits in acquire, so it notes neither "in" nor "out". Its exception is dropped
  // by detached.
  stop_b.emit(boost::asio::cancellation_type::terminal);
  io.run();
  // c follows a directly; a cancelled waiter left in the queue would have received the lock and
  // blocked c.
  EXPECT_EQ(order, (std::vector<std::string>{"a in", "a out", "c in", "c out"}));
  EXPECT_FALSE(lock->locked());
  EXPECT_EQ(lock->waiting(), 0u);
}

// --- the user's words ------------------------------------------------------------

TEST_F(RunControlTest, InterjectionsTrimUnicodeWhiteSpace) {
  // The hanging call keeps the run in progress while the messages arrive.
  const std::string id = run_with_hanging_first_seat();
  const std::size_t events_before = runs_.list_events(id).size();
  const auto say = [&](std::string message, DiscussionActionKind kind = DiscussionActionKind::interject) {
    DiscussionAction action;
    action.action = kind;
    action.message = std::move(message);
    action.target_agent = "challenger";
    return orchestrator_->interject(id, action);
  };

  // Only ideographic and other Unicode spaces: ignored like a blank message.
  say("\u3000\u3000\u3000");
  // Mixes an ideographic space, a no-break space, a tab and an em space, so trimming ASCII blanks
  // alone would leave something over and store a turn.
  say("\u3000 \u00a0\t\u2003");
  EXPECT_EQ(runs_.list_events(id).size(), events_before);
  EXPECT_TRUE(orchestrator_->find_run(id)->discussion_turns.empty());

  // Padding typed by a Chinese input method is removed.
  say("\u3000成本呢？\u3000", DiscussionActionKind::question);
  const auto turns = orchestrator_->find_run(id)->discussion_turns;
  ASSERT_EQ(turns.size(), 1u);
  // The question kind puts a prefix that names the addressed seat before the text. The padding is
  // gone from both ends, so no space stands between the prefix and the message.
  EXPECT_EQ(turns[0].content, "问诘问：成本呢？");
  EXPECT_EQ(runs_.list_events(id).back().type, "user_interjected");
  // Ends the hanging call, so the fixture is torn down with no task waiting.
  run_to_end(orchestrator_->cancel(id));
}

TEST_F(RunControlTest, SeatAnswersAreStoredWithoutUnicodePadding) {
  new_process();
  // The padding mixes an ideographic space with a line break in front and has two ideographic
  // spaces behind; the text between them must be stored unchanged.
  calls_->text = "\u3000\n表态：反驳。全角空格包围的回答。\u3000\u3000";
  const std::string id = orchestrator_->start(request()).id;
  settle();
  const RunRecord run = *runs_.get_run(id);
  ASSERT_FALSE(run.discussion_turns.empty());
  EXPECT_EQ(run.discussion_turns[0].content, "表态：反驳。全角空格包围的回答。");
}

TEST_F(RunControlTest, DeletedRunsAreRememberedOnlyWhileSomethingHoldsThem) {
  // A long-lived process deletes runs all day: what it keeps against late
  // writes must not grow with each deletion, and a run still held stays
  // guarded however many deletions come after it.
  const std::string kept = orchestrator_->start(request()).id;
  settle();
  // Held until the end of the test, which makes this the one deleted run that has to be remembered
  // throughout.
  const std::shared_ptr<RunRecord> held = orchestrator_->find_run(kept);
  ASSERT_TRUE(run_to_end(orchestrator_->delete_run(kept)));
  for (int i = 0; i < 300; ++i) {
    const std::string id = orchestrator_->start(request()).id;
    settle();
    ASSERT_TRUE(run_to_end(orchestrator_->delete_run(id)));
  }
  // There were 301 deletions, the held run and 300 others. Keeping them all would exceed the
  // bound, while the bound leaves room for entries that are cleared out later and not at once.
  EXPECT_LT(orchestrator_->remembered_deletions(), 140u);
  // The late write comes after the 300 deletions, so it fails if clearing out old entries also
  // dropped the run that is still held.
  orchestrator_->emit(*held, "user_interjected", "discussion", "迟到的事件", 50, json::object());
  EXPECT_FALSE(runs_.get_run(kept).has_value());
  EXPECT_TRUE(runs_.list_events(kept).empty());
}
