#pragma once

// Listing forms of recently listed runs, so paging through history does not
// parse and re-serialise the same stored records on every request. An entry
// is keyed by the run id and answers only for the exact payload it was made
// from, so a row changed by any writer is simply made again. The number of
// entries is bounded: memory follows the pages asked for, not the history.

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace veltrin::store {

// Each form is made when a listing first asks for it; empty until then (a
// compact JSON object never is).
struct RunItemForms {
  std::string summary;  // compact JSON of the run's summary
  std::string full;     // compact JSON of the whole record as stored
};

class RunItemCache {
 public:
  explicit RunItemCache(std::size_t capacity) : capacity_(capacity) {}

  // The forms made from exactly this payload, or null; a hit is marked as
  // checked at `stamp`.
  RunItemForms* find(const std::string& run_id, std::string_view payload, std::uint64_t stamp);
  // The forms of an entry last checked at `stamp` (nothing in the database
  // has changed since), without looking at the payload; else null.
  RunItemForms* find_unchanged(const std::string& run_id, std::uint64_t stamp);
  RunItemForms& put(const std::string& run_id, std::string_view payload, std::uint64_t stamp,
                          RunItemForms forms);
  void erase(const std::string& run_id);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string run_id;
    std::uint64_t digest = 0;
    std::size_t length = 0;
    std::uint64_t checked_at = 0;
    RunItemForms forms;
  };
  using Order = std::list<Entry>;

  static std::uint64_t digest_of(std::string_view payload);

  std::size_t capacity_;
  Order order_;  // most recently used first
  std::unordered_map<std::string, Order::iterator> entries_;
};

}  // namespace veltrin::store
