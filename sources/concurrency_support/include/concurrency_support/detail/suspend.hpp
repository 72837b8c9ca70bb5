#pragma once

// Suspending a coroutine until some other party hands it a result, from any
// thread. The suspended side is resumed on its own executor (posted, never
// inline), so a resume can be issued right after a lock has been released.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace concurrency_support::detail {

namespace asio = boost::asio;

// A suspended coroutine waiting for one R.
template <class R>
class Suspended {
 public:
  Suspended() = default;
  template <class Handler>
  explicit Suspended(Handler&& handler)
      : executor_(asio::get_associated_executor(handler, asio::system_executor())) {
    handler_.emplace(std::forward<Handler>(handler));
  }
  // Handlers are only ever move-constructed: move-assigning the type-erased
  // handler would wrap it in a second layer.
  Suspended(Suspended&& other) noexcept : executor_(std::move(other.executor_)) { take(other); }
  Suspended& operator=(Suspended&& other) noexcept {
    if (this != &other) {
      handler_.reset();
      executor_ = std::move(other.executor_);
      take(other);
    }
    return *this;
  }

  explicit operator bool() const noexcept { return handler_.has_value(); }

  // Resumes the coroutine with `value` on its executor. At most once.
  void resume(R value) {
    if (!handler_) return;
    Handler handler(std::move(*handler_));
    handler_.reset();
    asio::post(executor_,
               [h = std::move(handler), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
  }

 private:
  using Handler = asio::any_completion_handler<void(R)>;

  void take(Suspended& other) noexcept {
    if (other.handler_) {
      handler_.emplace(std::move(*other.handler_));
      other.handler_.reset();
    }
  }

  asio::any_io_executor executor_;
  std::optional<Handler> handler_;
};

// Suspends the calling coroutine and calls start(Suspended<R>, slot) at once,
// on this thread; `slot` is the calling coroutine's cancellation slot (it may
// be unconnected). Returns what the Suspended is resumed with.
template <class R, class Start>
asio::awaitable<R> suspend(Start start) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [&start](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The type-erased handler must not take the slot over: the caller of
        // start() owns it.
        start(Suspended<R>(asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler))),
              slot);
      },
      asio::use_awaitable);
}

// True when the calling coroutine has been asked to stop.
inline asio::awaitable<bool> is_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// A result or the failure that stands in for it.
template <class T>
using Outcome = std::variant<std::exception_ptr, T>;

template <class T>
T unwrap(Outcome<T>&& outcome) {
  if (outcome.index() == 0) std::rethrow_exception(std::get<0>(outcome));
  return std::move(std::get<1>(outcome));
}

// The error a cancelled caller gets: a system_error carrying
// operation_aborted, as everywhere in the runtime kit.
inline std::exception_ptr cancelled_error() {
  return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

// A broken caller contract: report it and stop the program.
[[noreturn]] inline void contract_violation(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace concurrency_support::detail

namespace concurrency_support::detail {

struct Unit {};

// asio checks, at each co_await in a coroutine, whether the coroutine has
// been cancelled, and throws then. A wait that must not be cut short turns
// that check off first thing in its own coroutine and puts it back when done:
//
//   const bool check = co_await asio::this_coro::throw_if_cancelled();
//   co_await asio::this_coro::throw_if_cancelled(false);
//   ... waits that cancellation must not cut short ...
//   co_await asio::this_coro::throw_if_cancelled(check);
//
// (The check is also made when a coroutine awaits another coroutine, so it
// cannot be wrapped in a helper coroutine of its own.)

// Starts `body` as a task of its own on `executor` (no cancellation reaches it
// from the caller) and calls `done()` once it has ended, whatever its outcome.
template <class Done>
void spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> body, Done done) {
  asio::co_spawn(executor, std::move(body), [done = std::move(done)](std::exception_ptr) mutable { done(); });
}

}  // namespace concurrency_support::detail
