#include <array>
#include <string>

#include "test_support.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using testing::RuntimeTest;

class SelectTest : public RuntimeTest {};

TEST_F(SelectTest, FirstToEndWinsAndTheOtherIsCancelled) {
  std::optional<std::size_t> winner;
  auto t = spawn(ex(), [](std::optional<std::size_t>* w) -> Awaitable<void> {
    auto r = co_await select_biased(sleep(2s), sleep(1s));
    *w = r.index();
  }(&winner));
  run();
  EXPECT_EQ(clock_.pending_timers(), 2u);
  advance(1s);
  ASSERT_TRUE(winner.has_value());
  EXPECT_EQ(*winner, 1u);
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

}  // namespace
}  // namespace runtime
