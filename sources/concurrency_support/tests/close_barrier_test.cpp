/*
 * Checks two helpers for orderly shutdown: a barrier that runs the first close operation and lets
 * other callers wait for it, and a counter of active operations whose waiters go on when it falls
 * to zero. A OneShotContinuation used as a gate keeps the close unfinished while its state is
 * inspected; an unfinished begin() token does the same for the counter. In both, cancelling a
 * waiting caller must not release it early.
 */
#include "concurrency_support/close_barrier.hpp"

#include <gtest/gtest.h>

#include "concurrency_support/one_shot_continuation.hpp"
#include "coroutine_harness/coroutine_harness.hpp"

namespace concurrency_support {
namespace {

namespace asio = boost::asio;
using runtime::run_until_idle;
using coroutine_harness::start;

TEST(AsyncCloseBarrierTest, RunsTheFirstOperationOnceForEveryCaller) {
  asio::io_context io;
  AsyncCloseBarrier barrier;
  auto gate = std::make_shared<OneShotContinuation<int>>();
  int first_runs = 0, second_runs = 0, late_runs = 0;
  auto first = start(io, barrier.close([&]() -> asio::awaitable<void> {
    ++first_runs;
    co_await gate->wait();
  }));
  auto second = start(io, barrier.close([&]() -> asio::awaitable<void> {
    ++second_runs;
    co_return;
  }));
  run_until_idle(io);
  EXPECT_EQ(barrier.phase(), AsyncCloseBarrier::Phase::Closing);
  // Two callers are inside close() but the count is 1: the one whose operation is running is not
  // counted.
  EXPECT_EQ(barrier.waitingCallers(), 1);
  first.cancel();  // cancelling the first caller neither stops the close nor ends the wait
  run_until_idle(io);
  EXPECT_FALSE(first.done());
  EXPECT_FALSE(second.done());
  gate->resume(0);
  run_until_idle(io);
  EXPECT_TRUE(first.done());
  // The earlier cancel() is not reported afterwards either; the first caller returns normally.
  EXPECT_FALSE(first.failed());
  EXPECT_TRUE(second.done());
  EXPECT_EQ(first_runs, 1);
  EXPECT_EQ(second_runs, 0);
  EXPECT_EQ(barrier.phase(), AsyncCloseBarrier::Phase::Closed);

  auto late = start(io, barrier.close([&]() -> asio::awaitable<void> {
    ++late_runs;
    co_return;
  }));
  run_until_idle(io);
  EXPECT_TRUE(late.done());
  // Once the barrier is closed, a new caller returns without its operation being run.
  EXPECT_EQ(late_runs, 0);
}

TEST(AsyncOperationLifetimeTest, WaitersReleasedTogetherInOrderWhenIdle) {
  asio::io_context io;
  auto lifetime = AsyncOperationLifetime::make();
  auto idle_now = start(io, lifetime->waitForIdle());
  run_until_idle(io);
  EXPECT_TRUE(idle_now.done());

  auto operation = lifetime->begin();
  std::vector<int> order;
  auto w1 =
      start(io, [](std::shared_ptr<AsyncOperationLifetime> l, std::vector<int>* o) -> asio::awaitable<void> {
        co_await l->waitForIdle();
        o->push_back(1);
      }(lifetime, &order));
  auto w2 =
      start(io, [](std::shared_ptr<AsyncOperationLifetime> l, std::vector<int>* o) -> asio::awaitable<void> {
        co_await l->waitForIdle();
        o->push_back(2);
      }(lifetime, &order));
  run_until_idle(io);
  w1.cancel();  // not cut short by cancellation
  run_until_idle(io);
  EXPECT_FALSE(w1.done() || w2.done());
  operation->finish();
  run_until_idle(io);
  // Both waiters are released by the same finish() and resume in the order in which they began to
  // wait.
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// The waiter is released by the count falling to zero, not by finding it zero when it runs.
TEST(AsyncOperationLifetimeTest, AWaiterGoesOnThoughAnOperationBeganBeforeItRan) {
  asio::io_context io;
  auto lifetime = AsyncOperationLifetime::make();
  auto first = lifetime->begin();
  auto waiter = start(io, lifetime->waitForIdle());
  run_until_idle(io);
  EXPECT_FALSE(waiter.done());
  // With no run of the context in between, the count goes 1, 0, 1 before the waiter gets its turn.
  first->finish();
  auto second = lifetime->begin();
  run_until_idle(io);
  EXPECT_TRUE(waiter.done());
  EXPECT_FALSE(waiter.failed());
  EXPECT_EQ(lifetime->activeCount(), 1);
}

TEST(AsyncOperationLifetimeTest, AnOperationEndsOnce) {
  auto lifetime = AsyncOperationLifetime::make();
  auto a = lifetime->begin();
  auto b = lifetime->begin();
  EXPECT_EQ(lifetime->activeCount(), 2);
  a->finish();
  // The repeated finish() must not count again; otherwise the count would drop from 2 to 0 while b
  // is still active.
  a->finish();
  EXPECT_EQ(lifetime->activeCount(), 1);
  b->finish();
  b.reset();  // dropping a finished token changes nothing
  EXPECT_EQ(lifetime->activeCount(), 0);
  {
    // Nobody calls finish() on this token, so leaving the scope has to end the operation.
    auto dropped = lifetime->begin();
    EXPECT_EQ(lifetime->activeCount(), 1);
  }
  EXPECT_EQ(lifetime->activeCount(), 0);
}

}  // namespace
}  // namespace concurrency_support
