// When the endpoint returns freed memory: after most of a burst is gone, once per halving.

#include <gtest/gtest.h>

#include <vector>

#include "../src/burst_watch.hpp"

namespace quic::detail {
namespace {

// Feeds the counts in order; the counts at which a return was asked for.
std::vector<std::size_t> returns(std::initializer_list<std::size_t> counts) {
  BurstWatch w;
  std::vector<std::size_t> at;
  for (auto c : counts) {
    if (w.update(c)) at.push_back(c);
  }
  return at;
}

TEST(BurstWatch, ReturnsOnceHalfOfABurstIsGone) {
  struct Case {
    const char* name;
    std::initializer_list<std::size_t> counts;
    std::vector<std::size_t> expected;
  };
  const Case cases[] = {
      {"small ups and downs never", {0, 10, 60, 5, 40, 0}, {}},
      {"a burst draining", {0, 500, 400, 300, 250, 200, 100, 0}, {250, 100, 0}},
      {"half of a burst but too few", {100, 50, 0}, {0}},
      {"a second burst after the first", {1000, 400, 2000, 1200, 999}, {400, 999}},
      {"steady load", {300, 310, 290, 305, 300}, {}},
      {"the rest of a burst once idle", {0, 1000, 500, 250, 125, 61, 0, 0, 3, 0}, {500, 250, 125, 61, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(returns(c.counts), c.expected) << c.name;
}

}  // namespace
}  // namespace quic::detail
