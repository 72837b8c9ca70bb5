// The stateless reply limit: a burst at once, then the steady rate.

#include <gtest/gtest.h>

#include "../src/reply_budget.hpp"

namespace quic::detail {
namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;

int take_all(ReplyBudget& b, std::uint64_t now, int tries = 10'000) {
  int n = 0;
  for (int i = 0; i < tries; ++i) n += b.take(now) ? 1 : 0;
  return n;
}

TEST(ReplyBudget, ABurstAtOnceThenTheRate) {
  const std::uint64_t t0 = 5 * kSecond;
  ReplyBudget b(100, 20, t0);
  EXPECT_EQ(take_all(b, t0), 20);
  EXPECT_EQ(take_all(b, t0 + kSecond / 100 - 1), 0);  // not quite one reply's worth yet
  EXPECT_EQ(take_all(b, t0 + kSecond / 100), 1);
  EXPECT_EQ(take_all(b, t0 + kSecond / 100 + kSecond / 10), 10);
  // A long silence refills up to the burst, no further.
  EXPECT_EQ(take_all(b, t0 + 3600 * kSecond), 20);
}

TEST(ReplyBudget, EdgeCases) {
  struct Case {
    const char* name;
    std::uint32_t rate, burst;
    std::uint64_t later;  // after draining at 0
    int at_start, after;
  };
  const Case cases[] = {
      {"no rate allows nothing", 0, 10, 100 * kSecond, 0, 0},
      {"a burst of 0 still lets one through", 10, 0, 2 * kSecond, 1, 1},
      {"time going back refills nothing", 10, 5, 0, 5, 0},
      {"a huge gap does not overflow", 4'000'000'000u, 5, ~std::uint64_t{0} / 2, 5, 5},
  };
  for (const auto& c : cases) {
    ReplyBudget b(c.rate, c.burst, kSecond);
    EXPECT_EQ(take_all(b, kSecond), c.at_start) << c.name;
    EXPECT_EQ(take_all(b, c.later), c.after) << c.name;
  }
}

}  // namespace
}  // namespace quic::detail
