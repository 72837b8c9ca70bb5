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

namespace runtime {
namespace {

TEST_F(SelectTest, BiasedSelectPrefersTheFirstReadyBranchInOrder) {
  auto [tx1, rx1] = channel<int>(4);
  auto [tx2, rx2] = channel<int>(4);
  ASSERT_EQ(tx1.try_send(1), TrySend::sent);
  ASSERT_EQ(tx2.try_send(2), TrySend::sent);
  std::vector<std::size_t> winners;
  auto t =
      spawn(ex(), [](Receiver<int>* a, Receiver<int>* b, std::vector<std::size_t>* w) -> Awaitable<void> {
        for (int i = 0; i < 2; ++i) {
          auto r = co_await select_biased(a->recv(), b->recv());
          w->push_back(r.index());
        }
      }(&rx1, &rx2, &winners));
  run();
  // Both ready: the first listed wins; then only the second has a value.
  EXPECT_EQ(winners, (std::vector<std::size_t>{0, 1}));
  // The losers took nothing.
  EXPECT_TRUE(rx1.empty());
  EXPECT_TRUE(rx2.empty());
}

TEST_F(SelectTest, RandomSelectLetsEitherReadyBranchWin) {
  std::array<int, 2> wins{};
  auto t = spawn(ex(), [](std::array<int, 2>* w) -> Awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      auto r = co_await select_random(sleep(0s), sleep(0s));
      ++(*w)[r.index()];
    }
  }(&wins));
  run();
  EXPECT_EQ(wins[0] + wins[1], 200);
  EXPECT_GT(wins[0], 0);
  EXPECT_GT(wins[1], 0);
}

TEST_F(SelectTest, WinnersExceptionIsRethrown) {
  std::string what;
  auto t = spawn(ex(), [](std::string* w) -> Awaitable<void> {
    try {
      co_await select_biased(sleep(1h), []() -> Awaitable<int> {
        throw std::runtime_error("branch failed");
        co_return 0;
      }());
    } catch (const std::runtime_error& e) {
      *w = e.what();
    }
  }(&what));
  run();
  EXPECT_EQ(what, "branch failed");
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

TEST_F(SelectTest, AbortingTheSelectingTaskCancelsEveryBranch) {
  auto t = spawn(ex(), []() -> Awaitable<void> { co_await select_biased(sleep(1h), sleep(2h)); }());
  run();
  EXPECT_EQ(clock_.pending_timers(), 2u);
  t.abort();
  run();
  EXPECT_TRUE(t.is_finished());
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

}  // namespace
}  // namespace runtime
