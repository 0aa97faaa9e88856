/*
 * Remembers listing totals and pages in two lists ordered by use, both emptied when the database
 * stamp changes. The owner passes the current stamp before looking up or storing, since those
 * calls do not check it themselves. Pages are also bounded by bytes, so `page_bytes_` must follow
 * each replacement and eviction.
 */
#include "store/run_listing_cache.hpp"

namespace veltrin::store {

template <class Value>
Value* RunListingCache::Lru<Value>::find(const std::string& key) {
  const auto found = index.find(key);
  if (found == index.end()) return nullptr;
  order.splice(order.begin(), order, found->second);
  return &found->second->second;
}

template <class Value>
void RunListingCache::Lru<Value>::put(const std::string& key, Value value) {
  // Finding the key also moves it to the front, so an overwritten entry counts as the newest.
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  order.emplace_front(key, std::move(value));
  index.emplace(key, order.begin());
}

template <class Value>
void RunListingCache::Lru<Value>::drop_oldest() {
  index.erase(order.back().first);
  order.pop_back();
}

template <class Value>
void RunListingCache::Lru<Value>::clear() {
  index.clear();
  order.clear();
}

void RunListingCache::follow(std::uint64_t stamp) {
  if (stamp == stamp_) return;
  stamp_ = stamp;
  totals_.clear();
  pages_.clear();
  page_bytes_ = 0;
}

std::optional<long long> RunListingCache::total(const std::string& filter_key) {
  if (const long long* found = totals_.find(filter_key)) return *found;
  return std::nullopt;
}

void RunListingCache::put_total(const std::string& filter_key, long long total) {
  totals_.put(filter_key, total);
  while (totals_.index.size() > MAX_TOTALS) totals_.drop_oldest();
}

std::optional<RunListingAnswer> RunListingCache::page(const std::string& page_key) {
  if (const RunListingAnswer* found = pages_.find(page_key)) return *found;
  return std::nullopt;
}

void RunListingCache::put_page(const std::string& page_key, const RunListingAnswer& answer) {
  const std::size_t bytes = bytes_of(answer);
  if (bytes > MAX_PAGE_BYTES) return;
  // The old answer's size is taken off before it is overwritten; afterwards it could no longer be
  // measured.
  if (const RunListingAnswer* existing = pages_.find(page_key)) page_bytes_ -= bytes_of(*existing);
  pages_.put(page_key, answer);
  page_bytes_ += bytes;
  // With 1.5 MiB held, a 0.8 MiB page exceeds the 2 MiB budget and the oldest pages go. The new
  // page is at the front and fits alone, so it survives.
  while (pages_.index.size() > MAX_PAGES || page_bytes_ > MAX_PAGE_BYTES) {
    page_bytes_ -= bytes_of(pages_.order.back().second);
    pages_.drop_oldest();
  }
}

}  // namespace veltrin::store
