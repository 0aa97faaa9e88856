// Steering runs that exist: retries, cancel and delete while other requests
// overlap them, and the resumption of interrupted runs at start-up.

#include "engine/orchestrator.hpp"

#include "common/random.hpp"
#include "engine/workflow_runner.hpp"
#include "providers/provider_catalog.hpp"
#include "store/run_store.hpp"
#include "store/store.hpp"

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
#include <map>
#include <set>

using namespace veltrin;
using namespace veltrin::engine;
using nlohmann::json;
using std::chrono::milliseconds;

namespace {

// Which seat a model call is for, read from the seat instruction.
std::string seat_of(const std::string& system) {
  for (const Seat& seat : PARTICIPANTS) {
    if (system.find(std::string(seat.name)) != std::string::npos) return std::string(seat.id);
  }
  return "?";
}

// Model calls of a test: calls whose 1-based number is in `hanging` wait for
// an hour (until their task is cancelled); every other call answers after a
// few milliseconds.
struct Calls {
  std::set<int> hanging;
  std::vector<std::string> seats;  // in call order

  int count(const std::string& seat) const { return static_cast<int>(std::count(seats.begin(), seats.end(), seat)); }
};

class CountingBackend final : public providers::ModelBackend {
 public:
  explicit CountingBackend(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  boost::asio::awaitable<providers::HealthReport> health_check() override { co_return providers::HealthReport{}; }
  boost::asio::awaitable<std::vector<std::string>> list_models() override { co_return std::vector<std::string>{}; }
  boost::asio::awaitable<providers::Generation> generate(std::string, std::string system, std::string,
                                                         double) override {
    calls_->seats.push_back(seat_of(system));
    const bool hang = calls_->hanging.contains(static_cast<int>(calls_->seats.size()));
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                    hang ? std::chrono::hours(1) : milliseconds(3));
    co_await pause.async_wait(boost::asio::use_awaitable);
    providers::Generation generation;
    generation.text = "表态：部分认同。脚本回答。";
    generation.input_tokens = 10;
    generation.output_tokens = 5;
    co_return generation;
  }

 private:
  std::shared_ptr<Calls> calls_;
};

// Waits on the loop until `ready` holds, at most five seconds.
boost::asio::awaitable<void> wait_for(std::function<bool()> ready) {
  for (int i = 0; i < 1000 && !ready(); ++i) {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, milliseconds(5));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  if (!ready()) ADD_FAILURE() << "never got there";
}

class RunControlTest : public ::testing::Test {
 public:  // case tables prepare runs through the fixture
  RunControlTest()
      : dir_(std::filesystem::temp_directory_path() / ("veltrin-run-control-" + random_uuid_hex())),
        store_(store::Store::open(dir_ / "veltrin.sqlite3")),
        runs_(*store_),
        providers_(providers::builtin_providers()) {
    new_process();
  }
  ~RunControlTest() override {
    orchestrator_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A fresh orchestrator over the same files, as after a restart of the
  // process: nothing live, counters reset.
  void new_process(std::set<int> hanging = {}) {
    calls_ = std::make_shared<Calls>();
    calls_->hanging = std::move(hanging);
    OrchestratorOptions options;
    options.checkpoint_path = store_->checkpoint_path();
    options.build_backend = [calls = calls_](const json&) { return std::make_shared<CountingBackend>(calls); };
    options.has_credential = [this](const providers::ProviderProfile&) { return credentials_present_; };
    orchestrator_.reset();
    orchestrator_ = std::make_unique<Orchestrator>(io_.get_executor(), runs_, providers_, std::move(options));
  }

  static RunCreate request() {
    RunCreate create;
    create.question = "我们团队应该如何安排下季度的工作重点？";
    return create;
  }

  // Drives the loop until every task has ended.
  void settle() {
    io_.run();
    io_.restart();
  }

  template <class T>
  T run_to_end(boost::asio::awaitable<T> work) {
    auto future = boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
    settle();
    return future.get();
  }

  // A run interrupted by a shut-down while its second seat waited for its
  // model: stored "running", recoverable, with a checkpoint.
  std::string interrupted_run() {
    new_process({2});
    const RunRecord started = orchestrator_->start(request());
    auto stop_in_second_seat = [](Orchestrator& orchestrator, std::shared_ptr<Calls> calls) -> boost::asio::awaitable<void> {
      co_await wait_for([calls] { return calls->seats.size() >= 2; });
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
  providers::ProviderMap providers_;
  bool credentials_present_ = true;
  boost::asio::io_context io_;
  std::unique_ptr<Orchestrator> orchestrator_;
  std::shared_ptr<Calls> calls_;
};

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
  insert_unreadable_run(*store_, "damaged", R"({"id":"damaged","status":"running"})");
  insert_unreadable_run(*store_, "garbled", "{not json");

  new_process();
  EXPECT_EQ(orchestrator_->recover_incomplete_runs(), std::vector<std::string>{id});
  settle();
  const RunRecord run = *runs_.get_run(id);
  EXPECT_EQ(run.status, RunStatus::awaiting_final_input);
  EXPECT_EQ(run.discussion_turns.size(), 4u);
  // The interrupted seat is asked again; the seat that had spoken is not.
  EXPECT_EQ(calls_->seats, (std::vector<std::string>{"challenger", "builder", "observer"}));
  EXPECT_THROW(runs_.get_run("damaged"), store::CorruptRecordError);
}

TEST_F(RunControlTest, RecoveryThatCannotResumeFailsTheRunWithoutAModelCall) {
  struct Case {
    const char* name;
    std::function<std::string(RunControlTest&)> prepare;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"credential now missing",
       [](RunControlTest& t) {
         t.providers_.at("mock").requires_api_key = true;
         const std::string id = t.interrupted_run();
         t.credentials_present_ = false;
         return id;
       },
       "本地演示 的凭据缺失，未回退到 Mock。请补充 API Key 后重试。"},
      {"no checkpoint",
       [](RunControlTest& t) {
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
    providers_ = providers::builtin_providers();
    credentials_present_ = true;
    const std::string id = c.prepare(*this);

    new_process();
    EXPECT_TRUE(orchestrator_->recover_incomplete_runs().empty());
    settle();
    EXPECT_TRUE(calls_->seats.empty());
    const RunRecord run = *runs_.get_run(id);
    EXPECT_EQ(run.status, RunStatus::failed);
    EXPECT_TRUE(run.recoverable);
    EXPECT_EQ(run.error, c.error);
    const RunEvent last = runs_.list_events(id).back();
    EXPECT_EQ(last.type, "run_failed");
    EXPECT_EQ(last.stage, "recovery");
    EXPECT_EQ(last.message, "启动恢复未执行模型调用");
    EXPECT_EQ((*last.data)["error"], c.error);
    runs_.delete_run(id);
  }
}

TEST_F(RunControlTest, RecoveryLeavesHighRiskRunsAlone) {
  const std::string id = interrupted_run();
  store_->db()
      .prepare(
          "INSERT INTO high_risk_runs (run_id, status, version, assessment_json, facts_json, requested_by, "
          "created_at, updated_at) VALUES (?, 'discussion', 1, '{}', '[]', 'actor', 't', 't')")
      .bind(1, id)
      .execute();
  const std::size_t events_before = runs_.list_events(id).size();

  new_process();
  EXPECT_TRUE(orchestrator_->recover_incomplete_runs().empty());
  settle();
  EXPECT_TRUE(calls_->seats.empty());
  EXPECT_EQ(runs_.get_run(id)->status, RunStatus::running);
  EXPECT_EQ(runs_.list_events(id).size(), events_before);
  EXPECT_EQ(orchestrator_->task_of(id), nullptr);
}

// --- unreadable stored runs ---------------------------------------------------

TEST_F(RunControlTest, AnUnreadableRunGivesAClearErrorAndCanBeDeleted) {
  insert_unreadable_run(*store_, "damaged", R"({"id":"damaged","question":"q"})");
  try {
    run_to_end(orchestrator_->cancel("damaged"));
    ADD_FAILURE() << "a damaged run cannot be steered";
  } catch (const StoredRecordError& error) {
    EXPECT_NE(std::string(error.what()).find("运行记录 damaged"), std::string::npos) << error.what();
  }
  EXPECT_TRUE(run_to_end(orchestrator_->delete_run("damaged")));
  EXPECT_FALSE(runs_.get_run("damaged").has_value());
  EXPECT_FALSE(run_to_end(orchestrator_->delete_run("damaged")));
}
