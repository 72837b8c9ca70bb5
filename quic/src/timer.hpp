#pragma once
// The clock and timers of the transport. One narrow seam, so the clock can be swapped for
// a manual one in tests.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>

namespace quic::detail {

// A one-shot timer; scheduling again replaces the previous deadline.
class Timer {
 public:
  virtual ~Timer() = default;
  // Calls `fn` on the executor once the clock reaches `deadline_ns`.
  virtual void schedule(std::uint64_t deadline_ns, std::function<void()> fn) = 0;
  virtual void cancel() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic nanoseconds.
  virtual std::uint64_t now() = 0;
  virtual std::unique_ptr<Timer> make_timer(const boost::asio::any_io_executor& ex) = 0;
};

std::shared_ptr<Clock> default_clock();

}  // namespace quic::detail
