#pragma once

// The stored text of recently saved runs, kept per element of the lists that
// grow during a run (discussion turns, candidates, provider attempts, seat
// assignments) and per large sub-record (analysis, final decision, finaliser
// assignment). A run is saved some twenty times on its way to an answer and
// its discussion grows with every turn, so writing the whole record anew on
// every save made each save cost more than the last. An element's text is
// reused only while the element is equal to the copy it was written from, so
// a changed element is always written (and checked) again. Entries are
// bounded by count and by bytes: memory follows the runs being worked on,
// not the history.

#include "engine/run_record.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace veltrin::store {

class RunPayloadCache {
 public:
  RunPayloadCache(std::size_t max_runs, std::size_t max_bytes) : max_runs_(max_runs), max_bytes_(max_bytes) {}

  // The record's stored form, byte for byte `compact_json(to_json(run))`.
  // Throws UnsavableRecordError when the record would not read back; only the
  // parts not written before are read back to check that.
  std::string checked_text(const engine::RunRecord& run);
  // The same text without the check, for answers; it remembers nothing new.
  std::string text(const engine::RunRecord& run);

  void erase(const std::string& run_id);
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

  struct Entry {
    std::string run_id;
    ListTexts<engine::CandidateAnswer> candidates;
    ListTexts<engine::ProviderAttempt> provider_attempts;
    ListTexts<engine::DiscussionTurn> discussion_turns;
    ListTexts<providers::ResolvedAgentAssignment> seat_assignments;
    PartText<engine::QuestionAnalysis> analysis;
    PartText<engine::FinalDecision> final_decision;
    PartText<providers::ResolvedAgentAssignment> finalizer_assignment;
    std::size_t bytes = 0;
  };

 private:
  using Order = std::list<Entry>;

  std::string write(const engine::RunRecord& run, bool check);
  void keep(Entry entry);

  std::size_t max_runs_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  Order order_;  // most recently saved first
  std::unordered_map<std::string, Order::iterator> entries_;
};

}  // namespace veltrin::store
