#include <chrono>
#include <stdexcept>
#include <string>

#include "coroutine_harness/runtime_test.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using coroutine_harness::RuntimeTest;

class TaskTest : public RuntimeTest {};

TEST_F(TaskTest, ManualClockFiresALongTimerAtOnceWhenAdvanced) {
  bool woke = false;
  auto t = spawn(ex(), [](bool* w) -> Awaitable<void> {
    co_await sleep(300s);
    *w = true;
  }(&woke));
  run();
  EXPECT_FALSE(woke);
  advance(299s);
  EXPECT_FALSE(woke);
  advance(1s);
  EXPECT_TRUE(woke);
  EXPECT_TRUE(t.is_finished());
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

TEST_F(TaskTest, JoinReturnsTheValueOrRethrowsTheFailure) {
  auto ok = spawn(ex(), []() -> Awaitable<int> { co_return 42; }());
  auto bad = spawn(ex(), []() -> Awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  }());
  int value = 0;
  std::string failure;
  auto joiner = spawn(ex(), [](Task<int>* a, Task<int>* b, int* v, std::string* f) -> Awaitable<void> {
    *v = co_await a->join();
    try {
      co_await b->join();
    } catch (const std::runtime_error& e) {
      *f = e.what();
    }
  }(&ok, &bad, &value, &failure));
  run();
  EXPECT_EQ(value, 42);
  EXPECT_EQ(failure, "boom");
}

TEST_F(TaskTest, DroppingTheHandleAbortsTheTask) {
  bool reached_end = false;
  bool saw_cancel = false;
  {
    auto t = spawn(ex(), [](bool* end, bool* cancelled) -> Awaitable<void> {
      try {
        co_await sleep(10s);
      } catch (const SystemError&) {
        *cancelled = true;
        throw;
      }
      *end = true;
    }(&reached_end, &saw_cancel));
    run();
  }
  run();
  EXPECT_TRUE(saw_cancel);
  advance(20s);
  EXPECT_FALSE(reached_end);
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

TEST_F(TaskTest, DetachedTaskRunsOn) {
  bool done = false;
  spawn(ex(),
        [](bool* d) -> Awaitable<void> {
          co_await sleep(1s);
          *d = true;
        }(&done))
      .detach();
  run();
  advance(1s);
  EXPECT_TRUE(done);
}

TEST_F(TaskTest, AbortedTaskReportsCancelledNotFailed) {
  auto t = spawn(ex(), []() -> Awaitable<int> {
    co_await sleep(1h);
    co_return 1;
  }());
  run();
  t.abort();
  std::optional<JoinResult<int>> r;
  auto w = spawn(ex(), [](Task<int>* task, std::optional<JoinResult<int>>* out) -> Awaitable<void> {
    out->emplace(co_await task->wait());
  }(&t, &r));
  run();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->cancelled());
  EXPECT_TRUE(is_cancellation(r->error));
}

TEST_F(TaskTest, CancellingAParentTokenAbortsTheTask) {
  CancellationToken root;
  auto t = spawn(
      ex(), []() -> Awaitable<void> { co_await sleep(1h); }(), root.child());
  run();
  root.cancel();
  run();
  EXPECT_TRUE(t.is_finished());
}

TEST_F(TaskTest, BlockOnReturnsTheResult) {
  EXPECT_EQ(block_on(io_, []() -> Awaitable<int> { co_return 7; }()), 7);
  EXPECT_THROW(block_on(io_, []() -> Awaitable<void> { co_await sleep(1s); }()), std::logic_error);
}

TEST_F(TaskTest, TaskUnderACancelledTokenDoesNotStart) {
  CancellationToken parent;
  parent.cancel();
  bool started = false;
  auto t = spawn(
      ex(),
      [](bool* s) -> Awaitable<void> {
        *s = true;
        co_return;
      }(&started),
      parent);
  std::optional<JoinResult<void>> r;
  auto w = spawn(ex(), [](Task<void>* task, std::optional<JoinResult<void>>* out) -> Awaitable<void> {
    out->emplace(co_await task->wait());
  }(&t, &r));
  run();
  EXPECT_FALSE(started);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->cancelled());
}

TEST(SingleThreadRuntimeTest, AbortFromAnotherThreadRightAfterSpawnReachesTheTask) {
  ManualClock clock;
  ScopedClock scoped(clock);
  SingleThreadRuntime rt;
  for (int i = 0; i < 20; ++i) {
    auto t = spawn(rt.executor(), []() -> Awaitable<void> { co_await sleep(1h); }());
    t.abort();
    auto r = rt.block_on(
        [](Task<void>* task) -> Awaitable<JoinResult<void>> { co_return co_await task->wait(); }(&t));
    EXPECT_TRUE(r.cancelled());
  }
}

TEST(SingleThreadRuntimeTest, BlockOnRunsOnTheRuntimeThread) {
  SingleThreadRuntime rt;
  bool on_thread = false;
  int v = rt.block_on([](SingleThreadRuntime* r, bool* on) -> Awaitable<int> {
    *on = r->running_in_this_thread();
    co_return 5;
  }(&rt, &on_thread));
  EXPECT_EQ(v, 5);
  EXPECT_TRUE(on_thread);
}

}  // namespace
}  // namespace runtime
