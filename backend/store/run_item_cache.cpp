/*
 * Keeps listing forms per run in a list ordered by use, with a map from run id to list node. A
 * lookup either compares the payload's length and digest or trusts a matching stamp, and a hit
 * moves the node to the front. Storing replaces the run's entry and evicts from the back.
 */
#include "store/run_item_cache.hpp"

#include <functional>
#include <utility>

namespace veltrin::store {

std::uint64_t RunItemCache::digest_of(std::string_view payload) { return std::hash<std::string_view>{}(payload); }

RunItemForms* RunItemCache::find(const std::string& run_id, std::string_view payload, std::uint64_t stamp) {
  const auto found = entries_.find(run_id);
  if (found == entries_.end()) return nullptr;
  Entry& entry = *found->second;
  if (entry.length != payload.size() || entry.digest != digest_of(payload)) return nullptr;
  entry.checked_at = stamp;
  // Splicing relinks the node without copying it, so the iterators in `entries_` and pointers to
  // its forms stay valid.
  order_.splice(order_.begin(), order_, found->second);
  return &entry.forms;
}

RunItemForms* RunItemCache::find_unchanged(const std::string& run_id, std::uint64_t stamp) {
  const auto found = entries_.find(run_id);
  if (found == entries_.end() || found->second->checked_at != stamp) return nullptr;
  order_.splice(order_.begin(), order_, found->second);
  return &found->second->forms;
}

RunItemForms& RunItemCache::put(const std::string& run_id, std::string_view payload, std::uint64_t stamp,
                                      RunItemForms forms) {
  erase(run_id);
  order_.push_front(Entry{run_id, digest_of(payload), payload.size(), stamp, std::move(forms)});
  entries_.emplace(run_id, order_.begin());
  while (entries_.size() > capacity_) {
    // The map entry goes first because its key is read from the node about to be removed.
    entries_.erase(order_.back().run_id);
    order_.pop_back();
  }
  return order_.front().forms;
}

void RunItemCache::erase(const std::string& run_id) {
  const auto found = entries_.find(run_id);
  if (found == entries_.end()) return;
  order_.erase(found->second);
  entries_.erase(found);
}

}  // namespace veltrin::store
