#include "connection_timeout/connection_timeout.hpp"

#include <chrono>

#include "runtime/executor.hpp"
#include "runtime/time.hpp"

namespace connection_timeout {

namespace detail {

runtime::Executor default_task_executor() {
  return runtime::application_pool().executor();
}

}  // namespace detail

boost::asio::awaitable<void> pausableSleep(runtime::Duration duration,
                                           std::shared_ptr<ConnectionTimeoutPause> pause,
                                           runtime::Clock& clock) {
  constexpr runtime::Duration kSlice = std::chrono::milliseconds(100);
  runtime::Duration remaining = duration;
  // Bounded: every slice either counts (remaining shrinks) or ends while
  // paused, and a pause is held only by a caller that is itself running.
  while (remaining > runtime::Duration::zero()) {
    const runtime::Duration step = remaining > kSlice ? kSlice : remaining;
    co_await runtime::sleep(step, clock);
    if (!pause->isPaused()) remaining -= step;
  }
}

}  // namespace connection_timeout
