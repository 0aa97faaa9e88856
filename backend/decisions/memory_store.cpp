/*
 * Keeps memory proposals, the memories approved from them and a log of actions in SQLite, and
 * works out the current state from the log instead of updating rows. An approval writes the memory
 * and its first action in one transaction; disabling, enabling or deleting then only appends
 * another action. Reads pair a stored payload with its newest action and a clock reading, which
 * together decide whether the memory is active. The text listing holds on to parsed rows between
 * calls and reads on from the last rowid and sequence seen. Run snapshots are written and removed
 * only inside a transaction the caller has already opened.
 */
#include "decisions/memory_store.hpp"

#include "common/compact_json.hpp"
#include "common/json_record_reader.hpp"
#include "common/utf8.hpp"
#include "decisions/stored_row.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <functional>
#include <unordered_map>

namespace veltrin::decisions {

namespace {

// A cached statement, rewound when the reading is done.
class Rewound {
 public:
  // Holds a reference to the connection's cached statement, so two live Rewound objects with the
  // same SQL would share one cursor and its bindings.
  Rewound(sqlite::Database& db, std::string_view sql) : statement_(db.cached(sql)) {}
  Rewound(const Rewound&) = delete;
  Rewound& operator=(const Rewound&) = delete;
  // Runs on early returns and exceptions too. SQLite refuses new bindings on a statement that has
  // been stepped but not reset, and an unfinished select keeps its read lock.
  ~Rewound() { statement_.reset(); }
  sqlite::Statement* operator->() { return &statement_; }
  sqlite::Statement& operator*() { return statement_; }

 private:
  sqlite::Statement& statement_;
};

// Fixes the error type, so a payload that does not read back is reported as a MemoryInconsistency,
// not as a refusal meant for the user.
template <class Record>
Record parse_row(std::string_view what, std::string_view id, std::string_view payload) {
  return parse_stored_row<Record, MemoryInconsistency>(what, id, payload);
}

// One row of the action log, copied out of the statement so that it outlives the next step or
// reset. memory_id is empty for a rejection, which creates no memory.
struct LatestAction {
  MemoryActionType action = MemoryActionType::approved;
  std::optional<std::string> memory_id;
  Timestamp at{};
};

// The int arguments are zero-based column positions, because the callers select these columns at
// different offsets. An unknown action or an unreadable time throws instead of falling back to the
// defaults.
LatestAction action_from_columns(sqlite::Statement& row, int action, int memory_id, int created_at) {
  LatestAction latest;
  const auto type = parse_enum<MemoryActionType>(row.column_text_view(action));
  const auto at = parse_iso(row.column_text_view(created_at));
  if (!type || !at) throw MemoryInconsistency("记忆操作记录无法读取：" + row.column_text(action));
  latest.action = *type;
  latest.memory_id = row.column_optional_text(memory_id);
  latest.at = *at;
  return latest;
}

// An unknown id gives nullopt; a row that exists but does not parse throws. Callers rely on this
// to tell a wrong id from damaged data.
std::optional<MemoryProposal> find_proposal(sqlite::Database& db, std::string_view proposal_id) {
  Rewound select(db, "SELECT payload_json FROM memory_proposals WHERE id = ?");
  select->bind(1, proposal_id);
  if (!select->step()) return std::nullopt;
  return parse_row<MemoryProposal>("记忆候选", proposal_id, select->column_text_view(0));
}

// The proposal's latest decision: its newest "approved" or "rejected" action.
std::optional<LatestAction> latest_decision(sqlite::Database& db, std::string_view proposal_id) {
  // The filter on action matters because set_memory_action logs the proposal id as well. With
  // approved at sequence 1 and disabled at sequence 2, the decision is still row 1, while
  // latest_memory_action answers row 2.
  Rewound select(db,
                 "SELECT action, memory_id, created_at FROM memory_actions WHERE proposal_id = ? "
                 "AND action IN ('approved', 'rejected') ORDER BY sequence DESC LIMIT 1");
  select->bind(1, proposal_id);
  if (!select->step()) return std::nullopt;
  return action_from_columns(*select, 0, 1, 2);
}

// Takes any kind of action, so this gives the memory's present state and not the decision that
// created it. Ordering by sequence settles two actions that carry the same time.
std::optional<LatestAction> latest_memory_action(sqlite::Database& db, std::string_view memory_id) {
  Rewound select(db,
                 "SELECT action, memory_id, created_at FROM memory_actions WHERE memory_id = ? "
                 "ORDER BY sequence DESC LIMIT 1");
  select->bind(1, memory_id);
  if (!select->step()) return std::nullopt;
  return action_from_columns(*select, 0, 1, 2);
}

// Lets maps keyed by text be searched with a view of the column's text.
struct TextHash {
  using is_transparent = void;
  // Hashes through string_view, so a std::string key and a view with the same bytes land in the
  // same bucket, as transparent lookup requires.
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// One read snapshot for a read of many rows, instead of a lock taken and
// released by every statement; nothing inside the caller's own transaction.
class ReadSnapshot {
 public:
  // SQLite does not nest BEGIN, so a transaction is opened only when none is running. Otherwise
  // the reads join the caller's transaction and its end is left to the caller.
  explicit ReadSnapshot(sqlite::Database& db) : db_(db), own_(!db.in_transaction()) {
    if (own_) db_.cached("BEGIN").execute();
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  // True when this object opened the transaction; current_listing uses it to tell its own snapshot
  // from a caller's uncommitted work.
  bool own() const { return own_; }
  ~ReadSnapshot() {
    // SQLite can roll a transaction back by itself after some errors, and a COMMIT would then
    // fail, so the state is asked again here.
    if (own_ && db_.in_transaction()) {
      // An exception leaving a destructor ends the process, so a failed COMMIT is swallowed.
      try {
        db_.cached("COMMIT").execute();
      } catch (...) {
        // A read-only snapshot has nothing to keep.
      }
    }
  }

 private:
  sqlite::Database& db_;
  bool own_;
};

// Looks in all workspaces and returns deleted memories too, since deletion is only an action in
// the log. Callers that care must check both.
std::optional<ApprovedMemory> find_memory(sqlite::Database& db, std::string_view memory_id) {
  Rewound select(db, "SELECT payload_json FROM project_memories WHERE id = ?");
  select->bind(1, memory_id);
  if (!select->step()) return std::nullopt;
  return parse_row<ApprovedMemory>("记忆", memory_id, select->column_text_view(0));
}

// What a memory's newest action makes of it now.
struct MemoryState {
  bool active = false;
  bool deleted = false;
  MemoryActionType last_action = MemoryActionType::approved;
  Timestamp last_action_at{};
};

// Derives the state from the newest action and the clock. A memory without an action throws,
// because approval writes both in one transaction.
MemoryState state_of(const ApprovedMemory& memory, const std::optional<LatestAction>& latest, Timestamp now) {
  if (!latest) throw MemoryInconsistency("记忆 " + memory.id + " 没有任何操作记录");
  MemoryState state;
  state.last_action = latest->action;
  state.last_action_at = latest->at;
  state.deleted = latest->action == MemoryActionType::deleted;
  // The end is exclusive: with valid_until at 12:00:00 the memory still counts at 11:59:59 and is
  // expired at 12:00:00. Without valid_until it does not expire.
  const bool expired = memory.valid_until && *memory.valid_until <= now;
  // The same rule is written out again in list_memories_text; change both together or the two
  // listings will disagree.
  state.active = !state.deleted && !expired &&
                 (latest->action == MemoryActionType::approved || latest->action == MemoryActionType::enabled);
  return state;
}

// Built whole: a default record would draw a fresh id for nothing.
MemoryView view_of(ApprovedMemory memory, const MemoryState& state) {
  return MemoryView{std::move(memory), state.active, state.deleted, state.last_action, state.last_action_at};
}

MemoryView view_of(ApprovedMemory memory, const std::optional<LatestAction>& latest, Timestamp now) {
  // Computed in its own statement, before the move: as arguments of one call, the memory could be
  // emptied before state_of reads it.
  const MemoryState state = state_of(memory, latest, now);
  return view_of(std::move(memory), state);
}

// Without a decision the view keeps its default status, and memory_id and reviewed_at are not set.
MemoryProposalView proposal_view(MemoryProposal proposal, const std::optional<LatestAction>& decision) {
  MemoryProposalView view;
  if (decision) {
    // Everything other than approved counts as rejected, which holds because latest_decision
    // selects only those two actions.
    view.status = decision->action == MemoryActionType::approved ? ProposalStatus::approved : ProposalStatus::rejected;
    view.memory_id = decision->memory_id;
    view.reviewed_at = decision->at;
  }
  view.proposal = std::move(proposal);
  return view;
}

// Stores the action both as columns, which the queries here read, and as a JSON payload. The
// sequence is left to the table. Callers run this inside their transaction, next to the checks
// that justify the action.
void insert_action(sqlite::Database& db, const MemoryAction& action) {
  Rewound insert(db,
                 "INSERT INTO memory_actions (id, workspace_id, proposal_id, memory_id, action, payload_json, "
                 "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
  insert->bind_all(action.id, action.workspace_id, action.proposal_id, action.memory_id,
                   std::string(enum_text(action.action)), compact_json(to_json(action)), format_iso(action.created_at));
  insert->execute();
}

// Reads all rows before returning, so callers can run other statements for each proposal with no
// cursor open. Equal creation times are ordered by id, which keeps the order stable.
std::vector<MemoryProposal> stored_proposals(sqlite::Database& db, std::string_view run_id) {
  auto select = db.prepare(
      "SELECT id, payload_json FROM memory_proposals WHERE source_run_id = ? ORDER BY created_at, id");
  select.bind(1, run_id);
  std::vector<MemoryProposal> proposals;
  while (select.step()) {
    proposals.push_back(parse_row<MemoryProposal>("记忆候选", select.column_text_view(0), select.column_text_view(1)));
  }
  return proposals;
}

}  // namespace

std::vector<MemoryProposal> MemoryStore::create_memory_proposals(const std::vector<MemoryProposal>& proposals) {
  // Must come before front(), which is undefined on an empty vector. An empty call also leaves a
  // later call free to store the run's first proposals.
  if (proposals.empty()) return {};
  const std::string& run_id = proposals.front().source_run_id;
  // The whole batch is checked before the transaction starts, so one bad proposal stores nothing
  // and the write lock is not held during validation.
  for (const MemoryProposal& proposal : proposals) {
    if (proposal.source_run_id != run_id) throw MemoryStoreError("memory proposals must share one source Run");
    validate_by_reading(proposal);
  }
  auto& db = store_.db();
  // Covers the look for stored proposals and the inserts together; otherwise two callers could
  // both find none and both store a set.
  sqlite::Transaction transaction(db);
  std::vector<MemoryProposal> stored = stored_proposals(db, run_id);
  // Comes before the run is looked up, so proposals already stored are answered without needing
  // the run's row.
  if (!stored.empty()) {
    transaction.commit();
    return stored;
  }
  {
    // The inner block resets this select before the inserts begin.
    Rewound run(db, "SELECT 1 FROM runs WHERE id = ?");
    run->bind(1, run_id);
    if (!run->step()) throw MemoryStoreError("source Run does not exist");
  }
  for (const MemoryProposal& proposal : proposals) {
    // Made anew in each round so that the cached statement is reset between rows; it is looked up,
    // not prepared again.
    Rewound insert(db,
                   "INSERT INTO memory_proposals (id, workspace_id, source_run_id, payload_json, created_at) "
                   "VALUES (?, ?, ?, ?, ?)");
    insert->bind_all(proposal.id, proposal.workspace_id, proposal.source_run_id, compact_json(to_json(proposal)),
                     format_iso(proposal.created_at));
    insert->execute();
  }
  transaction.commit();
  return proposals;
}

std::vector<MemoryProposalView> MemoryStore::list_memory_proposals(std::string_view source_run_id) {
  auto& db = store_.db();
  std::vector<MemoryProposalView> views;
  for (MemoryProposal& proposal : stored_proposals(db, source_run_id)) {
    // Looked up before the proposal is moved into its view, because the lookup needs proposal.id.
    const std::optional<LatestAction> decision = latest_decision(db, proposal.id);
    views.push_back(proposal_view(std::move(proposal), decision));
  }
  return views;
}

// Turns a proposal into a memory plus an approved action. Repeating the call answers the existing
// memory and ignores the new decision's content; a rejected proposal is refused.
MemoryView MemoryStore::approve_memory_proposal(std::string_view proposal_id, const MemoryProposalDecision& decision) {
  auto& db = store_.db();
  sqlite::Transaction transaction(db);
  const std::optional<MemoryProposal> proposal = find_proposal(db, proposal_id);
  if (!proposal) throw MemoryStoreError("记忆候选不存在");
  if (const std::optional<LatestAction> latest = latest_decision(db, proposal_id)) {
    if (latest->action == MemoryActionType::rejected) throw MemoryStoreError("已拒绝的候选不能再次批准");
    // Approved before: the same memory, unchanged.
    std::optional<ApprovedMemory> memory = latest->memory_id ? find_memory(db, *latest->memory_id) : std::nullopt;
    // An approval that names no memory, or one that cannot be found, is damaged data, hence the
    // different exception type.
    if (!memory) throw MemoryInconsistency("记忆候选 " + proposal->id + " 已批准，但对应的记忆不存在");
    // Uses the memory's newest action rather than the approval: a memory disabled since then must
    // come back as disabled, not active.
    MemoryView view = view_of(std::move(*memory), latest_memory_action(db, *latest->memory_id), now_());
    transaction.commit();
    return view;
  }

  // One clock reading serves valid_from, created_at, the action and the returned view, so these
  // times agree exactly.
  const Timestamp now = now_();
  // The id is not assigned below because a default record draws its own; the action and the insert
  // then refer to memory.id.
  ApprovedMemory memory;
  memory.workspace_id = proposal->workspace_id;
  memory.source_run_id = proposal->source_run_id;
  memory.proposal_id = proposal->id;
  memory.type = proposal->type;
  // Content edited by the reviewer wins over the proposal's. Only the memory gets the trimmed
  // text; the stored proposal keeps its wording.
  memory.content = std::string(trim_unicode(decision.content.value_or(proposal->content)));
  memory.valid_from = now;
  memory.created_at = now;
  validate_by_reading(memory);
  MemoryAction action;
  action.workspace_id = memory.workspace_id;
  action.action = MemoryActionType::approved;
  action.proposal_id = memory.proposal_id;
  action.memory_id = memory.id;
  action.created_at = now;
  {
    Rewound insert(db,
                   "INSERT INTO project_memories (id, workspace_id, source_run_id, proposal_id, payload_json, "
                   "created_at) VALUES (?, ?, ?, ?, ?, ?)");
    insert->bind_all(memory.id, memory.workspace_id, memory.source_run_id, memory.proposal_id,
                     compact_json(to_json(memory)), format_iso(memory.created_at));
    insert->execute();
  }
  // Has to share the transaction with the insert above: a memory stored without an action makes
  // the listings throw.
  insert_action(db, action);
  transaction.commit();
  return view_of(std::move(memory), LatestAction{action.action, action.memory_id, action.created_at}, now);
}

MemoryProposalView MemoryStore::reject_memory_proposal(std::string_view proposal_id) {
  auto& db = store_.db();
  sqlite::Transaction transaction(db);
  std::optional<MemoryProposal> proposal = find_proposal(db, proposal_id);
  if (!proposal) throw MemoryStoreError("记忆候选不存在");
  std::optional<LatestAction> latest = latest_decision(db, proposal_id);
  // An approved proposal already has a memory, so a rejection would contradict it; the message
  // points to disabling that memory instead.
  if (latest && latest->action == MemoryActionType::approved) {
    throw MemoryStoreError("已批准的候选不能改为拒绝，可停用对应记忆");
  }
  // Only an undecided proposal gets a new action. An earlier rejection is reused, so reviewed_at
  // stays the time of the first one.
  if (!latest) {
    MemoryAction action;
    action.workspace_id = proposal->workspace_id;
    action.action = MemoryActionType::rejected;
    action.proposal_id = proposal->id;
    action.created_at = now_();
    insert_action(db, action);
    latest = LatestAction{action.action, std::nullopt, action.created_at};
  }
  transaction.commit();
  return proposal_view(std::move(*proposal), latest);
}

std::vector<MemoryView> MemoryStore::list_memories() {
  auto& db = store_.db();
  // Declared before the statements so that it is destroyed after them. Both queries then see the
  // same data, and no action can appear for a memory missing from the other read.
  const ReadSnapshot snapshot(db);
  // Every memory's newest action from one pass over the log, oldest first so
  // the last one read stays (a join on each memory's newest sequence made
  // SQLite compare every action with every memory).
  std::unordered_map<std::string, LatestAction, TextHash, std::equal_to<>> latest;
  auto actions = db.prepare(
      "SELECT action, memory_id, created_at FROM memory_actions WHERE memory_id IS NOT NULL ORDER BY sequence");
  while (actions.step()) {
    LatestAction action = action_from_columns(actions, 0, 1, 2);
    // Copied out first, because the next line moves the action that owns this string. The query
    // leaves out null ids, so the optional is set.
    std::string memory_id = *action.memory_id;
    latest.insert_or_assign(std::move(memory_id), std::move(action));
  }
  auto select = db.prepare(
      "SELECT id, payload_json FROM project_memories WHERE workspace_id = ? ORDER BY created_at DESC, rowid DESC");
  select.bind(1, MEMORY_WORKSPACE);
  const Timestamp now = now_();
  std::vector<MemoryView> views;
  while (select.step()) {
    // The view points into the current row and is valid only until the next step; it is used
    // within this round.
    const std::string_view id = select.column_text_view(0);
    std::optional<LatestAction> action;
    // A memory with no entry passes on an empty optional, which view_of turns into a
    // MemoryInconsistency.
    if (const auto found = latest.find(id); found != latest.end()) action = found->second;
    views.push_back(view_of(parse_row<ApprovedMemory>("记忆", id, select.column_text_view(1)), action, now));
  }
  return views;
}

// What the listing keeps of one memory: its text as an answer writes it and
// what its newest action says. Memories never change once stored, so each is
// read once; only new memories and new actions are read afterwards.
struct MemoryStore::Listed {
  std::int64_t rowid = 0;
  std::string id;
  Timestamp created_at{};
  std::optional<Timestamp> valid_until;
  std::string text;
  // Empty until read_listing meets an action for this memory; list_memories_text throws if it
  // still is.
  std::optional<MemoryActionType> last_action;
  std::string last_action_at;  // as an answer writes it
};

// The cached listing with the marks that say how far each table has been read. Resuming is sound
// only while the marks and the rows belong to the same data_version.
struct MemoryStore::Listing {
  std::int64_t data_version = -1;
  // Highest rowid read so far: after rows 1 to 3 it is 3, and the next read asks for rowid > 3.
  std::int64_t memory_rowid = 0;
  std::int64_t action_sequence = 0;
  // Newest first: created_at, then rowid, both descending.
  struct Newer {
    bool operator()(const std::pair<Timestamp, std::int64_t>& a, const std::pair<Timestamp, std::int64_t>& b) const {
      return a > b;
    }
  };
  // by_id points at the values in this map. std::map never relocates its nodes, so those pointers
  // survive later inserts; a vector would break them.
  std::map<std::pair<Timestamp, std::int64_t>, Listed, Newer> rows;
  std::unordered_map<std::string, Listed*, TextHash, std::equal_to<>> by_id;
  // Total bytes of the row texts, used to size the answer's buffer.
  std::size_t text_size = 0;
};

MemoryStore::MemoryStore(store::Store& store, std::function<Timestamp()> now)
    : store_(store), now_(std::move(now)) {}
// Defined here and not in the header because unique_ptr needs the complete Listing to destroy it.
MemoryStore::~MemoryStore() = default;
MemoryStore::MemoryStore(MemoryStore&&) noexcept = default;

// Adds what was stored since the listing's marks. Memories are read before actions because an
// action whose memory is unknown is skipped for good once the mark passes it. Both reads need one
// snapshot for the same reason, which current_listing provides.
void MemoryStore::read_listing(Listing& listing) {
  auto& db = store_.db();
  auto memories = db.prepare(
      "SELECT rowid, id, payload_json FROM project_memories WHERE rowid > ? AND workspace_id = ? ORDER BY rowid");
  memories.bind_all(listing.memory_rowid, MEMORY_WORKSPACE);
  while (memories.step()) {
    Listed row;
    row.rowid = memories.column_int64(0);
    row.id = memories.column_text(1);
    const std::string_view payload = memories.column_text_view(2);
    const ApprovedMemory memory = parse_row<ApprovedMemory>("记忆", row.id, payload);
    row.created_at = memory.created_at;
    row.valid_until = memory.valid_until;
    // Written again from the record: a row stored in another spelling is
    // answered in the one the views use.
    row.text = compact_json(to_json(memory));
    listing.memory_rowid = std::max(listing.memory_rowid, row.rowid);
    // Counted before the row is moved into the map, which may leave its text empty.
    listing.text_size += row.text.size();
    const auto placed = listing.rows.emplace(std::pair{row.created_at, row.rowid}, std::move(row));
    listing.by_id.emplace(placed.first->second.id, &placed.first->second);
  }
  auto actions = db.prepare(
      "SELECT sequence, action, memory_id, created_at FROM memory_actions WHERE sequence > ? ORDER BY sequence");
  actions.bind(1, listing.action_sequence);
  while (actions.step()) {
    // The mark also moves past rows skipped below. With 1 approved, 2 a rejection without a memory
    // and 3 disabled, the memory ends as disabled and the next read starts after 3.
    listing.action_sequence = actions.column_int64(0);
    if (actions.column_is_null(2)) continue;
    const auto found = listing.by_id.find(actions.column_text_view(2));
    if (found == listing.by_id.end()) continue;  // a memory of another workspace
    const LatestAction action = action_from_columns(actions, 1, 2, 3);
    // Actions arrive in ascending sequence, so overwriting leaves the newest.
    found->second->last_action = action.action;
    found->second->last_action_at = format_iso(action.at);
  }
}

// The reference points into scratch or listing_, so it is good only while scratch lives and until
// the next listing call.
const MemoryStore::Listing& MemoryStore::current_listing(std::unique_ptr<Listing>& scratch) {
  auto& db = store_.db();
  const ReadSnapshot snapshot(db);
  // Inside an open transaction the rows read may still be rolled back: such
  // a listing is read whole and kept nowhere.
  if (db.in_transaction() && !snapshot.own()) {
    scratch = std::make_unique<Listing>();
    read_listing(*scratch);
    return *scratch;
  }
  // SQLite changes this value when another connection commits, not for commits on this one; new
  // rows from this connection are found through the marks. Reading it inside the snapshot ties it
  // to the rows read next.
  auto version = db.prepare("PRAGMA data_version");
  version.step();
  const std::int64_t data_version = version.column_int64(0);
  // Another connection's commit may have changed anything: start again.
  if (!listing_ || listing_->data_version != data_version) {
    listing_ = std::make_unique<Listing>();
    listing_->data_version = data_version;
  }
  read_listing(*listing_);
  return *listing_;
}

std::string MemoryStore::list_memories_text() {
  std::unique_ptr<Listing> scratch;
  const Listing& listing = current_listing(scratch);
  const Timestamp now = now_();
  // Written as `compact_json` writes the views (keys in order), with each
  // memory's text as its record writes it.
  std::string text;
  // An estimate to avoid regrowth, with 128 bytes per row for the fields around the memory. Two
  // texts of 300 bytes reserve 600 + 256 + 2 = 858; a longer result simply grows.
  text.reserve(listing.text_size + listing.rows.size() * 128 + 2);
  text += '[';
  for (const auto& [key, row] : listing.rows) {
    if (!row.last_action) throw MemoryInconsistency("记忆 " + row.id + " 没有任何操作记录");
    const bool deleted = *row.last_action == MemoryActionType::deleted;
    // Worked out on each call and not cached, since a memory can expire without any new row.
    const bool expired = row.valid_until && *row.valid_until <= now;
    const bool active = !deleted && !expired &&
                        (*row.last_action == MemoryActionType::approved || *row.last_action == MemoryActionType::enabled);
    // A size of 1 means only the opening bracket is there, so the first row gets no comma. No rows
    // at all give "[]".
    if (text.size() > 1) text += ',';
    text += R"({"active":)";
    text += active ? "true" : "false";
    text += R"(,"deleted":)";
    text += deleted ? "true" : "false";
    text += R"(,"last_action":")";
    // Appended without JSON escaping, as is the time below, so the enum texts must stay free of
    // quotes and backslashes.
    text += enum_text(*row.last_action);
    text += R"(","last_action_at":")";
    text += row.last_action_at;
    text += R"(","memory":)";
    text += row.text;
    text += '}';
  }
  text += ']';
  return text;
}

std::optional<MemoryView> MemoryStore::get_memory(std::string_view memory_id) {
  auto& db = store_.db();
  std::optional<ApprovedMemory> memory = find_memory(db, memory_id);
  if (!memory) return std::nullopt;
  // Passes the caller's memory_id, not memory->id, so it does not matter which argument is
  // evaluated first while the memory is moved.
  return view_of(std::move(*memory), latest_memory_action(db, memory_id), now_());
}

MemoryView MemoryStore::set_memory_action(std::string_view memory_id, MemoryActionType action) {
  // Approved and rejected are decisions on a proposal and are logged only by the two review
  // methods.
  if (action != MemoryActionType::disabled && action != MemoryActionType::enabled &&
      action != MemoryActionType::deleted) {
    throw MemoryStoreError("不支持的记忆操作");
  }
  auto& db = store_.db();
  const Timestamp now = now_();
  sqlite::Transaction transaction(db);
  std::optional<ApprovedMemory> memory = find_memory(db, memory_id);
  if (!memory) throw MemoryStoreError("记忆不存在");
  std::optional<LatestAction> latest = latest_memory_action(db, memory_id);
  if (!latest) throw MemoryInconsistency("记忆 " + memory->id + " 没有任何操作记录");
  // Deletion is final: only a repeated delete gets past this check, and it changes nothing.
  if (latest->action == MemoryActionType::deleted && action != MemoryActionType::deleted) {
    throw MemoryStoreError("已删除的记忆不能重新启用");
  }
  // Compares actions, not states: enabling a freshly approved memory still logs "enabled", while
  // disabling a disabled one adds no row and keeps the old time.
  if (latest->action != action) {
    MemoryAction record;
    record.workspace_id = memory->workspace_id;
    record.action = action;
    record.proposal_id = memory->proposal_id;
    record.memory_id = memory->id;
    record.created_at = now;
    insert_action(db, record);
    latest = LatestAction{record.action, record.memory_id, record.created_at};
  }
  transaction.commit();
  return view_of(std::move(*memory), latest, now);
}

MemoryPreview MemoryStore::preview_memories(const std::vector<std::string>& selected_memory_ids) {
  auto& db = store_.db();
  const ReadSnapshot snapshot(db);
  MemoryPreview preview;
  preview.selected_memory_ids = selected_memory_ids;
  // One clock reading for the whole selection, so two memories with the same end are judged alike.
  const Timestamp now = now_();
  for (const std::string& id : selected_memory_ids) {
    std::optional<ApprovedMemory> memory = find_memory(db, id);
    // find_memory does not look at the workspace, so a memory from another one is excluded here
    // just like an unknown id.
    if (!memory || memory->workspace_id != MEMORY_WORKSPACE) {
      preview.excluded_memory_ids.push_back(id);
      continue;
    }
    const MemoryView view = view_of(std::move(*memory), latest_memory_action(db, id), now);
    if (!view.active) {
      preview.excluded_memory_ids.push_back(id);
      continue;
    }
    RunMemorySnapshotItem item;
    item.memory_id = view.memory.id;
    item.source_run_id = view.memory.source_run_id;
    item.type = view.memory.type;
    item.content = view.memory.content;
    item.verification_status = std::string(enum_text(view.memory.verification_status));
    preview.included.push_back(std::move(item));
  }
  // Rendered after the loop from the included items only, so the text matches what a snapshot of
  // them would hold.
  preview.rendered_context = render_memory_context(preview.included);
  return preview;
}

void MemoryStore::insert_run_memory_snapshot(std::string_view run_id, const std::vector<RunMemorySnapshotItem>& items,
                                             Timestamp run_created_at) {
  auto& db = store_.db();
  // A logic_error, since calling this outside a transaction is a programming mistake and not a
  // refusal for the user.
  if (!db.in_transaction()) throw std::logic_error("a run's memory snapshot is written only with its run");
  Rewound insert(db, "INSERT INTO run_memory_snapshots (run_id, payload_json, created_at) VALUES (?, ?, ?)");
  // An empty selection still writes a row. The time is the run's own, not a new clock reading.
  insert->bind_all(run_id, compact_json(list_json(items)), format_iso(run_created_at));
  insert->execute();
}

std::vector<RunMemorySnapshotItem> MemoryStore::get_run_memory_snapshot(std::string_view run_id) {
  Rewound select(store_.db(), "SELECT payload_json FROM run_memory_snapshots WHERE run_id = ?");
  select->bind(1, run_id);
  if (!select->step()) return {};
  // With exceptions switched off, malformed JSON gives a discarded value, which is not an array,
  // so the check below catches both cases.
  const nlohmann::json value = nlohmann::json::parse(select->column_text_view(0), nullptr, false);
  if (!value.is_array()) throw MemoryInconsistency("Run " + std::string(run_id) + " 的记忆快照无法读取");
  std::vector<RunMemorySnapshotItem> items;
  for (const nlohmann::json& item : value) {
    try {
      items.push_back(read_record<RunMemorySnapshotItem>(item));
    } catch (const ValidationError& error) {
      // Turns a field error into a MemoryInconsistency that names the run: the text came from the
      // database, not from user input.
      throw MemoryInconsistency("Run " + std::string(run_id) + " 的记忆快照无法读取：" + error.what());
    }
  }
  return items;
}

void MemoryStore::delete_run_memory_snapshot(std::string_view run_id) {
  auto& db = store_.db();
  // Together with the run's deletion, a rollback brings both back. Deleting a snapshot that does
  // not exist has no effect.
  if (!db.in_transaction()) throw std::logic_error("a run's memory snapshot is deleted only with its run");
  Rewound remove(db, "DELETE FROM run_memory_snapshots WHERE run_id = ?");
  remove->bind(1, run_id);
  remove->execute();
}

}  // namespace veltrin::decisions
