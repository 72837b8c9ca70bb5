#pragma once
// A deadline race: an operation that must end before an instant, or not count.
//
//   auto answer = co_await runtime::until(deadline, stream.read_exact(buffer), clock);
//   if (!answer) ...  // the deadline came first; the read was cancelled and has ended
//
// Threads: as select (the operation runs on the caller's executor).

#include <optional>

#include "runtime/clock.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace runtime {

/// Runs `op` until `deadline`: its value when it ends first (its exception is rethrown); nothing
/// once the deadline comes first, and `op` is then cancelled and waited for. With the deadline
/// passed, the answer is nothing unless `op` ends without waiting.
template <class T>
Awaitable<std::optional<ValueOf<T>>> until(Instant deadline, Awaitable<T> op,
                                           Clock& clock = current_clock()) {
  auto r = co_await select_biased(std::move(op), sleep_until(deadline, clock));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

}  // namespace runtime
