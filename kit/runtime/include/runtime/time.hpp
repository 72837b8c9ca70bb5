#pragma once
// Sleeping, timeouts and intervals, all on the Clock interface (current_clock() by default).

#include <cstdint>
#include <memory>
#include <variant>

#include "runtime/clock.hpp"
#include "runtime/select.hpp"

namespace runtime {

/// Waits `d` on `clock`. Cancellable (throws the cancellation error).
Awaitable<void> sleep(Duration d, Clock& clock = current_clock());
/// Waits until `deadline` on `clock`; returns at once when it has passed.
Awaitable<void> sleep_until(Instant deadline, Clock& clock = current_clock());

/// Runs `op` for at most `d`; on expiry `op` is cancelled and RuntimeErrc::TimedOut is thrown.
template <class T>
Awaitable<ValueOf<T>> timeout(Duration d, Awaitable<T> op, Clock& clock = current_clock()) {
  auto r = co_await select_biased(std::move(op), sleep(d, clock));
  if (r.index() == 1) throw_error(RuntimeErrc::TimedOut);
  co_return std::move(std::get<0>(r));
}

/// A one-shot timer whose deadline can be moved, like a socket's idle timer. Moving the deadline
/// or cancelling ends the waits in progress with the cancellation error. Single executor.
class Timer {
 public:
  /// A timer that expires now (waits return at once) until given a deadline.
  explicit Timer(Clock& clock = current_clock());
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void expires_at(Instant deadline);
  void expires_after(Duration d) { expires_at(clock_->now() + d); }
  Instant expiry() const;
  /// Ends the waits in progress (they throw the cancellation error); the deadline stays.
  void cancel();
  /// Waits until the deadline.
  Awaitable<void> wait();

 private:
  struct State;
  static Awaitable<void> wait_moved(std::shared_ptr<State> s, std::uint64_t seen);
  Clock* clock_;
  std::shared_ptr<State> state_;
};

/// What an interval does when ticks were missed (the consumer was late).
enum class MissedTick {
  Burst,  ///< fire the missed ticks at once, back to back, then keep the original schedule
  Delay,  ///< fire once now, then every period from now on
};

/// Periodic ticks. The first tick is at once (or at `start`). Single coroutine at a time.
class Interval {
 public:
  explicit Interval(Duration period, MissedTick policy = MissedTick::Burst, Clock& clock = current_clock());
  Interval(Instant start, Duration period, MissedTick policy = MissedTick::Burst,
           Clock& clock = current_clock());

  /// Waits for the next tick and returns its scheduled instant. Cancel-safe: a cancelled tick
  /// is not consumed.
  Awaitable<Instant> tick();
  /// The next tick is one period from now.
  void reset();
  Duration period() const noexcept { return period_; }
  MissedTick policy() const noexcept { return policy_; }

 private:
  Clock* clock_;
  Duration period_;
  MissedTick policy_;
  Instant next_;
};

}  // namespace runtime
