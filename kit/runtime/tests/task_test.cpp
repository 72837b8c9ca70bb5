/*
 * Checks how spawned coroutines end: with a value, a failure, an abort or a cancelled token, and
 * what their handles report in each case. The fixture tests queue work with spawn() and then drive
 * it from the test thread, where run() drains what is ready and advance() moves the manual clock,
 * so an hour's sleep costs no real time. The order matters, since a coroutine must have been run
 * up to its sleep before a test can move time past it or interrupt it there. The last tests use
 * SingleThreadRuntime, which runs coroutines on a thread of its own.
 */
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
  // Falls one second short of the 300 s deadline; the next step reaches it exactly, and that is
  // enough to fire.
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
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // lambda call itself, before spawn() had a task to store it in.
    co_return 0;
  }());
  int value = 0;
  std::string failure;
  auto joiner = spawn(ex(), [](Task<int>* a, Task<int>* b, int* v, std::string* f) -> Awaitable<void> {
    *v = co_await a->join();
    // join() rethrows the task's own exception in the coroutine that awaits it, so the failure is
    // caught here and not where the task was spawned.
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
        // Rethrowing lets the task end as cancelled. Swallowing the error would carry on to the
        // line that sets *end.
        throw;
      }
      *end = true;
    }(&reached_end, &saw_cancel));
    // Brings the task to its sleep inside the try block; the handle dies at the brace below, and
    // the abort then surfaces as an exception from sleep().
    run();
  }
  run();
  EXPECT_TRUE(saw_cancel);
  // Goes well past the 10 s deadline, to show that the aborted sleep cannot resume the body later.
  advance(20s);
  EXPECT_FALSE(reached_end);
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

TEST_F(TaskTest, DetachedTaskRunsOn) {
  bool done = false;
  // The handle is a temporary. Without detach() it would be destroyed at the end of this statement
  // and abort the task.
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
    // wait() puts the outcome in a JoinResult where join() would throw, so a cancelled task can be
    // inspected without a catch.
    out->emplace(co_await task->wait());
  }(&t, &r));
  run();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->cancelled());
  EXPECT_TRUE(is_cancellation(r->error));
}

TEST_F(TaskTest, CancellingAParentTokenAbortsTheTask) {
  CancellationToken root;
  // The task gets a child token, so cancelling the root has to pass down to it.
  auto t = spawn(
      ex(), []() -> Awaitable<void> { co_await sleep(1h); }(), root.child());
  run();
  root.cancel();
  run();
  EXPECT_TRUE(t.is_finished());
}

TEST_F(TaskTest, BlockOnReturnsTheResult) {
  EXPECT_EQ(block_on(io_, []() -> Awaitable<int> { co_return 7; }()), 7);
  // Nobody advances the manual clock, so the sleep can never end. block_on() throws
  // std::logic_error when it runs out of work, and does not hang.
  EXPECT_THROW(block_on(io_, []() -> Awaitable<void> { co_await sleep(1s); }()), std::logic_error);
}

TEST_F(TaskTest, BlockOnRethrowsTheFailureAndAbortsAnOperationThatCannotEnd) {
  try {
    block_on(io_, []() -> Awaitable<int> {
      throw std::runtime_error("boom");
      co_return 0;
    }());
    ADD_FAILURE() << "block_on returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  // An operation that waits for time nobody moves: block_on gives up, and the operation is
  // aborted rather than left to write its value later.
  bool cancelled = false;
  EXPECT_THROW(block_on(io_,
                        [](bool* c) -> Awaitable<int> {
                          try {
                            co_await sleep(1h);
                          } catch (const SystemError&) {
                            *c = true;
                            throw;
                          }
                          co_return 1;
                        }(&cancelled)),
               std::logic_error);
  // Lets the aborted operation unwind while the flag it writes to is still in scope.
  run();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

TEST_F(TaskTest, AHandleWithoutATaskCannotBeJoined) {
  Task<int> empty;
  auto detached = spawn(ex(), []() -> Awaitable<int> { co_return 1; }());
  detached.detach();
  // A default-constructed handle and a detached one must behave alike: not valid, with id 0.
  for (Task<int>* t : {&empty, &detached}) {
    EXPECT_FALSE(t->valid());
    EXPECT_EQ(t->id(), 0u);
    // The first pass tries wait() and the second join(). Without a task even wait() throws, since
    // there is no outcome to report.
    for (int joined = 0; joined < 2; ++joined) {
      try {
        if (joined) {
          block_on(io_, t->join());
        } else {
          block_on(io_, t->wait());
        }
        ADD_FAILURE() << "an empty handle was joined";
      } catch (const SystemError& e) {
        EXPECT_EQ(e.code(), make_error_code(RuntimeErrc::TaskDetached));
      }
    }
  }
  JoinSet<int> set;
  EXPECT_THROW(set.add(Task<int>()), SystemError);
  EXPECT_TRUE(set.empty());
}

TEST_F(TaskTest, TaskUnderACancelledTokenDoesNotStart) {
  CancellationToken parent;
  // Cancelled before the spawn, so the body must not run at all; waiting on the handle still
  // completes, with a cancelled result.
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
  // The abort races with the runtime's thread picking up the new task. Repeating it gives both
  // orders a chance, and the hour-long sleep means that only the abort can end the wait soon.
  for (int i = 0; i < 20; ++i) {
    auto t = spawn(rt.executor(), []() -> Awaitable<void> { co_await sleep(1h); }());
    t.abort();
    auto r = rt.block_on(
        [](Task<void>* task) -> Awaitable<JoinResult<void>> { co_return co_await task->wait(); }(&t));
    EXPECT_TRUE(r.cancelled());
  }
}

TEST(SingleThreadRuntimeTest, BlockOnRethrowsTheFailureAndRunsVoidOperations) {
  SingleThreadRuntime rt;
  EXPECT_THROW(rt.block_on([]() -> Awaitable<std::string> {
    throw std::runtime_error("boom");
    co_return std::string();
  }()),
               std::runtime_error);
  bool ran = false;
  rt.block_on([](bool* r) -> Awaitable<void> {
    *r = true;
    co_return;
  }(&ran));
  EXPECT_TRUE(ran);
  // The same runtime is used again to show that an earlier exception did not stop it.
  EXPECT_EQ(rt.block_on([]() -> Awaitable<std::string> { co_return "after a failure"; }()), "after a failure");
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
