/*
 * Checks time limits, intervals, timers and the clocks beneath them. Most tests spawn a coroutine
 * that waits, move the manual clock in steps that stop just short of a deadline and then reach it,
 * and look at what the coroutine recorded. Where a limit cuts off a receive, a value is sent
 * afterwards to prove that the abandoned receive did not take it. A pending timer count of zero
 * shows that the losing side of a race left no timer behind. The last two tests read the real
 * system clock.
 */
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <vector>

#include "coroutine_harness/runtime_test.hpp"
#include "runtime/timed_wait.hpp"
#include "runtime/until.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using coroutine_harness::RuntimeTest;

// The public forwarders exist for fire_times_after_stall(), a free function that cannot reach the
// fixture's protected members.
class TimeTest : public RuntimeTest {
 public:
  ManualClock& clock() { return clock_; }
  Executor executor() { return ex(); }
  void settle() { run(); }
};

TEST_F(TimeTest, TimeoutThrowsTimedOutAndCancelsTheOperation) {
  auto [tx, rx] = channel<int>(1);
  std::optional<boost::system::error_code> code;
  auto t = spawn(ex(), [](Receiver<int>* r, std::optional<boost::system::error_code>* c) -> Awaitable<void> {
    try {
      co_await timeout(5s, r->recv());
    } catch (const SystemError& e) {
      *c = e.code();
    }
  }(&rx, &code));
  run();
  advance(4s);
  EXPECT_FALSE(code.has_value());
  // 4 s + 1 s reaches the 5 s limit exactly, and the limit counts as passed at that instant.
  advance(1s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, make_error_code(RuntimeErrc::TimedOut));
  // The cancelled receive took nothing.
  ASSERT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(rx.size(), 1u);
}

TEST_F(TimeTest, TimeoutReturnsTheValueInTime) {
  std::optional<int> got;
  auto t = spawn(ex(), [](std::optional<int>* g) -> Awaitable<void> {
    *g = co_await timeout(5s, []() -> Awaitable<int> {
      co_await sleep(1s);
      co_return 9;
    }());
  }(&got));
  run();
  advance(1s);
  EXPECT_EQ(got, 9);
  // The operation won after 1 s, so the timer for the 5 s limit must have been withdrawn and not
  // left to fire later.
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

TEST_F(TimeTest, UntilGivesTheValueBeforeTheDeadlineAndNothingAtIt) {
  // A value in time, a failure in time, and a deadline that comes first; the receive it cut
  // short took nothing.
  struct Seen {
    std::optional<int> in_time;
    bool failed = false;
    bool ended = false;
    // Two levels keep two cases apart: the outer one is empty until the step has run, and the
    // inner one is empty when the deadline came first.
    std::optional<std::optional<int>> at_deadline;
  } seen;
  auto [tx, rx] = channel<int>(1);
  const Instant start = clock_.now();
  auto t = spawn(ex(), [](Instant s, Receiver<int>* r, Seen* out) -> Awaitable<void> {
    // All three calls share the absolute deadline s + 5s, so time spent in one is gone for the
    // next. The value comes at 2 s, the failure at 3 s, and the receive has only the remaining 2
    // s.
    auto value = co_await until(s + 5s, []() -> Awaitable<int> {
      co_await sleep(2s);
      co_return 9;
    }());
    out->in_time = value;
    try {
      (void)co_await until(s + 5s, []() -> Awaitable<int> {
        co_await sleep(1s);
        // An error raised before the deadline passes through until() unchanged; only the deadline
        // itself becomes an empty result.
        throw_error(RuntimeErrc::Closed);
      }());
    } catch (const SystemError& e) {
      out->failed = e.code() == make_error_code(RuntimeErrc::Closed);
    }
    out->at_deadline = co_await until(s + 5s, r->recv());
    out->ended = true;
  }(start, &rx, &seen));
  run();
  advance(2s);
  EXPECT_EQ(seen.in_time, 9);
  advance(1s);
  EXPECT_TRUE(seen.failed);
  advance(1s);
  EXPECT_FALSE(seen.ended) << "before the deadline it still waits";
  advance(1s);
  ASSERT_TRUE(seen.ended);
  EXPECT_FALSE(seen.at_deadline.has_value());
  EXPECT_TRUE(t.is_finished());
  EXPECT_EQ(clock_.pending_timers(), 0u);
  ASSERT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(rx.size(), 1u);

  // A deadline already passed answers nothing at once.
  bool late_ended = false;
  std::optional<int> late;
  // The clock now stands 5 s past start, so the result is empty without any advance, although the
  // operation would need a second.
  auto u = spawn(ex(), [](Instant s, bool* ended, std::optional<int>* out) -> Awaitable<void> {
    *out = co_await until(s, []() -> Awaitable<int> {
      co_await sleep(1s);
      co_return 1;
    }());
    *ended = true;
  }(start, &late_ended, &late));
  run();
  ASSERT_TRUE(late_ended);
  EXPECT_FALSE(late.has_value());
}

TEST_F(TimeTest, WithinCountsItsLimitFromTheCall) {
  // A value inside the limit, and a receive that the limit cuts short (it took nothing); the
  // limit runs from the call, not from when the awaiting coroutine gets to it.
  struct Seen {
    std::optional<int> in_time;
    bool cut_short = false;
    bool ended = false;
    bool waitless_ended_first = false;
  } seen;
  auto [tx, rx] = channel<int>(1);
  auto t = spawn(ex(), [](Receiver<int>* r, Seen* out) -> Awaitable<void> {
    out->in_time = co_await within(3s, []() -> Awaitable<int> {
      co_await sleep(2s);
      co_return 9;
    }());
    // Called at 2 s, so the limit ends at 5 s. The coroutine sleeps before awaiting it, and a
    // limit counted from the await would end at 6 s or later.
    auto receiving = within(3s, r->recv());
    co_await sleep(1s);
    const auto received = co_await std::move(receiving);
    out->cut_short = !received.has_value();
    // Even with a limit of zero, an operation that finishes without suspending counts as done in
    // time.
    const auto waitless = co_await within(0s, []() -> Awaitable<void> { co_return; }());
    out->waitless_ended_first = waitless.has_value();
    out->ended = true;
  }(&rx, &seen));
  run();
  advance(2s);
  EXPECT_EQ(seen.in_time, 9);
  advance(2s);
  EXPECT_FALSE(seen.ended) << "a second of its limit is left";
  // Total time is now 2 + 2 + 1 = 5 s, the end of the limit that began at 2 s.
  advance(1s);
  ASSERT_TRUE(seen.ended);
  EXPECT_TRUE(seen.cut_short);
  EXPECT_TRUE(seen.waitless_ended_first) << "an operation that does not wait ends first";
  EXPECT_TRUE(t.is_finished());
  EXPECT_EQ(clock_.pending_timers(), 0u);
  ASSERT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(rx.size(), 1u);
}

// When each tick is seen (offset from the start) when the consumer stalls 35 s after the first
// tick of a 10 s interval.
std::vector<Duration> fire_times_after_stall(TimeTest& fx, MissedTick policy) {
  std::vector<Duration> seen;
  const Instant start = fx.clock().now();
  auto t = spawn(fx.executor(),
                 [](Clock* c, Instant s, MissedTick p, std::vector<Duration>* out) -> Awaitable<void> {
                   Interval iv(10s, p);
                   for (int i = 0; i < 6; ++i) {
                     co_await iv.tick();
                     out->push_back(c->now() - s);
                     // Stalls only after the first tick, so the ticks due at 10, 20 and 30 s pass
                     // while nobody waits for them.
                     if (i == 0) co_await sleep(35s);
                   }
                 }(&fx.clock(), start, policy, &seen));
  // Each round runs what is ready and then jumps to the next timer, so the recorded times are
  // exact due times. It stops when no timer is left, and the cap of 50 keeps a policy that never
  // finishes from looping forever.
  for (int i = 0; i < 50 && !t.is_finished(); ++i) {
    fx.settle();
    if (!fx.clock().advance_to_next()) break;
  }
  fx.settle();
  return seen;
}

TEST_F(TimeTest, IntervalBurstCatchesUpOnMissedTicksThenKeepsTheSchedule) {
  // The missed ticks for 10, 20 and 30 s all come at 35 s, one after another. The original grid
  // then goes on at 40 and 50 s.
  EXPECT_EQ(fire_times_after_stall(*this, MissedTick::Burst),
            (std::vector<Duration>{0s, 35s, 35s, 35s, 40s, 50s}));
}

TEST_F(TimeTest, IntervalDelayFiresOnceThenCountsFromNow) {
  // The three missed ticks shrink to one at 35 s, and the schedule restarts from there: 45, 55, 65
  // and 75 s.
  EXPECT_EQ(fire_times_after_stall(*this, MissedTick::Delay),
            (std::vector<Duration>{0s, 35s, 45s, 55s, 65s, 75s}));
}

TEST_F(TimeTest, TimerDeadlineCanBeMovedAndWaitsEndOnCancel) {
  Timer timer;
  timer.expires_after(10s);
  std::vector<std::string> log;
  auto t = spawn(ex(), [](Timer* tm, std::vector<std::string>* l) -> Awaitable<void> {
    // Moving the deadline ends a pending wait with an error, so the loop has to wait again to pick
    // up the new one.
    for (;;) {
      try {
        co_await tm->wait();
        l->push_back("fired");
        co_return;
      } catch (const SystemError&) {
        l->push_back("moved");
      }
    }
  }(&timer, &log));
  run();
  advance(5s);
  timer.expires_after(10s);  // now due at 15 s
  run();
  // Stops at 14 s. The old deadline of 10 s has gone by without firing, which proves that it was
  // replaced.
  advance(9s);
  EXPECT_EQ(log, (std::vector<std::string>{"moved"}));
  advance(1s);
  EXPECT_EQ(log, (std::vector<std::string>{"moved", "fired"}));
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

TEST_F(TimeTest, WallClockSteppedBackLeavesTimersAlone) {
  bool woke = false;
  auto t = spawn(ex(), [](bool* w) -> Awaitable<void> {
    co_await sleep(10s);
    *w = true;
  }(&woke));
  run();
  const auto wall = clock_.wall_now();
  // Sleeps follow the monotonic clock, so the 10 s wait neither stretches nor shrinks. The wall
  // clock runs on from its new setting, an hour back plus the 10 s.
  clock_.set_wall(wall - 1h);
  EXPECT_EQ(clock_.wall_now(), wall - 1h);
  advance(10s);
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock_.wall_now(), wall - 1h + 10s);
}

TEST_F(TimeTest, SuspendMovesBootTimeButNotMonotonicTime) {
  const auto mono = clock_.now();
  const auto boot = clock_.since_boot();
  // Models a sleeping machine: boot time counts the hour and monotonic time does not.
  clock_.suspend_for(1h);
  EXPECT_EQ(clock_.now(), mono);
  EXPECT_EQ(clock_.since_boot(), boot + 1h);
}

TEST(SystemClockTest, ReadsLiveClocks) {
  auto& c = SystemClock::instance();
  const Instant a = c.now();
  const Instant b = c.now();
  // Two reads may fall on the same clock tick, so equality has to be allowed.
  EXPECT_LE(a, b);
  EXPECT_GT(c.since_boot(), Duration::zero());
  EXPECT_GT(c.wall_now().time_since_epoch(), Duration::zero());
  // Compared by address: with no ScopedClock in force, the current clock is this very instance.
  EXPECT_EQ(&current_clock(), &c);
}

// A deadline already passed needs no timer: the wait completes posted (never inline), with
// success, at the next turn of the executor.
TEST(SystemClockTest, AWaitForAPassedDeadlineCompletesAtTheNextTurn) {
  auto& c = SystemClock::instance();
  boost::asio::io_context io;
  // Covers a deadline that is just reached, one a second old, and a default-constructed Instant.
  for (const Instant deadline : {c.now(), c.now() - 1s, Instant{}}) {
    std::optional<boost::system::error_code> code;
    c.async_wait_until(io.get_executor(), deadline, [&code](boost::system::error_code ec) { code = ec; });
    EXPECT_FALSE(code.has_value());
    // An io_context that ran out of work stays stopped, and poll() would then run nothing. From
    // the second deadline on, this call is what lets the new handler run.
    io.restart();
    EXPECT_EQ(io.poll(), 1u);
    ASSERT_TRUE(code.has_value());
    // A default error_code converts to false, which here means success.
    EXPECT_FALSE(*code);
  }
}

}  // namespace
}  // namespace runtime
