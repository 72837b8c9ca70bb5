/*
 * Runs the select functions on a clock that the tests move by hand, and checks which branch won,
 * what it returned or threw, and what became of the losers. A test spawns a coroutine that writes
 * its outcome through pointers to the test's locals, then calls run() to let ready work proceed
 * and advance() to reach the next deadline. Where sleeps are involved, a pending timer count of
 * zero at the end shows that the losing sleeps were cancelled and not just ignored.
 */
#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "coroutine_harness/runtime_test.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using coroutine_harness::RuntimeTest;

class SelectTest : public RuntimeTest {};

TEST_F(SelectTest, FirstToEndWinsAndTheOtherIsCancelled) {
  std::optional<std::size_t> winner;
  auto t = spawn(ex(), [](std::optional<std::size_t>* w) -> Awaitable<void> {
    auto r = co_await select_biased(sleep(2s), sleep(1s));
    *w = r.index();
  }(&winner));
  run();
  // Two timers at once: the select has started both branches together, not one after the other.
  EXPECT_EQ(clock_.pending_timers(), 2u);
  advance(1s);
  ASSERT_TRUE(winner.has_value());
  EXPECT_EQ(*winner, 1u);
  // The 2s sleep was not due yet, so its timer can only be gone because the select cancelled it.
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

}  // namespace
}  // namespace runtime

namespace runtime {
namespace {

TEST_F(SelectTest, BiasedSelectPrefersTheFirstReadyBranchInOrder) {
  auto [tx1, rx1] = channel<int>(4);
  auto [tx2, rx2] = channel<int>(4);
  ASSERT_EQ(tx1.try_send(1), TrySend::Sent);
  ASSERT_EQ(tx2.try_send(2), TrySend::Sent);
  std::vector<std::size_t> winners;
  auto t =
      spawn(ex(), [](Receiver<int>* a, Receiver<int>* b, std::vector<std::size_t>* w) -> Awaitable<void> {
        for (int i = 0; i < 2; ++i) {
          // Round 0 finds 1 in the first channel and 2 in the second, so index 0 wins. Round 1
          // finds the first channel empty, so index 1 wins. Had the losing recv() of round 0 taken
          // the 2, round 1 would have nothing to receive and would stay parked.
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
      // Neither sleep has to wait, so time cannot decide the winner and only the random choice
      // can.
      auto r = co_await select_random(sleep(0s), sleep(0s));
      ++(*w)[r.index()];
    }
  }(&wins));
  run();
  EXPECT_EQ(wins[0] + wins[1], 200);
  // Only a non-zero count is required of each side, because the exact split differs from run to
  // run. With an even choice, a side left at zero after 200 rounds is practically impossible.
  EXPECT_GT(wins[0], 0);
  EXPECT_GT(wins[1], 0);
}

TEST_F(SelectTest, WinnersExceptionIsRethrown) {
  std::string what;
  auto t = spawn(ex(), [](std::string* w) -> Awaitable<void> {
    try {
      co_await select_biased(sleep(1h), []() -> Awaitable<int> {
        throw std::runtime_error("branch failed");
        // Never reached, but it makes the lambda a coroutine. Without it the throw would happen
        // while the arguments of select_biased are built, before any branch exists.
        co_return 0;
      }());
    } catch (const std::runtime_error& e) {
      *w = e.what();
    }
  }(&what));
  run();
  EXPECT_EQ(what, "branch failed");
  // A winner that ends by throwing still cancels the loser, here the 1h sleep.
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

TEST_F(SelectTest, AbortingTheSelectingTaskCancelsEveryBranch) {
  auto t = spawn(ex(), []() -> Awaitable<void> { co_await select_biased(sleep(1h), sleep(2h)); }());
  run();
  EXPECT_EQ(clock_.pending_timers(), 2u);
  t.abort();
  run();
  EXPECT_TRUE(t.is_finished());
  // The abort went through the select into both sleeps.
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

// Branches that return nothing: their result is a std::monostate in the winner's slot.
struct VoidBranchCase {
  // True runs select_random, false runs select_biased.
  bool random;
  int void_after_s;   // when the value-less branch ends
  int value_after_s;  // when the branch returning 7 ends
  // Index expected in the result variant: 0 for the value-less branch, 1 for the one returning 7.
  std::size_t winner;
};

// RuntimeTest is already a gtest fixture, so only the parameter interface is added. TestWithParam
// would bring in a second ::testing::Test base.
class SelectVoidBranchTest : public RuntimeTest, public ::testing::WithParamInterface<VoidBranchCase> {};

TEST_P(SelectVoidBranchTest, VoidBranchesWinAsMonostateOrLoseLikeAnyOther) {
  const auto c = GetParam();
  std::optional<std::variant<std::monostate, int>> out;
  bool value_branch_ended = false;
  auto t = spawn(ex(), [](VoidBranchCase cs, decltype(out)* o, bool* ended) -> Awaitable<void> {
    auto quiet = [](int secs) -> Awaitable<void> { co_await sleep(std::chrono::seconds(secs)); };
    auto seven = [](int secs, bool* e) -> Awaitable<int> {
      co_await sleep(std::chrono::seconds(secs));
      *e = true;
      co_return 7;
    };
    if (cs.random) {
      *o = co_await select_random(quiet(cs.void_after_s), seven(cs.value_after_s, ended));
    } else {
      *o = co_await select_biased(quiet(cs.void_after_s), seven(cs.value_after_s, ended));
    }
  }(c, &out, &value_branch_ended));
  run();
  // Stops at the earlier deadline. With {2, 1} the clock moves 1s, so the value branch wins by
  // time although it is listed second.
  advance(std::chrono::seconds(std::min(c.void_after_s, c.value_after_s)));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->index(), c.winner);
  if (c.winner == 0) {
    EXPECT_TRUE(std::holds_alternative<std::monostate>(*out));
    EXPECT_FALSE(value_branch_ended);
  } else {
    EXPECT_EQ(std::get<1>(*out), 7);
  }
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

// Both finishing orders for both kinds of select. With distinct deadlines the random choice must
// not change the winner.
INSTANTIATE_TEST_SUITE_P(Orders, SelectVoidBranchTest,
                         ::testing::Values(VoidBranchCase{false, 1, 2, 0}, VoidBranchCase{false, 2, 1, 1},
                                           VoidBranchCase{true, 1, 2, 0}, VoidBranchCase{true, 2, 1, 1}));

TEST_F(SelectTest, OnlyVoidBranchesAndVoidOperationsUnderCancellation) {
  std::vector<std::size_t> winners;
  bool op_done = false;
  std::string failure;
  auto t = spawn(ex(), [](std::vector<std::size_t>* w, bool* done, std::string* f) -> Awaitable<void> {
    auto both_void = co_await select_biased(sleep(2s), sleep(1s), sleep(3s));
    w->push_back(both_void.index());
    auto random_void = co_await select_random(sleep(5s), sleep(1s));
    w->push_back(random_void.index());
    CancellationToken tok;
    // The token is never cancelled, so the operation runs to its end, and its void result arrives
    // as a std::monostate.
    std::monostate m = co_await with_cancellation(tok, [](bool* d) -> Awaitable<void> {
      co_await sleep(1s);
      *d = true;
    }(done));
    (void)m;
    try {
      co_await select_biased(sleep(1h), []() -> Awaitable<void> {
        co_await sleep(1s);
        throw std::runtime_error("void branch failed");
      }());
    } catch (const std::runtime_error& e) {
      *f = e.what();
    }
  }(&winners, &op_done, &failure));
  run();
  // Each step starts its sleeps only once the step before has ended: the first select ends at 1s,
  // the random one at 2s, the operation under the token at 3s, and the failing branch at 4s.
  for (int i = 0; i < 4; ++i) advance(1s);
  EXPECT_EQ(winners, (std::vector<std::size_t>{1, 1}));
  EXPECT_TRUE(op_done);
  EXPECT_EQ(failure, "void branch failed");
  EXPECT_TRUE(t.is_finished());
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

}  // namespace
}  // namespace runtime

namespace runtime {
namespace {

TEST_F(SelectTest, SelectAnyOverARunTimeListPicksTheFirstToEndAndCancelsTheRest) {
  std::vector<std::size_t> winners;
  bool later_ran = false;
  auto t = spawn(ex(), [](std::vector<std::size_t>* w, bool* later) -> Awaitable<void> {
    std::vector<Awaitable<void>> branches;
    branches.push_back(sleep(3s));
    branches.push_back(sleep(1s));
    branches.push_back([](bool* l) -> Awaitable<void> {
      co_await sleep(2s);
      *l = true;
    }(later));
    // The 1s sleep at index 1 ends first, so the branch that would set the flag at 2s has to be
    // cancelled while it sleeps.
    w->push_back(co_await select_any(std::move(branches)));
    // Ready at once together: the first listed wins.
    std::vector<Awaitable<void>> ready;
    ready.push_back(sleep(0s));
    ready.push_back(sleep(0s));
    w->push_back(co_await select_any(std::move(ready)));
  }(&winners, &later_ran));
  run();
  advance(1s);
  // Goes well past the 2s and 3s deadlines, so a loser that was still alive would show itself by
  // setting later_ran.
  advance(5s);
  EXPECT_EQ(winners, (std::vector<std::size_t>{1, 0}));
  EXPECT_FALSE(later_ran);
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

}  // namespace
}  // namespace runtime
