#pragma once
// Time sources. Every timer, sleep, timeout and interval of the kit reads time through a Clock,
// so tests can swap in a ManualClock and move time without waiting.
//
// Code that only reads time (most protocol logic) includes this header alone, which parses no
// Asio; code that waits, or that implements a Clock, includes "runtime/timed_wait.hpp" for the
// complete executor and handler types of async_wait_until.

#include <chrono>
#include <cstddef>
#include <memory>

// Named here, defined by Asio and Boost.System; clock.cpp includes the definitions after these, so
// a mismatch with the installed Boost fails to compile there.
namespace boost::asio {
class any_io_executor;
template <typename... Signatures>
class any_completion_handler;
}  // namespace boost::asio
namespace boost::system {
class error_code;
}  // namespace boost::system

namespace runtime {

using Duration = std::chrono::nanoseconds;
/// A point on the monotonic clock (never goes back, stops while the machine sleeps).
using Instant = std::chrono::time_point<std::chrono::steady_clock, Duration>;
/// A point on the wall clock (may jump, forwards or back).
using WallTime = std::chrono::time_point<std::chrono::system_clock, Duration>;

/// Completion of a timed wait: success when the deadline passed, operation_aborted when cancelled.
using TimerHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

/// A source of time and of timed wake-ups. Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;

  /// Monotonic now (CLOCK_MONOTONIC for the system clock).
  virtual Instant now() const = 0;
  /// Time since boot, counting time spent suspended (CLOCK_BOOTTIME for the system clock).
  virtual Duration since_boot() const = 0;
  /// Wall-clock now.
  virtual WallTime wall_now() const = 0;

  /// Completes `handler` on its associated executor once now() >= deadline, or with
  /// operation_aborted when the handler's cancellation slot fires first. A deadline already
  /// passed completes at once (posted, never inline). `io` is the waiting coroutine's executor.
  virtual void async_wait_until(const boost::asio::any_io_executor& io, Instant deadline,
                                TimerHandler handler) = 0;
};

/// The live clock of the process.
class SystemClock final : public Clock {
 public:
  Instant now() const override;
  Duration since_boot() const override;
  WallTime wall_now() const override;
  void async_wait_until(const boost::asio::any_io_executor& io, Instant deadline,
                        TimerHandler handler) override;

  /// The one instance.
  static SystemClock& instance();
};

/// A clock for tests: time moves only when told. advance() fires every timer that falls due, in
/// deadline order, by posting its completion to its executor; the caller then runs the executor
/// (see run_until_idle). The wall clock and boot time move with advance() and can also be set on
/// their own (for example stepped back) without touching monotonic time.
class ManualClock final : public Clock {
 public:
  /// Starts at an arbitrary fixed monotonic instant, boot time of one hour and wall time `wall`.
  explicit ManualClock(WallTime wall = WallTime(std::chrono::seconds(1'700'000'000)));
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  Instant now() const override;
  Duration since_boot() const override;
  WallTime wall_now() const override;
  void async_wait_until(const boost::asio::any_io_executor& io, Instant deadline,
                        TimerHandler handler) override;

  /// Moves monotonic, boot and wall time forward by `d` (d >= 0) and fires every due timer.
  void advance(Duration d);
  /// Moves to the earliest pending deadline (if any) and fires what is due there; returns false
  /// when no timer is pending.
  bool advance_to_next();
  /// Sets the wall clock alone (may go back).
  void set_wall(WallTime t);
  /// As a suspend of `d` would: boot and wall time move, monotonic time (and so every timer)
  /// does not.
  void suspend_for(Duration d);

  /// Timers still waiting (cancelled ones are removed at once).
  std::size_t pending_timers() const;
  /// Earliest pending deadline, or Instant::max() when none.
  Instant next_deadline() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

/// The clock that sleeps, timers and intervals use when not given one: the system clock unless a
/// ScopedClock is in force.
Clock& current_clock() noexcept;

/// Makes `clock` the current clock for this object's lifetime (process-wide; for tests). Scopes
/// nest; each restores the clock that was current when it was made.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock) noexcept;
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace runtime
