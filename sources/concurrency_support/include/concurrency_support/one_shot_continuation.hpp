#pragma once

// Hands exactly one result from a callback world (a handler that some
// framework calls on its own thread) to one suspended coroutine, whichever of
// the two arrives first. Later results are dropped. The one-shot does not
// watch for cancellation: a waiter stays suspended until a result arrives.

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "concurrency_support/detail/contract.hpp"
#include "runtime/continuation.hpp"

namespace concurrency_support {

template <class T>
class OneShotContinuation {
 public:
  // The waiting side: a suspended coroutine that takes the value.
  using Continuation = runtime::Continuation<T>;

  OneShotContinuation() = default;
  OneShotContinuation(const OneShotContinuation&) = delete;
  OneShotContinuation& operator=(const OneShotContinuation&) = delete;

  // Called once by the waiting side with its continuation. A result that is
  // already there resumes it at once. A second install stops the program.
  void install(Continuation continuation) {
    std::optional<T> result;
    {
      std::lock_guard lock(mutex_);
      if (auto* completed = std::get_if<Completed>(&state_)) {
        result = std::move(completed->result);
        state_ = Delivered{};
      } else if (std::holds_alternative<Waiting>(state_)) {
        state_ = Installed{std::move(continuation)};
        return;
      } else {
        detail::contract_violation("OneShotContinuation: a waiter installed twice");
      }
    }
    continuation.resume(std::move(*result));
  }

  // Delivers the result, from any thread. Only the first result counts.
  void resume(T value) { deliver(std::move(value)); }

  // Suspends the calling coroutine and installs it here; returns the result.
  // Not cancellable: it ends only when a result is delivered.
  boost::asio::awaitable<T> wait() {
    co_return co_await runtime::with_continuation<T>([this](Continuation continuation) {
      continuation.on_cancel({});  // a cancelled waiter still waits for the result
      install(std::move(continuation));
    });
  }

  // Whether the waiter has been given the result (for tests and diagnostics).
  bool isDelivered() const {
    std::lock_guard lock(mutex_);
    return std::holds_alternative<Delivered>(state_);
  }

 private:
  struct Waiting {};
  struct Installed {
    Continuation continuation;
  };
  struct Completed {
    T result;
  };
  struct Delivered {};

  void deliver(T result) {
    Continuation continuation;
    {
      std::lock_guard lock(mutex_);
      if (std::holds_alternative<Waiting>(state_)) {
        state_ = Completed{std::move(result)};
        return;
      }
      auto* installed = std::get_if<Installed>(&state_);
      if (installed == nullptr) return;  // the first result already won
      continuation = std::move(installed->continuation);
      state_ = Delivered{};
    }
    continuation.resume(std::move(result));
  }

  mutable std::mutex mutex_;
  std::variant<Waiting, Installed, Completed, Delivered> state_;
};

// A holder of one completion closure that takes the result.
template <class T>
struct OneShotCompletion {
  std::function<void(T)> complete;
};

}  // namespace concurrency_support
