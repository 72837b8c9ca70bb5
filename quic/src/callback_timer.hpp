#pragma once
// A one-shot timer that calls a function on the runtime kit's clock interface, so a manual
// clock drives every transport timer in tests. The connection moves it on almost every packet,
// which a coroutine waiting on runtime::Timer would pay for with an exception each time.
// Single executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/timed_wait.hpp"

namespace quic::detail {

// Nanoseconds since the clock's epoch, the transport's time unit.
inline std::uint64_t to_ns(runtime::Instant t) {
  auto n = t.time_since_epoch().count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

class CallbackTimer {
 public:
  CallbackTimer(runtime::Clock& clock, boost::asio::any_io_executor ex) : clock_(clock), ex_(std::move(ex)) {}
  ~CallbackTimer() { cancel(); }
  CallbackTimer(const CallbackTimer&) = delete;
  CallbackTimer& operator=(const CallbackTimer&) = delete;

  // Calls `fn` on the executor once the clock reaches `deadline_ns`; replaces any earlier
  // schedule.
  void schedule(std::uint64_t deadline_ns, std::function<void()> fn);
  void cancel();

 private:
  runtime::Clock& clock_;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<boost::asio::cancellation_signal> signal_;
  std::weak_ptr<int> armed_;
  std::shared_ptr<std::uint64_t> generation_ = std::make_shared<std::uint64_t>(0);
};

}  // namespace quic::detail
