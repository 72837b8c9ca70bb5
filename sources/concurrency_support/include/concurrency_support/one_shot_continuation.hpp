#pragma once

// Hands exactly one result from a callback world (a handler that some
// framework calls on its own thread) to one suspended coroutine, whichever of
// the two arrives first. Later results are dropped. The one-shot does not
// watch for cancellation: a waiter stays suspended until a result arrives.

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "concurrency_support/detail/contract.hpp"
#include "runtime/notify.hpp"

namespace concurrency_support {

template <class T>
class OneShotContinuation {
 public:
  OneShotContinuation() = default;
  OneShotContinuation(const OneShotContinuation&) = delete;
  OneShotContinuation& operator=(const OneShotContinuation&) = delete;

  // Delivers the result, from any thread. Only the first result counts.
  void resume(T value) {
    {
      std::lock_guard lock(mutex_);
      if (arrived_) return;  // the first result already won
      arrived_ = true;
      result_.emplace(std::move(value));
    }
    changed_.notify_all();
  }

  // Suspends the calling coroutine until the result is there and returns it. Not cancellable:
  // it ends only when a result is delivered. A second waiter stops the program.
  boost::asio::awaitable<T> wait() {
    {
      std::lock_guard lock(mutex_);
      if (waited_) detail::contract_violation("OneShotContinuation: a waiter installed twice");
      waited_ = true;
    }
    // A cancelled waiter still waits for the result.
    co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
    co_await changed_.wait_until([this] {
      std::lock_guard lock(mutex_);
      return arrived_;
    });
    co_await boost::asio::this_coro::reset_cancellation_state();
    std::unique_lock lock(mutex_);
    delivered_ = true;
    T result = std::move(*result_);
    lock.unlock();
    co_return result;
  }

  // Whether the waiter has been given the result (for tests and diagnostics).
  bool isDelivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
  }

 private:
  mutable std::mutex mutex_;
  bool waited_ = false;
  bool arrived_ = false;
  bool delivered_ = false;
  std::optional<T> result_;
  runtime::Notify changed_;
};

// A holder of one completion closure that takes the result.
template <class T>
struct OneShotCompletion {
  std::function<void(T)> complete;
};

}  // namespace concurrency_support
