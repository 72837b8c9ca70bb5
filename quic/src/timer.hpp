#pragma once
// A one-shot timer of the transport on the runtime kit's clock interface, so a manual clock
// drives every transport timer in tests.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/clock.hpp"

namespace quic::detail {

inline std::uint64_t to_ns(runtime::Instant t) {
  auto n = t.time_since_epoch().count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

class Timer {
 public:
  Timer(runtime::Clock& clock, boost::asio::any_io_executor ex) : clock_(clock), ex_(std::move(ex)) {}
  ~Timer() { cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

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
