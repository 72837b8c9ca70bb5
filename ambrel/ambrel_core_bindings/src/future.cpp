/*
 * Turns the engine's callback-style polling into coroutine waits. poll_until_ready parks its
 * continuation in a shared map and gives the engine only the number it is stored under; the
 * callback takes the continuation out by that number and resumes it with the poll code.
 */
#include "ambrel_core_bindings/future.hpp"

#include <cstdio>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ambrel_core_bindings {

ContinuationMap& continuation_handles() {
  static ContinuationMap* const map = new ContinuationMap();  // lives as long as the process
  return *map;
}

void future_continuation_callback(std::uint64_t data, std::int8_t poll_code) {
  std::optional<runtime::Continuation<std::int8_t>> continuation;
  try {
    // Removing the entry before resuming lets a handle resume its waiter once; a repeated or
    // unknown handle is logged and dropped.
    continuation.emplace(continuation_handles().remove(data));
  } catch (const EngineInternalError&) {
    std::printf("future_continuation_callback: invalid continuation handle %llu\n",
                static_cast<unsigned long long>(data));
    std::fflush(stdout);
    return;
  }
  continuation->resume(poll_code);
}

namespace detail {

runtime::Awaitable<void> poll_until_ready(void (*poll)(std::uint64_t, EngineFutureContinuation, std::uint64_t),
                                          std::uint64_t future) {
  for (;;) {
    auto start = [poll, future](runtime::Continuation<std::int8_t> c) {
      // The continuation must be in the map before the poll, because the engine may call back
      // inside it.
      const std::uint64_t handle = continuation_handles().insert(std::move(c));
      poll(future, &future_continuation_callback, handle);
    };
    const std::int8_t code = co_await runtime::with_continuation<std::int8_t>(start);
    // Any code but 0 means not ready yet: codes 1, 1, 0 make three polls, each under a new handle.
    if (code == 0) co_return;
  }
}

runtime::Awaitable<void> run_apart(runtime::Awaitable<void> op) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  // The default-constructed slot has no signal behind it, so cancelling the awaiter does not reach
  // the spawned operation.
  auto spawned =
      asio::co_spawn(executor, std::move(op), asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_await std::move(spawned);
}

}  // namespace detail

}  // namespace ambrel_core_bindings
