/*
 * Suspends coroutines until a deadline on a given Clock. sleep_until is the base: sleep turns a
 * duration into a deadline, Timer races it against a change of its own deadline, and Interval
 * repeats it on a schedule. Timer waiters share a State whose generation tells them that the
 * deadline they started with no longer holds. The Clock is kept by reference or pointer, so it
 * must outlive whatever uses it.
 */
#include "runtime/time.hpp"
#include "runtime/timed_wait.hpp"

#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime {

using boost::system::error_code;

Awaitable<void> sleep(Duration d, Clock& clock) {
  // Not a coroutine: the deadline is fixed when sleep is called, not when the result is awaited.
  return sleep_until(clock.now() + d, clock);
}

Awaitable<void> sleep_until(Instant deadline, Clock& clock) {
  if (clock.now() >= deadline) co_return;
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [&clock, &ex, deadline](auto handler) {
        clock.async_wait_until(ex, deadline, TimerHandler(std::move(handler)));
      },
      asio::use_awaitable);
}

struct Timer::State {
  std::mutex mutex;
  Instant expiry;
  std::uint64_t generation = 0;  // moves on with every new deadline or cancel
  detail::WaitQueue moved;
};

Timer::Timer(Clock& clock) : clock_(&clock), state_(std::make_shared<State>()) {
  state_->expiry = clock.now();
}

Timer::~Timer() {
  cancel();
}

void Timer::expires_at(Instant deadline) {
  std::lock_guard lock(state_->mutex);
  state_->expiry = deadline;
  ++state_->generation;
  state_->moved.notify_all();
}

Instant Timer::expiry() const {
  std::lock_guard lock(state_->mutex);
  return state_->expiry;
}

void Timer::cancel() {
  std::lock_guard lock(state_->mutex);
  ++state_->generation;
  state_->moved.notify_all();
}

Awaitable<void> Timer::wait_moved(std::shared_ptr<State> s, std::uint64_t seen) {
  auto ready = [&s, seen] { return s->generation != seen; };
  co_await s->moved.wait(s->mutex, ready, s);
}

Awaitable<void> Timer::wait() {
  auto s = state_;
  Instant deadline;
  std::uint64_t generation;
  {
    std::lock_guard lock(s->mutex);
    deadline = s->expiry;
    // Read under the same lock as the deadline. If this is 3 and expires_at makes it 4 before
    // wait_moved parks, the predicate there already holds and no wake-up is missed.
    generation = s->generation;
  }
  auto r = co_await select_biased(sleep_until(deadline, *clock_), wait_moved(s, generation));
  if (r.index() == 1) throw_cancelled();
}

Interval::Interval(Duration period, MissedTick policy, Clock& clock)
    : Interval(clock.now(), period, policy, clock) {}

// A zero or negative period becomes one Duration unit, so the schedule keeps moving forward.
Interval::Interval(Instant start, Duration period, MissedTick policy, Clock& clock)
    : clock_(&clock),
      period_(period <= Duration::zero() ? Duration(1) : period),
      policy_(policy),
      next_(start) {}

Awaitable<Instant> Interval::tick() {
  const Instant due = next_;
  co_await sleep_until(due, *clock_);
  const Instant now = clock_->now();
  // A tick counts as late once the consumer is a millisecond or more behind it.
  const bool late = now - due >= std::chrono::milliseconds(1);
  // With a 10 ms period, a tick due at 100 and taken at 135 puts the next at 145 under Delay,
  // otherwise at 110, which is already past and so returns at once.
  if (policy_ == MissedTick::Delay && late) {
    next_ = now + period_;
  } else {
    next_ = due + period_;
  }
  co_return due;
}

void Interval::reset() {
  next_ = clock_->now() + period_;
}

}  // namespace runtime
