/*
 * Checks when AnswerCache drops entries: at their expiry, under pressure from newer ones, and on
 * clear. Instants are passed in by hand, so nothing sleeps or depends on a clock.
 */
#include <gtest/gtest.h>

#include "pellok_dns/answer_cache.hpp"

namespace pellok_dns {
namespace {

using namespace std::chrono_literals;

// The byte becomes the whole record data, so entries made from different bytes compare unequal and
// a test can tell which one it got back.
CachedAnswer records(std::uint8_t b) {
  return CachedAnswer{CachedAnswer::Kind::Records, {{b}}};
}

TEST(AnswerCacheTest, EntriesExpireByTheirOwnTime) {
  AnswerCache cache(8, 42);
  const runtime::Instant t0{std::chrono::seconds(1000)};
  cache.put("a.example", 1, records(1), t0 + 10s);
  // Same name but another type: the two entries must live and expire separately.
  cache.put("a.example", 28, CachedAnswer{CachedAnswer::Kind::NoData, {}}, t0 + 5s);
  EXPECT_EQ(cache.get("a.example", 1, t0 + 9s), records(1));
  EXPECT_EQ(cache.get("a.example", 28, t0)->kind, CachedAnswer::Kind::NoData);
  // The expiry instant itself already counts as expired.
  EXPECT_FALSE(cache.get("a.example", 28, t0 + 5s));
  EXPECT_FALSE(cache.get("a.example", 1, t0 + 10s));
  EXPECT_EQ(cache.size(), 0U);  // expired entries went when they were asked for
}

TEST(AnswerCacheTest, TheLeastRecentlyUsedEntryGoesFirst) {
  AnswerCache cache(3, 7);
  const runtime::Instant t0{};
  const auto later = t0 + 100s;
  cache.put("a", 1, records(1), later);
  cache.put("b", 1, records(2), later);
  cache.put("c", 1, records(3), later);
  ASSERT_TRUE(cache.get("a", 1, t0));   // "a" used: "b" is now the oldest
  cache.put("b", 1, records(22), later);  // replaced: "c" is now the oldest
  // A fourth key in three slots pushes out "c", which was neither read nor replaced since it was
  // stored.
  cache.put("d", 1, records(4), later);
  EXPECT_EQ(cache.size(), 3U);
  EXPECT_FALSE(cache.get("c", 1, t0));
  EXPECT_EQ(cache.get("b", 1, t0), records(22));
  EXPECT_TRUE(cache.get("a", 1, t0));
  EXPECT_TRUE(cache.get("d", 1, t0));
  cache.clear();
  EXPECT_EQ(cache.size(), 0U);
  EXPECT_FALSE(cache.get("a", 1, t0));
}

TEST(AnswerCacheTest, HoldsAtMostItsCapacity) {
  AnswerCache cache;
  EXPECT_EQ(cache.capacity(), 4096U);
  for (int i = 0; i < 5000; ++i) {
    std::string name = "n";  // appended: docs/compiler-notes.md, "-Wrestrict on a string literal plus ..."
    name += std::to_string(i);
    cache.put(name, 1, records(1), runtime::Instant::max());
  }
  EXPECT_EQ(cache.size(), 4096U);
  // 5000 insertions into 4096 slots push out the first 904, n0 to n903, so n904 is the oldest
  // survivor.
  EXPECT_FALSE(cache.get("n903", 1, runtime::Instant{}));
  EXPECT_TRUE(cache.get("n904", 1, runtime::Instant{}));
}

}  // namespace
}  // namespace pellok_dns
