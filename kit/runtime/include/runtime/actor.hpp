#pragma once
// Actors: state owned by a strand. Calls run on the strand one at a time between awaits: at each
// co_await inside a call, other calls may run (re-entrancy), so re-check state after awaiting.

#include <boost/asio/strand.hpp>

#include "runtime/task.hpp"

namespace runtime {

class Actor {
 public:
  /// An actor on a new strand of `ex`.
  explicit Actor(const Executor& ex);

  /// The actor's strand; code running on it may touch the actor's state.
  const Executor& executor() const noexcept { return strand_; }
  /// True when the calling thread is running on the actor's strand.
  bool running_in_this_thread() const noexcept;

  /// Runs `op` on the actor and returns its result to the caller's executor. Cancelling the
  /// caller cancels `op`.
  template <class T>
  Awaitable<ValueOf<T>> call(Awaitable<T> op) const {
    return call_impl<T>(strand_, std::move(op));
  }
  /// Starts `op` on the actor as a task.
  template <class T>
  Task<T> spawn(Awaitable<T> op) const {
    return runtime::spawn<T>(strand_, std::move(op));
  }

 private:
  template <class T>
  static Awaitable<ValueOf<T>> call_impl(Executor strand, Awaitable<T> op);
  Executor strand_;
};

namespace detail {
/// Runs `body` on `ex` and waits for it from the caller's executor (forwarding cancellation).
Awaitable<void> run_on(Executor ex, Awaitable<void> body);
}  // namespace detail

template <class T>
Awaitable<ValueOf<T>> Actor::call_impl(Executor strand, Awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await detail::run_on(strand, std::move(op));
    co_return std::monostate{};
  } else {
    std::optional<T> out;
    co_await detail::run_on(strand, detail::store_into<T>(std::move(op), &out));
    co_return std::move(*out);
  }
}

}  // namespace runtime
