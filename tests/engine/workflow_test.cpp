#include "engine/workflow_runner.hpp"

#include "service/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using namespace veltrin;
using namespace veltrin::engine;
using nlohmann::json;

namespace {

// Parameterised test names carry a "/".
std::string file_safe(std::string name) {
  std::replace(name.begin(), name.end(), '/', '-');
  return name;
}

class WorkflowTest : public ::testing::Test {
 protected:
  WorkflowTest() : path_(std::filesystem::temp_directory_path() / ("veltrin-workflow-" + std::to_string(::getpid()) + "-" +
                                                                   file_safe(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".sqlite3")) {
    std::filesystem::remove(path_);
  }
  ~WorkflowTest() override {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_.string() + suffix);
  }

  // Counts up `next` to `limit`; the step named "count" fails once when
  // `fail_at` is reached, as an interrupted process would.
  // With `instant_start` the first step is one that never waits.
  StateGraph counting_graph(std::vector<int>& visits, int fail_at = -1, bool instant_start = false) {
    StateGraph graph;
    if (instant_start) {
      graph.add_instant_step("start", [](json&) {}, [](const json&) { return std::string("count"); });
    } else {
      graph.add_step("start", [](json&) -> boost::asio::awaitable<void> { co_return; },
                     [](const json&) { return std::string("count"); });
    }
    graph.add_step(
        "count",
        [&visits, fail_at](json& state) -> boost::asio::awaitable<void> {
          const int next = state["next"];
          visits.push_back(next);
          if (next == fail_at) throw std::runtime_error("interrupted");
          state["next"] = next + 1;
          co_return;
        },
        [](const json& state) {
          return state["next"].get<int>() < state["limit"].get<int>() ? std::string("count")
                                                                       : std::string(WORKFLOW_END);
        });
    graph.set_entry("start");
    return graph;
  }

  std::filesystem::path path_;
};

}  // namespace

TEST_F(WorkflowTest, CheckpointsAfterEveryStep) {
  CheckpointStore checkpoints(path_);
  std::vector<int> visits;
  const StateGraph graph = counting_graph(visits);
  const json final_state =
      veltrin::testing::run_sync(graph.run(checkpoints, "run-1", json{{"next", 0}, {"limit", 3}}, false));
  EXPECT_EQ(final_state["next"], 3);
  EXPECT_EQ(visits, (std::vector<int>{0, 1, 2}));
  // The input, then one after each of start and three counts.
  EXPECT_EQ(checkpoints.count("run-1"), 5);
  EXPECT_EQ(checkpoints.latest("run-1")->next_step, WORKFLOW_END);
  EXPECT_EQ(checkpoints.count("other"), 0);
}

TEST_F(WorkflowTest, ResumeRepeatsTheInterruptedStepWithItsSavedState) {
  std::vector<int> visits;
  {
    CheckpointStore checkpoints(path_);
    const StateGraph failing = counting_graph(visits, 1);
    EXPECT_THROW(veltrin::testing::run_sync(failing.run(checkpoints, "run-1", json{{"next", 0}, {"limit", 3}}, false)),
                 std::runtime_error);
  }
  // A new connection, as after a restart of the process.
  CheckpointStore reopened(path_);
  EXPECT_EQ(reopened.latest("run-1")->next_step, "count");
  const StateGraph graph = counting_graph(visits);
  const json final_state = veltrin::testing::run_sync(graph.run(reopened, "run-1", json{{"next", 99}, {"limit", 3}}, true));
  EXPECT_EQ(final_state["next"], 3);
  EXPECT_EQ(visits, (std::vector<int>{0, 1, 1, 2}));
}

TEST_F(WorkflowTest, ResumingAFinishedThreadEndsAtOnceAndFreshStartIgnoresCheckpoints) {
  CheckpointStore checkpoints(path_);
  std::vector<int> visits;
  const StateGraph graph = counting_graph(visits);
  veltrin::testing::run_sync(graph.run(checkpoints, "run-1", json{{"next", 0}, {"limit", 2}}, false));
  visits.clear();
  const json resumed = veltrin::testing::run_sync(graph.run(checkpoints, "run-1", json{{"next", 0}, {"limit", 2}}, true));
  EXPECT_TRUE(visits.empty());
  EXPECT_EQ(resumed["next"], 2);

  const json fresh = veltrin::testing::run_sync(graph.run(checkpoints, "run-1", json{{"next", 1}, {"limit", 2}}, false));
  EXPECT_EQ(visits, (std::vector<int>{1}));
  EXPECT_EQ(fresh["next"], 2);
}

namespace {

// Every stored row of one table, without the time stamps, in insertion order.
std::vector<std::string> stored_rows(const std::filesystem::path& path, const char* table) {
  sqlite::Database db(path);
  const std::string columns =
      std::string(table) == "checkpoints" ? "thread_id, checkpoint_id, next_step, state" : "thread_id, checkpoint_id, step, state";
  auto select = db.prepare("SELECT " + columns + " FROM " + table + " ORDER BY rowid");
  std::vector<std::string> rows;
  while (select.step()) {
    rows.push_back(select.column_text(0) + "|" + std::to_string(select.column_int64(1)) + "|" + select.column_text(2) +
                   "|" + select.column_text(3));
  }
  return rows;
}

}  // namespace

// Resuming relies on these rows exactly: one checkpoint per finished step,
// numbered in order, naming the step that follows and the state it starts
// from. Nothing is written to `writes`; pending rows an older build left are
// cleared by the thread's next checkpoint.
// Whether the first step waits or not, the stored rows are the same.
class WorkflowRowsTest : public WorkflowTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(StartStep, WorkflowRowsTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Instant" : "Waiting"); });

TEST_P(WorkflowRowsTest, StoresOneCheckpointPerStepAndThePendingStep) {
  std::vector<int> visits;
  {
    CheckpointStore checkpoints(path_);
    const StateGraph failing = counting_graph(visits, 1, GetParam());
    EXPECT_THROW(veltrin::testing::run_sync(failing.run(checkpoints, "run-1", json{{"limit", 3}, {"next", 0}}, false)),
                 std::runtime_error);
  }
  EXPECT_EQ(stored_rows(path_, "checkpoints"),
            (std::vector<std::string>{R"(run-1|1|start|{"limit":3,"next":0})", R"(run-1|2|count|{"limit":3,"next":0})",
                                      R"(run-1|3|count|{"limit":3,"next":1})"}));
  EXPECT_TRUE(stored_rows(path_, "writes").empty());
  {
    sqlite::Database db(path_);
    db.exec(R"(INSERT INTO writes (thread_id, checkpoint_id, step, state, created_at)
               VALUES ('run-1', 3, 'count', '{"limit":3,"next":1}', '2026-01-01T00:00:00Z'))");
  }

  {
    CheckpointStore reopened(path_);
    const StateGraph graph = counting_graph(visits, -1, GetParam());
    veltrin::testing::run_sync(graph.run(reopened, "run-1", json::object(), true));
  }
  EXPECT_EQ(stored_rows(path_, "checkpoints"),
            (std::vector<std::string>{R"(run-1|1|start|{"limit":3,"next":0})", R"(run-1|2|count|{"limit":3,"next":0})",
                                      R"(run-1|3|count|{"limit":3,"next":1})", R"(run-1|4|count|{"limit":3,"next":2})",
                                      R"(run-1|5|__end__|{"limit":3,"next":3})"}));
  EXPECT_TRUE(stored_rows(path_, "writes").empty());

  // A graph that names a step it does not have stops after the checkpoint
  // that leads to it, with nothing pending.
  StateGraph broken;
  broken.add_step("start", [](json&) -> boost::asio::awaitable<void> { co_return; },
                  [](const json&) { return std::string("missing"); });
  broken.set_entry("start");
  {
    CheckpointStore checkpoints(path_);
    EXPECT_THROW(veltrin::testing::run_sync(broken.run(checkpoints, "run-2", json::object(), false)), std::logic_error);
  }
  EXPECT_EQ(stored_rows(path_, "checkpoints").back(), "run-2|2|missing|{}");
  EXPECT_TRUE(stored_rows(path_, "writes").empty());
}

// A step that never waits and fails keeps the rows written before it, as a
// waiting one does: the checkpoint that led to it.
TEST_F(WorkflowTest, AFailingInstantStepKeepsTheRowsBeforeIt) {
  StateGraph graph;
  graph.add_instant_step("start", [](json& state) { state["started"] = true; },
                         [](const json&) { return std::string("check"); });
  graph.add_instant_step(
      "check", [](json&) { throw std::runtime_error("check failed"); }, [](const json&) { return std::string(WORKFLOW_END); });
  graph.set_entry("start");
  {
    CheckpointStore checkpoints(path_);
    EXPECT_THROW(veltrin::testing::run_sync(graph.run(checkpoints, "run-1", json::object(), false)), std::runtime_error);
    // The connection is usable again: nothing was left open.
    checkpoints.put("run-2", "start", json::object());
  }
  EXPECT_EQ(stored_rows(path_, "checkpoints"),
            (std::vector<std::string>{"run-1|1|start|{}", R"(run-1|2|check|{"started":true})", "run-2|1|start|{}"}));
  EXPECT_TRUE(stored_rows(path_, "writes").empty());
}
