#pragma once

// Runs one asynchronous operation so that its caller always gets an answer on
// time: the operation's own result, the caller's timeout error when the time
// limit passes first, or the cancellation error as soon as the caller is
// cancelled, even while the operation is still busy and ignores cancellation.
// A value that the operation produces after the caller has stopped waiting is
// handed to `onDiscardedValue`, so that a resource inside it can be closed.
//
// The operation runs as a task of its own on `tasks` (the application pool
// when none is given); the caller waits for it, the limit and its own
// cancellation with the runtime kit's select. Time is read from the current
// clock.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "connection_timeout/detail/race.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"

namespace connection_timeout {

// Stops the timeout clock while a step that must not count against the limit
// is under way. Safe to share between tasks.
class ConnectionTimeoutPause {
 public:
  ConnectionTimeoutPause() = default;
  ConnectionTimeoutPause(const ConnectionTimeoutPause&) = delete;
  ConnectionTimeoutPause& operator=(const ConnectionTimeoutPause&) = delete;

  // Awaits `body()` with the clock paused; calls nest and may overlap.
  template <class Body>
  auto whilePaused(Body body) -> std::invoke_result_t<Body> {
    depth_.modify([](std::int64_t& d) { ++d; });
    std::exception_ptr failure;
    using T = typename std::invoke_result_t<Body>::value_type;
    if constexpr (std::is_void_v<T>) {
      try {
        co_await body();
      } catch (...) {
        failure = std::current_exception();
      }
      leave();
      if (failure) std::rethrow_exception(failure);
    } else {
      std::optional<T> value;
      try {
        value.emplace(co_await body());
      } catch (...) {
        failure = std::current_exception();
      }
      leave();
      if (failure) std::rethrow_exception(failure);
      co_return std::move(*value);
    }
  }

  bool isPaused() const { return depth_.get() > 0; }
  // How many steps hold the pause now, and its changes.
  runtime::WatchReceiver<std::int64_t> holders() const { return depth_.subscribe(); }

 private:
  void leave() {
    depth_.modify([](std::int64_t& d) { --d; });
  }

  runtime::WatchSender<std::int64_t> depth_ = runtime::watch<std::int64_t>(0).first;
};

// The timeout step with a pause: time counts only while nobody holds the pause.
boost::asio::awaitable<void> pausableSleep(runtime::Duration duration,
                                           std::shared_ptr<ConnectionTimeoutPause> pause,
                                           runtime::Clock& clock);

// Runs `operation` with a time limit. Returns its value, or throws its error,
// `timeoutError` when the limit passes first, or the cancellation error when
// the caller is cancelled. A limit of zero or less elapses at once.
template <class T>
boost::asio::awaitable<T> withConnectionTimeout(
    runtime::Duration duration, std::shared_ptr<ConnectionTimeoutPause> pausedBy,
    std::exception_ptr timeoutError, std::function<boost::asio::awaitable<void>(T)> onDiscardedValue,
    std::function<boost::asio::awaitable<T>()> operation, runtime::Executor tasks = {}) {
  runtime::Clock& clock = runtime::current_clock();
  std::function<boost::asio::awaitable<void>()> timeout;
  if (pausedBy) {
    timeout = [duration, pausedBy, &clock] { return pausableSleep(duration, pausedBy, clock); };
  } else {
    timeout = [duration, &clock] { return runtime::sleep(duration, clock); };
  }
  co_return co_await detail::runRace<T>(std::move(operation), std::move(onDiscardedValue), std::move(timeout),
                                        std::move(timeoutError), std::move(tasks));
}

// Runs `operation` so that a cancelled caller gets the cancellation error at
// once; no time limit.
template <class T>
boost::asio::awaitable<T> withPromptCancellation(
    std::function<boost::asio::awaitable<void>(T)> onDiscardedValue,
    std::function<boost::asio::awaitable<T>()> operation, runtime::Executor tasks = {}) {
  co_return co_await detail::runRace<T>(std::move(operation), std::move(onDiscardedValue), nullptr, nullptr,
                                        std::move(tasks));
}

}  // namespace connection_timeout
