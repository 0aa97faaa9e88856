#include "engine/workflow_runner.hpp"

#include "common/clock.hpp"
#include "common/hashing.hpp"
#include "store/durable_log.hpp"

#include <cstdint>
#include <stdexcept>

namespace veltrin::engine {

namespace {

constexpr const char* CHECKPOINT_SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS checkpoints (
  thread_id TEXT NOT NULL,
  checkpoint_id INTEGER NOT NULL,
  next_step TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (thread_id, checkpoint_id)
);
CREATE TABLE IF NOT EXISTS writes (
  thread_id TEXT NOT NULL,
  checkpoint_id INTEGER NOT NULL,
  step TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_writes_thread ON writes (thread_id, checkpoint_id);
)sql";

}  // namespace

CheckpointStore::CheckpointStore(const std::filesystem::path& path, store::DurableLog* log) : db_(path), log_(log) {
  db_.busy_timeout(std::chrono::milliseconds(5000));
  db_.journal_mode_wal();
  // A checkpoint lost to a power cut only repeats one step; no fsync per step.
  db_.exec("PRAGMA synchronous = NORMAL");
  db_.exec(CHECKPOINT_SCHEMA);
  if (log_ != nullptr) log_->attach_checkpointed(db_, path);
}

CheckpointStore::~CheckpointStore() {
  if (log_ != nullptr) log_->detach(db_);
}

std::optional<CheckpointStore::Checkpoint> CheckpointStore::latest(std::string_view thread_id) {
  auto& select = db_.cached(
      "SELECT checkpoint_id, next_step, state FROM checkpoints WHERE thread_id = ? "
      "ORDER BY checkpoint_id DESC LIMIT 1");
  select.bind(1, thread_id);
  if (!select.step()) return std::nullopt;
  Checkpoint checkpoint{select.column_int64(0), select.column_text(1),
                        nlohmann::json::parse(select.column_text(2))};
  select.reset();
  return checkpoint;
}

namespace {

// The number is read first and inserted as a value: an INSERT that selects
// from its own table makes SQLite copy the selection into a temporary table
// on every call.
void insert_checkpoint(sqlite::Database& db, std::string_view thread_id, std::string_view next_step,
                       const std::string& state_text) {
  auto& newest = db.cached("SELECT COALESCE(MAX(checkpoint_id), 0) FROM checkpoints WHERE thread_id = ?");
  newest.bind(1, thread_id);
  newest.step();
  const std::int64_t checkpoint_id = newest.column_int64(0) + 1;
  newest.reset();
  auto& insert = db.cached(
      "INSERT INTO checkpoints (thread_id, checkpoint_id, next_step, state, created_at) VALUES (?, ?, ?, ?, ?)");
  insert.bind_all(thread_id, checkpoint_id, next_step, state_text, format_iso(utc_now()));
  insert.execute();
  auto& clear = db.cached("DELETE FROM writes WHERE thread_id = ?");
  clear.bind(1, thread_id);
  clear.execute();
}

}  // namespace

template <class Write>
void CheckpointStore::in_one_commit(Write&& write) {
  if (open_) {
    write();
    return;
  }
  sqlite::Transaction transaction(db_);
  write();
  transaction.commit();
}

void CheckpointStore::put(std::string_view thread_id, std::string_view next_step, const nlohmann::json& state) {
  const std::string state_text = compact_json(state);
  in_one_commit([&] { insert_checkpoint(db_, thread_id, next_step, state_text); });
}

void CheckpointStore::begin() {
  if (!open_) open_.emplace(db_);
}

void CheckpointStore::commit() {
  if (!open_ || committing_) return;
  // Closed also when the commit or what must precede it fails (a failed one
  // rolls back).
  struct Close {
    CheckpointStore& store;
    ~Close() {
      store.open_.reset();
      store.settle_pending_ = false;
      store.committing_ = false;
    }
  } close{*this};
  committing_ = true;
  if (before_commit_) before_commit_();
  open_->commit();
}

void CheckpointStore::commit_at_settle() {
  if (open_) settle_pending_ = true;
}

void CheckpointStore::settle() {
  if (settle_pending_) commit();
}

std::int64_t CheckpointStore::count(std::string_view thread_id) {
  auto& select = db_.cached("SELECT COUNT(*) FROM checkpoints WHERE thread_id = ?");
  select.bind(1, thread_id);
  select.step();
  const std::int64_t total = select.column_int64(0);
  select.reset();
  return total;
}

void StateGraph::add_step(std::string name, Step step, Router next) {
  nodes_.insert_or_assign(std::move(name), Node{std::move(step), nullptr, std::move(next)});
}

void StateGraph::add_instant_step(std::string name, InstantStep step, Router next) {
  nodes_.insert_or_assign(std::move(name), Node{nullptr, std::move(step), std::move(next)});
}

boost::asio::awaitable<nlohmann::json> StateGraph::run(CheckpointStore& checkpoints, std::string thread_id,
                                                       nlohmann::json initial_state, bool resume) const {
  std::string step_name;
  nlohmann::json state;
  std::optional<CheckpointStore::Checkpoint> saved;
  if (resume) saved = checkpoints.latest(thread_id);
  // Whether `state` before `step_name` still needs its checkpoint.
  bool unsaved = false;
  if (saved) {
    step_name = saved->next_step;
    state = std::move(saved->state);
  } else {
    step_name = entry_;
    state = std::move(initial_state);
    unsaved = true;
  }
  for (;;) {
    // The rows up to the next step that waits (or the end) are one commit.
    const Node* waiting = nullptr;
    checkpoints.begin();
    try {
      for (;;) {
        if (unsaved) checkpoints.put(thread_id, step_name, state);
        if (step_name == WORKFLOW_END) break;
        const auto node = nodes_.find(step_name);
        if (node == nodes_.end()) throw std::logic_error("workflow has no step named " + step_name);
        if (!node->second.instant) {
          waiting = &node->second;
          break;
        }
        node->second.instant(state);
        step_name = node->second.next(state);
        unsaved = true;
      }
    } catch (...) {
      // What was written before the failure stays, as it did row by row.
      checkpoints.commit();
      throw;
    }
    // A step that settles does so before it first waits; one that returns
    // without waiting leaves these rows to the next commit, and the rows that
    // end the thread go with the caller's next save.
    if (steps_settle_) {
      checkpoints.commit_at_settle();
    } else {
      checkpoints.commit();
    }
    if (waiting == nullptr) break;
    try {
      co_await waiting->step(state);
    } catch (...) {
      checkpoints.commit();
      throw;
    }
    step_name = waiting->next(state);
    unsaved = true;
  }
  co_return state;
}

}  // namespace veltrin::engine
