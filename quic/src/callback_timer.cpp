#include "callback_timer.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <cstdint>

namespace quic::detail {

void CallbackTimer::schedule(std::uint64_t deadline_ns, std::function<void()> fn) {
  cancel();
  auto gen = ++*generation_;
  signal_ = std::make_shared<boost::asio::cancellation_signal>();
  // The wait holds `armed`; once the wait is over (run or destroyed unrun, as when its
  // executor shuts down) there is nothing left to cancel.
  auto armed = std::make_shared<int>(0);
  armed_ = armed;
  std::weak_ptr<std::uint64_t> current = generation_;
  auto deadline = runtime::Instant(runtime::Duration(static_cast<std::int64_t>(
      std::min<std::uint64_t>(deadline_ns, static_cast<std::uint64_t>(INT64_MAX)))));
  clock_.async_wait_until(
      ex_, deadline,
      boost::asio::bind_cancellation_slot(
          signal_->slot(), boost::asio::bind_executor(
                               ex_, [current, gen, fn = std::move(fn), armed](boost::system::error_code ec) {
                                 auto g = current.lock();
                                 if (ec || !g || *g != gen) return;
                                 fn();
                               })));
}

void CallbackTimer::cancel() {
  ++*generation_;
  auto signal = std::move(signal_);
  signal_.reset();
  if (auto armed = armed_.lock(); armed && signal) signal->emit(boost::asio::cancellation_type::all);
  armed_.reset();
}

}  // namespace quic::detail
