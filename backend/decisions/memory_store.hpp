#pragma once

// The memory tables: proposals, approved memories, their action log and the
// snapshot each run was given. Every table is append-only; a proposal's
// status and a memory's state are read from their newest action. Each write
// is one immediate transaction (the store's write lock) and makes no wait.

#include "decisions/memory.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin::store {
class Store;
}

namespace veltrin::decisions {

// A refusal that is the user's doing; the message is the user's text.
class MemoryStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Stored rows that contradict each other (a memory without any action, an
// approval without its memory, a row that does not read back): a fault, not
// something the user can act on.
class MemoryInconsistency : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class MemoryStore {
 public:
  explicit MemoryStore(store::Store& store, std::function<Timestamp()> now = utc_now);
  ~MemoryStore();
  MemoryStore(MemoryStore&&) noexcept;

  // A run's first proposals are final: later calls answer the stored ones
  // (oldest first) and ignore theirs. Throws MemoryStoreError when the
  // proposals name different runs or the run does not exist.
  std::vector<MemoryProposal> create_memory_proposals(const std::vector<MemoryProposal>& proposals);
  std::vector<MemoryProposalView> list_memory_proposals(std::string_view source_run_id);

  // Approving an approved proposal answers its memory unchanged.
  MemoryView approve_memory_proposal(std::string_view proposal_id, const MemoryProposalDecision& decision);
  // Rejecting a rejected proposal leaves it alone.
  MemoryProposalView reject_memory_proposal(std::string_view proposal_id);

  // Every memory of the workspace, deleted ones included, newest first.
  std::vector<MemoryView> list_memories();
  // The same list as the compact JSON text of its views. A store kept for the
  // process's life keeps what it read: each memory is read once, and a later
  // listing reads only the memories and actions added since (everything
  // again after another connection's commit).
  std::string list_memories_text();
  std::optional<MemoryView> get_memory(std::string_view memory_id);
  // "disabled", "enabled" or "deleted"; the same action as the latest adds
  // nothing.
  MemoryView set_memory_action(std::string_view memory_id, MemoryActionType action);

  // The selection in its order: active memories become snapshot items, every
  // other id (unknown, disabled, deleted, expired) is excluded.
  MemoryPreview preview_memories(const std::vector<std::string>& selected_memory_ids);

  // Writes the snapshot row of a new run. Only inside the caller's
  // transaction, the one that stores the run, so a run never exists without
  // the memory it was given.
  void insert_run_memory_snapshot(std::string_view run_id, const std::vector<RunMemorySnapshotItem>& items,
                                  Timestamp run_created_at);
  // The stored items, or none.
  std::vector<RunMemorySnapshotItem> get_run_memory_snapshot(std::string_view run_id);
  // Removes the run's snapshot (and nothing else of the memory: memories
  // outlive their run). Only inside the caller's transaction, the one that
  // deletes the run.
  void delete_run_memory_snapshot(std::string_view run_id);

 private:
  struct Listed;
  struct Listing;
  void read_listing(Listing& listing);
  // The listing as of now; `scratch` holds one read inside an open transaction.
  const Listing& current_listing(std::unique_ptr<Listing>& scratch);

  store::Store& store_;
  std::function<Timestamp()> now_;
  std::unique_ptr<Listing> listing_;
};

}  // namespace veltrin::decisions
