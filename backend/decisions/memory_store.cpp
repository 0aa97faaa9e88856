#include "decisions/memory_store.hpp"

#include "common/compact_json.hpp"
#include "common/json_record_reader.hpp"
#include "common/utf8.hpp"
#include "decisions/stored_row.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_map>

namespace veltrin::decisions {

namespace {

// A cached statement, rewound when the reading is done.
class Rewound {
 public:
  Rewound(sqlite::Database& db, std::string_view sql) : statement_(db.cached(sql)) {}
  Rewound(const Rewound&) = delete;
  Rewound& operator=(const Rewound&) = delete;
  ~Rewound() { statement_.reset(); }
  sqlite::Statement* operator->() { return &statement_; }
  sqlite::Statement& operator*() { return statement_; }

 private:
  sqlite::Statement& statement_;
};

template <class Record>
Record parse_row(std::string_view what, std::string_view id, std::string_view payload) {
  return parse_stored_row<Record, MemoryInconsistency>(what, id, payload);
}

struct LatestAction {
  MemoryActionType action = MemoryActionType::approved;
  std::optional<std::string> memory_id;
  Timestamp at{};
};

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

std::optional<MemoryProposal> find_proposal(sqlite::Database& db, std::string_view proposal_id) {
  Rewound select(db, "SELECT payload_json FROM memory_proposals WHERE id = ?");
  select->bind(1, proposal_id);
  if (!select->step()) return std::nullopt;
  return parse_row<MemoryProposal>("记忆候选", proposal_id, select->column_text_view(0));
}

// The proposal's latest decision: its newest "approved" or "rejected" action.
std::optional<LatestAction> latest_decision(sqlite::Database& db, std::string_view proposal_id) {
  Rewound select(db,
                 "SELECT action, memory_id, created_at FROM memory_actions WHERE proposal_id = ? "
                 "AND action IN ('approved', 'rejected') ORDER BY sequence DESC LIMIT 1");
  select->bind(1, proposal_id);
  if (!select->step()) return std::nullopt;
  return action_from_columns(*select, 0, 1, 2);
}

std::optional<LatestAction> latest_memory_action(sqlite::Database& db, std::string_view memory_id) {
  Rewound select(db,
                 "SELECT action, memory_id, created_at FROM memory_actions WHERE memory_id = ? "
                 "ORDER BY sequence DESC LIMIT 1");
  select->bind(1, memory_id);
  if (!select->step()) return std::nullopt;
  return action_from_columns(*select, 0, 1, 2);
}

std::optional<ApprovedMemory> find_memory(sqlite::Database& db, std::string_view memory_id) {
  Rewound select(db, "SELECT payload_json FROM project_memories WHERE id = ?");
  select->bind(1, memory_id);
  if (!select->step()) return std::nullopt;
  return parse_row<ApprovedMemory>("记忆", memory_id, select->column_text_view(0));
}

MemoryView view_of(ApprovedMemory memory, const std::optional<LatestAction>& latest, Timestamp now) {
  if (!latest) throw MemoryInconsistency("记忆 " + memory.id + " 没有任何操作记录");
  MemoryView view;
  view.last_action = latest->action;
  view.last_action_at = latest->at;
  view.deleted = latest->action == MemoryActionType::deleted;
  const bool expired = memory.valid_until && *memory.valid_until <= now;
  view.active = !view.deleted && !expired &&
                (latest->action == MemoryActionType::approved || latest->action == MemoryActionType::enabled);
  view.memory = std::move(memory);
  return view;
}

MemoryProposalView proposal_view(MemoryProposal proposal, const std::optional<LatestAction>& decision) {
  MemoryProposalView view;
  if (decision) {
    view.status = decision->action == MemoryActionType::approved ? ProposalStatus::approved : ProposalStatus::rejected;
    view.memory_id = decision->memory_id;
    view.reviewed_at = decision->at;
  }
  view.proposal = std::move(proposal);
  return view;
}

void insert_action(sqlite::Database& db, const MemoryAction& action) {
  Rewound insert(db,
                 "INSERT INTO memory_actions (id, workspace_id, proposal_id, memory_id, action, payload_json, "
                 "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
  insert->bind_all(action.id, action.workspace_id, action.proposal_id, action.memory_id,
                   std::string(enum_text(action.action)), compact_json(to_json(action)), format_iso(action.created_at));
  insert->execute();
}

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
  if (proposals.empty()) return {};
  const std::string& run_id = proposals.front().source_run_id;
  for (const MemoryProposal& proposal : proposals) {
    if (proposal.source_run_id != run_id) throw MemoryStoreError("memory proposals must share one source Run");
    validate_by_reading(proposal);
  }
  auto& db = store_.db();
  sqlite::Transaction transaction(db);
  std::vector<MemoryProposal> stored = stored_proposals(db, run_id);
  if (!stored.empty()) {
    transaction.commit();
    return stored;
  }
  {
    Rewound run(db, "SELECT 1 FROM runs WHERE id = ?");
    run->bind(1, run_id);
    if (!run->step()) throw MemoryStoreError("source Run does not exist");
  }
  for (const MemoryProposal& proposal : proposals) {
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
    const std::optional<LatestAction> decision = latest_decision(db, proposal.id);
    views.push_back(proposal_view(std::move(proposal), decision));
  }
  return views;
}

MemoryView MemoryStore::approve_memory_proposal(std::string_view proposal_id, const MemoryProposalDecision& decision) {
  auto& db = store_.db();
  sqlite::Transaction transaction(db);
  const std::optional<MemoryProposal> proposal = find_proposal(db, proposal_id);
  if (!proposal) throw MemoryStoreError("记忆候选不存在");
  if (const std::optional<LatestAction> latest = latest_decision(db, proposal_id)) {
    if (latest->action == MemoryActionType::rejected) throw MemoryStoreError("已拒绝的候选不能再次批准");
    // Approved before: the same memory, unchanged.
    std::optional<ApprovedMemory> memory = latest->memory_id ? find_memory(db, *latest->memory_id) : std::nullopt;
    if (!memory) throw MemoryInconsistency("记忆候选 " + proposal->id + " 已批准，但对应的记忆不存在");
    MemoryView view = view_of(std::move(*memory), latest_memory_action(db, *latest->memory_id), now_());
    transaction.commit();
    return view;
  }

  const Timestamp now = now_();
  ApprovedMemory memory;
  memory.workspace_id = proposal->workspace_id;
  memory.source_run_id = proposal->source_run_id;
  memory.proposal_id = proposal->id;
  memory.type = proposal->type;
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
  if (latest && latest->action == MemoryActionType::approved) {
    throw MemoryStoreError("已批准的候选不能改为拒绝，可停用对应记忆");
  }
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
  // Every memory's newest action in one pass over the action log's memory index.
  std::unordered_map<std::string, LatestAction> latest;
  auto actions = db.prepare(
      "SELECT a.action, a.memory_id, a.created_at FROM memory_actions AS a "
      "JOIN (SELECT MAX(sequence) AS sequence FROM memory_actions WHERE memory_id IS NOT NULL GROUP BY memory_id) "
      "AS newest ON a.sequence = newest.sequence");
  while (actions.step()) {
    LatestAction action = action_from_columns(actions, 0, 1, 2);
    std::string memory_id = *action.memory_id;
    latest.insert_or_assign(std::move(memory_id), std::move(action));
  }
  auto select = db.prepare(
      "SELECT id, payload_json FROM project_memories WHERE workspace_id = ? ORDER BY created_at DESC, rowid DESC");
  select.bind(1, MEMORY_WORKSPACE);
  const Timestamp now = now_();
  std::vector<MemoryView> views;
  while (select.step()) {
    const std::string_view id = select.column_text_view(0);
    const auto found = latest.find(std::string(id));
    std::optional<LatestAction> action;
    if (found != latest.end()) action = found->second;
    views.push_back(view_of(parse_row<ApprovedMemory>("记忆", id, select.column_text_view(1)), action, now));
  }
  return views;
}

std::optional<MemoryView> MemoryStore::get_memory(std::string_view memory_id) {
  auto& db = store_.db();
  std::optional<ApprovedMemory> memory = find_memory(db, memory_id);
  if (!memory) return std::nullopt;
  return view_of(std::move(*memory), latest_memory_action(db, memory_id), now_());
}

MemoryView MemoryStore::set_memory_action(std::string_view memory_id, MemoryActionType action) {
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
  if (latest->action == MemoryActionType::deleted && action != MemoryActionType::deleted) {
    throw MemoryStoreError("已删除的记忆不能重新启用");
  }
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
  MemoryPreview preview;
  preview.selected_memory_ids = selected_memory_ids;
  const Timestamp now = now_();
  for (const std::string& id : selected_memory_ids) {
    std::optional<ApprovedMemory> memory = find_memory(db, id);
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
  preview.rendered_context = render_memory_context(preview.included);
  return preview;
}

void MemoryStore::insert_run_memory_snapshot(std::string_view run_id, const std::vector<RunMemorySnapshotItem>& items,
                                             Timestamp run_created_at) {
  auto& db = store_.db();
  if (!db.in_transaction()) throw std::logic_error("a run's memory snapshot is written only with its run");
  Rewound insert(db, "INSERT INTO run_memory_snapshots (run_id, payload_json, created_at) VALUES (?, ?, ?)");
  insert->bind_all(run_id, compact_json(list_json(items)), format_iso(run_created_at));
  insert->execute();
}

std::vector<RunMemorySnapshotItem> MemoryStore::get_run_memory_snapshot(std::string_view run_id) {
  Rewound select(store_.db(), "SELECT payload_json FROM run_memory_snapshots WHERE run_id = ?");
  select->bind(1, run_id);
  if (!select->step()) return {};
  const nlohmann::json value = nlohmann::json::parse(select->column_text_view(0), nullptr, false);
  if (!value.is_array()) throw MemoryInconsistency("Run " + std::string(run_id) + " 的记忆快照无法读取");
  std::vector<RunMemorySnapshotItem> items;
  for (const nlohmann::json& item : value) {
    try {
      items.push_back(read_record<RunMemorySnapshotItem>(item));
    } catch (const ValidationError& error) {
      throw MemoryInconsistency("Run " + std::string(run_id) + " 的记忆快照无法读取：" + error.what());
    }
  }
  return items;
}

void MemoryStore::delete_run_memory_snapshot(std::string_view run_id) {
  auto& db = store_.db();
  if (!db.in_transaction()) throw std::logic_error("a run's memory snapshot is deleted only with its run");
  Rewound remove(db, "DELETE FROM run_memory_snapshots WHERE run_id = ?");
  remove->bind(1, run_id);
  remove->execute();
}

}  // namespace veltrin::decisions
