#pragma once

// Answers of recent run listings and the totals of their filters, kept only
// while nothing in the database has changed. A user's list page polls the
// same page again and again, and a total otherwise counts every matching row
// of the history on every request; both are answered from here instead. The
// owner passes the database stamp with every use, and a new stamp forgets
// everything, so an answer is never older than the data it was made from.
// Both parts are bounded: memory follows the pages asked for, not the history.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace veltrin::store {

// One page as the listing answers it.
struct RunListingAnswer {
  std::shared_ptr<const std::string> items;  // compact JSON array of the page's items
  long long total = 0;                       // all runs the filter selects
};

class RunListingCache {
 public:
  static constexpr std::size_t MAX_TOTALS = 64;
  static constexpr std::size_t MAX_PAGES = 16;
  // About a dozen summary pages of 50, or two pages of 200 full records.
  static constexpr std::size_t MAX_PAGE_BYTES = 2 * 1024 * 1024;

  // Forgets every entry when `stamp` differs from the stamp they were made at.
  void follow(std::uint64_t stamp);

  std::optional<long long> total(const std::string& filter_key);
  void put_total(const std::string& filter_key, long long total);

  std::optional<RunListingAnswer> page(const std::string& page_key);
  // A page larger than the whole budget is not kept.
  void put_page(const std::string& page_key, const RunListingAnswer& answer);

  std::size_t page_count() const { return pages_.index.size(); }
  std::size_t page_bytes() const { return page_bytes_; }

 private:
  template <class Value>
  struct Lru {
    using Order = std::list<std::pair<std::string, Value>>;
    Order order;  // most recently used first
    std::unordered_map<std::string, typename Order::iterator> index;

    Value* find(const std::string& key);
    void put(const std::string& key, Value value);
    void drop_oldest();
    void clear();
  };

  static std::size_t bytes_of(const RunListingAnswer& answer) { return answer.items ? answer.items->size() : 0; }

  std::uint64_t stamp_ = 0;
  Lru<long long> totals_;
  Lru<RunListingAnswer> pages_;
  std::size_t page_bytes_ = 0;
};

}  // namespace veltrin::store
