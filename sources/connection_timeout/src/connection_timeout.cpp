#include "connection_timeout/connection_timeout.hpp"

#include "runtime/executor.hpp"
#include "runtime/select.hpp"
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
  auto holders = pause->holders();
  runtime::Duration remaining = duration;
  // Bounded: each turn either ends the sleep, or waits for the pause to come or go and counts
  // the time that passed unpaused.
  while (remaining > runtime::Duration::zero()) {
    if (holders.get_and_update() > 0) {
      (void)co_await holders.wait_for([](const std::int64_t& d) { return d == 0; });
      continue;
    }
    const runtime::Instant started = clock.now();
    auto first = co_await runtime::select_biased(
        runtime::sleep(remaining, clock), holders.wait_for([](const std::int64_t& d) { return d > 0; }));
    if (first.index() == 0) co_return;
    remaining -= clock.now() - started;
  }
}

}  // namespace connection_timeout
