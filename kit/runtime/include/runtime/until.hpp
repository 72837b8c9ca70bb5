#pragma once
// Deadline races: an operation that must end before an instant, or within a limit of the call,
// or not count.
//
//   auto answer = co_await runtime::until(deadline, stream.read_exact(buffer), clock);
//   if (!answer) ...  // the deadline came first; the read was cancelled and has ended
//   auto reply = co_await runtime::within(kExchangeLimit, client.send(request));
//   if (!reply) ...   // the limit passed first
//
// Neither throws when time runs out (timeout in time.hpp does): code that hands its failures
// back as values says itself what a missed deadline means.
//
// Threads: as select (the operation runs on the caller's executor).

#include <optional>

#include "runtime/clock.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace runtime {

namespace detail {
template <class T>
Awaitable<std::optional<ValueOf<T>>> before(Awaitable<T> op, Awaitable<void> time_up) {
  auto r = co_await select_biased(std::move(op), std::move(time_up));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}
}  // namespace detail

/// Runs `op` until `deadline`: its value when it ends first (its exception is rethrown); nothing
/// once the deadline comes first, and `op` is then cancelled and waited for. With the deadline
/// passed, the answer is nothing unless `op` ends without waiting.
template <class T>
Awaitable<std::optional<ValueOf<T>>> until(Instant deadline, Awaitable<T> op, Clock& clock = current_clock()) {
  return detail::before(std::move(op), sleep_until(deadline, clock));
}

/// Runs `op` for at most `limit` from the call, as until(clock.now() + limit, op, clock).
template <class T>
Awaitable<std::optional<ValueOf<T>>> within(Duration limit, Awaitable<T> op, Clock& clock = current_clock()) {
  return detail::before(std::move(op), sleep(limit, clock));
}

}  // namespace runtime
