#pragma once

// A small state-graph runner: named steps, a router after each step, and a
// checkpoint of the state after every step so a thread can continue from
// where it stopped, also after a restart of the process.

#include "store/sqlite.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin::store {
class DurableLog;
}

namespace veltrin::engine {

inline constexpr std::string_view WORKFLOW_END = "__end__";

// The checkpoint database: table `checkpoints`, one row per finished step
// keyed by `thread_id`, naming the step to run next and the state it starts
// from. Table `writes` (pending writes, also by `thread_id`) is kept for the
// file's layout; a step's checkpoint already says which step is under way, so
// nothing is written there, and a thread's next checkpoint clears rows an
// older build left.
class CheckpointStore {
 public:
  struct Checkpoint {
    std::int64_t id = 0;
    std::string next_step;
    nlohmann::json state;
  };

  // With a durable log, the log's thread runs this file's checkpoints instead
  // of a commit on the loop.
  explicit CheckpointStore(const std::filesystem::path& path, store::DurableLog* log = nullptr);
  CheckpointStore(const CheckpointStore&) = delete;
  CheckpointStore& operator=(const CheckpointStore&) = delete;
  ~CheckpointStore();

  std::optional<Checkpoint> latest(std::string_view thread_id);
  void put(std::string_view thread_id, std::string_view next_step, const nlohmann::json& state);
  std::int64_t count(std::string_view thread_id);

  // Between `begin` and `commit` every row above goes into one commit. The
  // connection serves every run: nothing may wait in between.
  void begin();
  void commit();
  // Leaves the open commit to the next `settle` (or `commit`): the step about
  // to run saves its run before it first waits, and the checkpoint of the
  // step before it then follows that save instead of preceding it.
  void commit_at_settle();
  // Commits what `commit_at_settle` left open; nothing otherwise.
  void settle();
  // Runs before every commit of this store: whatever must reach the file
  // first (the saves of the steps the rows record) is written there.
  void set_before_commit(std::function<void()> hook) { before_commit_ = std::move(hook); }

 private:
  template <class Write>
  void in_one_commit(Write&& write);

  sqlite::Database db_;
  store::DurableLog* log_ = nullptr;
  std::optional<sqlite::Transaction> open_;
  bool settle_pending_ = false;
  bool committing_ = false;
  std::function<void()> before_commit_;
};

class StateGraph {
 public:
  using Step = std::function<boost::asio::awaitable<void>(nlohmann::json& state)>;
  // A step that never waits: its rows share the commit of the rows before it.
  using InstantStep = std::function<void(nlohmann::json& state)>;
  // Names the step after this one, or WORKFLOW_END.
  using Router = std::function<std::string(const nlohmann::json& state)>;

  void add_step(std::string name, Step step, Router next);
  void add_instant_step(std::string name, InstantStep step, Router next);
  void set_entry(std::string name) { entry_ = std::move(name); }
  // Lets every waiting step settle the checkpoint store itself, after its
  // first save and before it first waits: the rows written before the step
  // then reach the file after that save, never before it. The rows that end
  // the thread are likewise left to the caller's next save, which must come
  // before the caller first waits. Without this they are committed before
  // the step runs, and at the end before `run` returns.
  void let_steps_settle() { steps_settle_ = true; }

  // Runs the thread to its end. With `resume` and a checkpoint of the thread,
  // the step that was under way when the last run stopped runs again with the
  // state saved before it; otherwise the graph starts at its entry with
  // `initial_state`. Answers the final state.
  boost::asio::awaitable<nlohmann::json> run(CheckpointStore& checkpoints, std::string thread_id,
                                             nlohmann::json initial_state, bool resume) const;

 private:
  struct Node {
    Step step;
    InstantStep instant;  // set instead of `step` for a step that never waits
    Router next;
  };
  std::map<std::string, Node, std::less<>> nodes_;
  std::string entry_;
  bool steps_settle_ = false;
};

}  // namespace veltrin::engine
