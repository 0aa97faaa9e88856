#pragma once

// The stored text of recently saved runs, kept per element of the lists that
// grow during a run (discussion turns, candidates, provider attempts, seat
// assignments) and per large sub-record (analysis, final decision, finaliser
// assignment, and the members that rarely change once a run has started:
// context snapshot, readiness, roles, project context, sources, memories,
// review). A run is saved some twenty times on its way to an answer and
// its discussion grows with every turn, so writing the whole record anew on
// every save made each save cost more than the last. An element's text is
// reused only while the element is equal to the copy it was written from, so
// a changed element is always written (and checked) again. Entries are
// bounded by count and by bytes: memory follows the runs being worked on,
// not the history.
//
// The cache also knows, for a run it saved, exactly what the database holds
// (the payload written whole last, plus the patches written since), so a
// save that changed little can append a patch instead of rewriting the row
// (see store/run_payload_patches.hpp).

#include "engine/run_record.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace veltrin::store {

// What one save writes.
struct PayloadWrite {
  bool whole = true;  // the whole record; otherwise a patch over what is stored (empty: nothing changed)
  std::string text;
  bool fold_due = false;  // a patch beyond the allowance: the run is to be written whole soon
};

class RunPayloadCache {
 public:
  RunPayloadCache(std::size_t max_runs, std::size_t max_bytes) : max_runs_(max_runs), max_bytes_(max_bytes) {}

  // The record's stored form, byte for byte `compact_json(to_json(run))`.
  // Throws UnsavableRecordError when the record would not read back; only the
  // parts not written before are read back to check that.
  std::string checked_text(const engine::RunRecord& run);
  // The same check, writing a patch when the stored form of the run is known
  // here, `may_patch` allows it and no member that the runs table's queries
  // read (id, question, status, creation time, project) changed; the patches
  // since the last whole write stay within twice its size.
  // With `fold_later`, patches beyond that allowance are still written as
  // patches and marked due, for the caller to fold in (`fold`) once the
  // events of the save have gone out.
  PayloadWrite checked_write(const engine::RunRecord& run, bool may_patch, bool fold_later = false);
  // The run's stored text is now written whole, as `stored_text` gave it.
  void folded(const std::string& run_id, std::size_t bytes);
  // The run's whole text as the database holds it (payload plus patches),
  // when this cache wrote everything stored for it.
  std::optional<std::string> stored_text(const std::string& run_id) const;
  // The same text without the check, for answers; it remembers nothing new.
  std::string text(const engine::RunRecord& run);

  void erase(const std::string& run_id);
  // The run's texts stay, but none is known to be in the database: its next
  // save is written whole.
  void unstored(const std::string& run_id);
  // After another connection's commit: what is stored is no longer known
  // here, so every run's next save is written whole.
  void forget_stored();
  std::size_t size() const { return entries_.size(); }
  std::size_t bytes() const { return bytes_; }

  template <class T>
  struct ListTexts {
    std::vector<T> values;  // copies of the elements the texts were written from
    std::vector<std::string> texts;
  };

  template <class T>
  struct PartText {
    bool written = false;
    std::optional<T> value;  // the copy the text was written from
    std::string text;
  };

  // A top-level member of the stored object, in key order: its text, or
  // which part (list or sub-record) supplies it.
  struct Member {
    std::string key;
    int part = -1;  // or one of the head members (`engine::run_head_members`)
    int head = -1;
    std::string text;
  };

  // A member that is always present, kept with the copy its text was
  // written from.
  template <class T>
  struct ValueText {
    bool written = false;
    T value{};
    std::string text;
  };

  // A seat assignment's checked text, whatever run it was written for.
  struct RecentAssignment {
    providers::ResolvedAgentAssignment value;
    std::string text;
  };

  struct Entry {
    std::string run_id;
    std::vector<Member> members;
    // Copies of the head members' values the texts were written from.
    engine::RunRecord head;
    bool has_head = false;
    ListTexts<engine::CandidateAnswer> candidates;
    ListTexts<engine::ProviderAttempt> provider_attempts;
    ListTexts<engine::DiscussionTurn> discussion_turns;
    ListTexts<providers::ResolvedAgentAssignment> seat_assignments;
    PartText<engine::QuestionAnalysis> analysis;
    PartText<engine::FinalDecision> final_decision;
    PartText<providers::ResolvedAgentAssignment> finalizer_assignment;
    ValueText<engine::ContextSnapshot> context_snapshot;
    ValueText<JsonValue> readiness;
    ValueText<std::vector<JsonValue>> participant_roles;
    ValueText<std::string> project_context;
    ValueText<std::vector<JsonValue>> source_snapshots;
    ValueText<std::vector<JsonValue>> memory_snapshot;
    ValueText<JsonValue> decision_review;
    std::size_t bytes = 0;
    bool stored = false;            // the texts are exactly what the database holds
    std::size_t stored_bytes = 0;   // size of the last whole write
    std::size_t patch_bytes = 0;    // patches written since
  };

 private:
  using Order = std::list<Entry>;

  std::string write(const engine::RunRecord& run);
  static std::string compose(const Entry& entry);
  void account(Entry& entry);

  std::size_t max_runs_;
  std::size_t max_bytes_;
  // Every run of a configuration resolves the same few seat assignments
  // (each with its provider's whole profile), so a new run's seats reuse a
  // text checked for an earlier run instead of being built, read back and
  // written again. Most recent first, a handful.
  std::vector<RecentAssignment> recent_assignments_;
  std::size_t bytes_ = 0;
  Order order_;  // most recently saved first
  std::unordered_map<std::string, Order::iterator> entries_;
};

}  // namespace veltrin::store
