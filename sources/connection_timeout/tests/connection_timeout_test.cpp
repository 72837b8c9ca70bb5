/*
 * Drives withConnectionTimeout, withPromptCancellation and ConnectionTimeoutPause step by step on
 * an io_context that the tests poll themselves, with a manual clock that moves only through
 * advance(). A one-shot gate decides when the operation ends and with what result, and discarded_
 * collects the values handed to the discard function. A typical test starts a call, runs until
 * idle so that it parks, then opens the gate, advances the clock or cancels, and runs until idle
 * again before it checks the caller.
 */
#include "connection_timeout/connection_timeout.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "concurrency_support/one_shot_continuation.hpp"
#include "runtime/clock.hpp"
#include "coroutine_harness/coroutine_harness.hpp"

namespace connection_timeout {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using concurrency_support::OneShotContinuation;
using runtime::run_until_idle;
using coroutine_harness::start;

// A type of its own lets is_timed_out tell the limit apart from a cancellation and from the
// operation's std::logic_error.
struct TimedOut : std::runtime_error {
  TimedOut() : std::runtime_error("timed out") {}
};

class ConnectionTimeoutTest : public ::testing::Test {
 protected:
  ConnectionTimeoutTest() : scoped_(clock_) {}
  // The operation and discard lambdas hold `this`, so a parked operation has to end while the
  // members still exist. The value -1 makes it return normally; -2 would make it throw.
  ~ConnectionTimeoutTest() override {
    gate_->resume(-1);  // let an operation that still waits end
    run_until_idle(io_);
  }

  void advance(runtime::Duration d) {
    clock_.advance(d);
    run_until_idle(io_);
  }

  // An operation that waits for the gate and ignores cancellation.
  std::function<asio::awaitable<int>()> gated_operation() {
    return [this]() -> asio::awaitable<int> {
      ++started_;
      const int v = co_await gate_->wait();
      // -2 is the tests' signal for a failing operation; other values are returned as they are.
      if (v == -2) throw std::logic_error("operation failed");
      co_return v;
    };
  }
  std::function<asio::awaitable<void>(int)> discard() {
    return [this](int v) -> asio::awaitable<void> {
      discarded_.push_back(v);
      co_return;
    };
  }
  asio::awaitable<int> limited(runtime::Duration limit,
                               std::shared_ptr<ConnectionTimeoutPause> pause = nullptr) {
    return withConnectionTimeout<int>(limit, std::move(pause), std::make_exception_ptr(TimedOut()), discard(),
                                      gated_operation(), io_.get_executor());
  }

  asio::io_context io_;
  runtime::ManualClock clock_;
  // Declared after clock_, which it is built from, so it is also destroyed first.
  runtime::ScopedClock scoped_;
  std::shared_ptr<OneShotContinuation<int>> gate_ = std::make_shared<OneShotContinuation<int>>();
  int started_ = 0;
  std::vector<int> discarded_;
};

// Rethrows to look at the dynamic type; a null pointer, meaning no error, gives false.
bool is_timed_out(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const TimedOut&) {
    return true;
  } catch (...) {
  }
  return false;
}

TEST_F(ConnectionTimeoutTest, OperationWinsBeforeTheLimit) {
  auto caller = start(io_, limited(1s));
  run_until_idle(io_);
  EXPECT_EQ(clock_.pending_timers(), 1u);
  gate_->resume(5);
  run_until_idle(io_);
  EXPECT_EQ(caller.get(), 5);
  EXPECT_EQ(clock_.pending_timers(), 0u);  // the timeout task was cancelled
  // Goes past the 1 s limit to show that no late timeout discards a value the caller already
  // received.
  advance(2s);
  EXPECT_TRUE(discarded_.empty());
}

TEST_F(ConnectionTimeoutTest, OperationErrorIsThrown) {
  auto caller = start(io_, limited(1s));
  run_until_idle(io_);
  gate_->resume(-2);
  run_until_idle(io_);
  EXPECT_THROW(caller.get(), std::logic_error);
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

TEST_F(ConnectionTimeoutTest, TimeoutWinsAndTheLateValueIsDiscardedOnce) {
  auto caller = start(io_, limited(1s));
  run_until_idle(io_);
  // Pins the boundary: at 999 ms the call still waits, and the next millisecond, exactly 1 s, ends
  // it.
  advance(999ms);
  EXPECT_FALSE(caller.done());
  advance(1ms);
  EXPECT_TRUE(is_timed_out(caller.error()));
  gate_->resume(9);
  run_until_idle(io_);
  // A second resume of the same one-shot must have no effect, so only 9 is discarded and 10
  // appears nowhere.
  gate_->resume(10);
  run_until_idle(io_);
  EXPECT_EQ(discarded_, std::vector<int>{9});
}

TEST_F(ConnectionTimeoutTest, CallerCancelledBeforeTheStartRunsNothing) {
  auto caller = start(io_, coroutine_harness::after_cancellation(limited(1s)));
  run_until_idle(io_);
  caller.cancel();
  run_until_idle(io_);
  EXPECT_TRUE(caller.cancelled());
  // No start and no timer: the call ended before it launched the operation or the limit.
  EXPECT_EQ(started_, 0);
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

TEST_F(ConnectionTimeoutTest, CallerCancelledWhileRunningReturnsAtOnce) {
  auto caller = start(io_, limited(1s));
  run_until_idle(io_);
  caller.cancel();
  run_until_idle(io_);
  // The gate is still closed here, so the caller came back without waiting for the operation.
  EXPECT_TRUE(caller.cancelled());
  EXPECT_EQ(clock_.pending_timers(), 0u);
  gate_->resume(3);  // the operation ignored cancellation; its value is discarded
  run_until_idle(io_);
  EXPECT_EQ(discarded_, std::vector<int>{3});
}

TEST_F(ConnectionTimeoutTest, CallerCancelledBetweenValueAndClaim) {
  // The caller runs on an executor of its own, so its cancellation can reach
  // it after the value was handed over and before it runs again.
  asio::io_context caller_io;
  auto caller = start(caller_io, limited(1s));
  // The caller's context goes first so that the call gets under way; then io_ runs the operation
  // up to the gate.
  run_until_idle(caller_io);
  run_until_idle(io_);
  caller.cancel();  // queued on the caller's executor
  gate_->resume(7);
  run_until_idle(io_);  // the operation delivers its value to the caller
  run_until_idle(caller_io);
  EXPECT_TRUE(caller.cancelled());
  EXPECT_EQ(discarded_, std::vector<int>{7});
}

TEST_F(ConnectionTimeoutTest, PauseHeldAcrossTheWholeLimit) {
  auto pause = std::make_shared<ConnectionTimeoutPause>();
  auto release = std::make_shared<OneShotContinuation<int>>();
  auto holder = start(
      io_, pause->whilePaused([release]() -> asio::awaitable<int> { co_return co_await release->wait(); }));
  run_until_idle(io_);
  // An assertion, because the steps below mean nothing unless the pause is held before the limit
  // starts.
  ASSERT_TRUE(pause->isPaused());
  auto caller = start(io_, limited(300ms, pause));
  run_until_idle(io_);
  for (int i = 0; i < 30; ++i) advance(100ms);  // 3 s paused: nothing counts
  EXPECT_FALSE(caller.done());
  release->resume(0);
  run_until_idle(io_);
  EXPECT_FALSE(pause->isPaused());
  // The full 300 ms are still left after the pause: 200 ms of running time leave the caller
  // waiting, and the third 100 ms end it.
  advance(100ms);
  advance(100ms);
  EXPECT_FALSE(caller.done());
  advance(100ms);
  EXPECT_TRUE(is_timed_out(caller.error()));
  EXPECT_EQ(holder.get(), 0);
}

TEST_F(ConnectionTimeoutTest, LimitOfZeroElapsesAtOnce) {
  // The clock is never advanced here, so both limits must elapse without any time passing.
  for (auto limit : {runtime::Duration::zero(), runtime::Duration(-5s)}) {
    auto caller = start(io_, limited(limit));
    run_until_idle(io_);
    EXPECT_TRUE(is_timed_out(caller.error()));
    gate_->resume(1);
    run_until_idle(io_);
    // The old gate is used up, so the next round needs a new one. It is replaced only after the
    // operation has run to its end, because that operation was waiting on the old object.
    gate_ = std::make_shared<OneShotContinuation<int>>();
  }
  // The operation is started even with no time left, and its value is discarded once in each of
  // the two rounds.
  EXPECT_EQ(discarded_, (std::vector<int>{1, 1}));
}

TEST_F(ConnectionTimeoutTest, PromptCancellationNeverTimesOut) {
  auto caller = start(io_, withPromptCancellation<int>(discard(), gated_operation(), io_.get_executor()));
  run_until_idle(io_);
  EXPECT_EQ(clock_.pending_timers(), 0u);
  advance(24h);
  EXPECT_FALSE(caller.done());
  gate_->resume(4);
  run_until_idle(io_);
  EXPECT_EQ(caller.get(), 4);
}

TEST(ConnectionTimeoutPauseTest, NestedAndOverlappingPauses) {
  asio::io_context io;
  ConnectionTimeoutPause pause;
  auto a = std::make_shared<OneShotContinuation<int>>();
  auto b = std::make_shared<OneShotContinuation<int>>();
  auto first = start(io, pause.whilePaused([a]() -> asio::awaitable<int> { co_return co_await a->wait(); }));
  auto second = start(io, pause.whilePaused([b]() -> asio::awaitable<int> { co_return co_await b->wait(); }));
  run_until_idle(io);
  EXPECT_TRUE(pause.isPaused());
  a->resume(1);
  run_until_idle(io);
  // One of two holders has left, so the pause lasts until the second one ends too.
  EXPECT_TRUE(pause.isPaused());
  b->resume(2);
  run_until_idle(io);
  EXPECT_FALSE(pause.isPaused());
  // A body that throws still ends its pause.
  auto failing = start(io, pause.whilePaused([]() -> asio::awaitable<void> {
    // The co_return after the throw makes this lambda a coroutine, so the exception is raised
    // inside the awaited body and not by the call that creates it.
    throw std::runtime_error("x");
    co_return;
  }));
  run_until_idle(io);
  EXPECT_TRUE(failing.failed());
  EXPECT_FALSE(pause.isPaused());
}

}  // namespace
}  // namespace connection_timeout
