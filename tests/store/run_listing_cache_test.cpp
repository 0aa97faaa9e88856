// The listing cache answers only for the stamp its entries were made at and
// stays within its bounds however many distinct pages are asked for.

#include "store/run_listing_cache.hpp"

#include <gtest/gtest.h>

using veltrin::store::RunListingAnswer;
using veltrin::store::RunListingCache;

namespace {

RunListingAnswer answer_of(std::size_t bytes, long long total) {
  return RunListingAnswer{std::make_shared<const std::string>(bytes, 'x'), total};
}

}  // namespace

TEST(RunListingCacheTest, ANewStampForgetsPagesAndTotals) {
  RunListingCache cache;
  cache.follow(1);
  cache.put_page("p", answer_of(10, 3));
  cache.put_total("f", 3);
  cache.follow(1);
  ASSERT_TRUE(cache.page("p").has_value());
  EXPECT_EQ(cache.page("p")->total, 3);
  EXPECT_EQ(cache.total("f"), 3);
  cache.follow(2);
  EXPECT_FALSE(cache.page("p").has_value());
  EXPECT_FALSE(cache.total("f").has_value());
  EXPECT_EQ(cache.page_bytes(), 0u);
}

TEST(RunListingCacheTest, StaysWithinItsBoundsAndKeepsTheRecentlyUsed) {
  RunListingCache cache;
  cache.follow(1);
  const std::size_t large = RunListingCache::MAX_PAGE_BYTES / 4 + 1;
  cache.put_page("kept", answer_of(large, 1));
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(cache.page("kept").has_value()) << i;  // used again, so never the oldest
    cache.put_page("page " + std::to_string(i), answer_of(i % 2 == 0 ? large : 100, i));
    EXPECT_LE(cache.page_count(), RunListingCache::MAX_PAGES);
    EXPECT_LE(cache.page_bytes(), RunListingCache::MAX_PAGE_BYTES);
  }
  EXPECT_FALSE(cache.page("page 0").has_value());
  EXPECT_TRUE(cache.page("page 39").has_value());
  // A page over the whole budget is answered but not kept.
  cache.put_page("huge", answer_of(RunListingCache::MAX_PAGE_BYTES + 1, 1));
  EXPECT_FALSE(cache.page("huge").has_value());
  EXPECT_TRUE(cache.page("kept").has_value());

  for (int i = 0; i < 500; ++i) cache.put_total("filter " + std::to_string(i), i);
  EXPECT_FALSE(cache.total("filter 0").has_value());
  EXPECT_EQ(cache.total("filter 499"), 499);
  std::size_t kept = 0;
  for (int i = 0; i < 500; ++i) kept += cache.total("filter " + std::to_string(i)).has_value() ? 1 : 0;
  EXPECT_EQ(kept, RunListingCache::MAX_TOTALS);
}
