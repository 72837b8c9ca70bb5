#include "runtime/time.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime {

using boost::system::error_code;

Awaitable<void> sleep(Duration d, Clock& clock) {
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

Interval::Interval(Duration period, MissedTick policy, Clock& clock)
    : Interval(clock.now(), period, policy, clock) {}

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
  if (policy_ == MissedTick::delay && late) {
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
