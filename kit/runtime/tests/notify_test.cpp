// Notify: waiters on a condition of their own, woken by notify_all().
#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "coroutine_harness/runtime_test.hpp"
#include "runtime/notify.hpp"

namespace runtime {
namespace {

using coroutine_harness::RuntimeTest;

class NotifyTest : public RuntimeTest {};

Awaitable<void> wait_for_level(Notify* n, const int* level, int want, int* woke) {
  co_await n->wait_until([level, want] { return *level >= want; });
  ++*woke;
}

TEST_F(NotifyTest, AWaiterReturnsOnlyOnceItsConditionHolds) {
  Notify n;
  int level = 0;
  int woke = 0;
  auto t = spawn(ex(), wait_for_level(&n, &level, 2, &woke));
  run();
  EXPECT_EQ(woke, 0);
  level = 1;
  n.notify_all();  // woken, the condition does not hold yet: it waits on
  run();
  EXPECT_EQ(woke, 0);
  level = 2;
  run();  // a change nobody was told of wakes nobody
  EXPECT_EQ(woke, 0);
  n.notify_all();
  run();
  EXPECT_EQ(woke, 1);
  EXPECT_TRUE(t.is_finished());

  // A condition that holds already returns at once, with no notify at all.
  auto again = spawn(ex(), wait_for_level(&n, &level, 1, &woke));
  run();
  EXPECT_EQ(woke, 2);
}

TEST_F(NotifyTest, NotifyAllWakesEveryWaiterButIsNotKeptForLaterOnes) {
  Notify n;
  int level = 0;
  int woke = 0;
  std::vector<Task<void>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(spawn(ex(), wait_for_level(&n, &level, 1, &woke)));
  run();
  level = 1;
  n.notify_all();
  run();
  EXPECT_EQ(woke, 3);

  // wait() counts only the notifies that come after it started.
  n.notify_all();
  int plain = 0;
  auto t = spawn(ex(), [](Notify* no, int* count) -> Awaitable<void> {
    co_await no->wait();
    ++*count;
  }(&n, &plain));
  run();
  EXPECT_EQ(plain, 0);
  n.notify_all();
  run();
  EXPECT_EQ(plain, 1);
}

TEST_F(NotifyTest, ACancelledWaiterEndsAndTheOthersStillWake) {
  Notify n;
  int level = 0;
  int woke = 0;
  auto cancelled = spawn(ex(), wait_for_level(&n, &level, 1, &woke));
  auto other = spawn(ex(), wait_for_level(&n, &level, 1, &woke));
  run();
  cancelled.abort();
  run();
  auto end = block_on(io_, cancelled.wait());
  EXPECT_TRUE(end.cancelled());
  level = 1;
  n.notify_all();
  run();
  EXPECT_EQ(woke, 1);
  EXPECT_TRUE(other.is_finished());
}

TEST_F(NotifyTest, DestroyingTheNotifyEndsItsWaitsWithTheCancellationError) {
  auto n = std::make_unique<Notify>();
  int level = 0;
  int woke = 0;
  auto t = spawn(ex(), wait_for_level(n.get(), &level, 1, &woke));
  run();
  n.reset();
  run();
  EXPECT_EQ(woke, 0);
  auto end = block_on(io_, t.wait());
  EXPECT_TRUE(end.failed());
  EXPECT_TRUE(is_cancellation(end.error));
}

TEST_F(NotifyTest, AnInlineNotifyResumesTheWaitersOfItsOwnExecutorBeforeItReturns) {
  Notify n;
  int level = 0;
  int woke = 0;
  // One waiter that parks again after every wake-up, one on another io_context.
  auto looping = spawn(ex(), [](Notify* no, int* count) -> Awaitable<void> {
    for (;;) {
      co_await no->wait();
      ++*count;
    }
  }(&n, &woke));
  boost::asio::io_context other;
  int other_woke = 0;
  auto elsewhere = spawn(other.get_executor(), wait_for_level(&n, &level, 1, &other_woke));
  run();
  runtime::run_until_idle(other);

  // From a handler of this executor: the waiter has run (and parked again, not woken twice)
  // by the time the call returns; the other executor's waiter is only posted.
  level = 1;
  int seen_in_handler = -1;
  boost::asio::post(ex(), [&] {
    n.notify_all_inline();
    seen_in_handler = woke;
  });
  run();
  EXPECT_EQ(seen_in_handler, 1);
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(other_woke, 0);
  runtime::run_until_idle(other);
  EXPECT_EQ(other_woke, 1);

  // notify_all() from a handler resumes nobody inside it.
  boost::asio::post(ex(), [&] {
    n.notify_all();
    seen_in_handler = woke;
  });
  run();
  EXPECT_EQ(seen_in_handler, 1);
  EXPECT_EQ(woke, 2);

  // From outside the executor (this thread runs none of its handlers now), it is a plain post.
  n.notify_all_inline();
  EXPECT_EQ(woke, 2);
  run();
  EXPECT_EQ(woke, 3);
  EXPECT_FALSE(looping.is_finished());
  looping.abort();
  run();
}

TEST(NotifyCrossThreadTest, ANotifyFromAnotherThreadIsNeverLost) {
  // The waiter's condition changes on another thread just before each notify: a waiter that
  // checked too early is parked by then and gets the wake-up.
  SingleThreadRuntime rt;
  Notify n;
  std::atomic<int> level{0};
  constexpr int kRounds = 200;
  auto waiter = spawn(rt.executor(), [](Notify* no, std::atomic<int>* lv) -> Awaitable<int> {
    int seen = 0;
    for (int want = 1; want <= kRounds; ++want) {
      co_await no->wait_until([lv, want] { return lv->load() >= want; });
      seen = want;
    }
    co_return seen;
  }(&n, &level));
  std::thread notifier([&] {
    for (int i = 1; i <= kRounds; ++i) {
      level.store(i);
      n.notify_all();
    }
  });
  notifier.join();
  int seen = rt.block_on([](Task<int>* w) -> Awaitable<int> {
    co_return co_await timeout(std::chrono::seconds(30), w->join(), SystemClock::instance());
  }(&waiter));
  EXPECT_EQ(seen, kRounds);
}

}  // namespace
}  // namespace runtime
