#pragma once

// Run asynchronous operations one at a time per key: an operation submitted
// under a key starts only when every operation submitted earlier under that
// key has finished; different keys run side by side; waiting callers of one
// key are served in arrival order.
//
// KeyedSerialOperationExecutor: the operation returns a value or fails and
// runs in the caller's own coroutine; a caller cancelled while it waits for
// its turn leaves the queue at once with the cancellation error.
// KeyedSerialResourceExecutor: the operation returns nothing, runs as a task
// of its own, and waiting for a turn cannot be cancelled.

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "runtime/cancellation.hpp"
#include "runtime/continuation.hpp"
#include "runtime/errors.hpp"
#include "runtime/task.hpp"

namespace concurrency_support {

// The key of an executor with a single serial lane.
enum class SerialOperationExecutorKey { Shared };

namespace detail {

// Lanes per key: the ticket that holds the key and the waiters behind it.
// Shared by both executors; all changes under one lock.
template <class Key, class Waiter>
class Lanes {
 public:
  struct Lane {
    std::uint64_t activeTicket;
    std::deque<std::pair<std::uint64_t, Waiter>> waiters;
  };

  std::uint64_t next_ticket() {
    std::lock_guard lock(mutex_);
    return ++tickets_;
  }

  // Takes the turn at once when the key is free; otherwise queues `waiter`
  // and returns it back empty-handed (false).
  bool take_or_queue(const Key& key, std::uint64_t ticket, Waiter& waiter) {
    std::lock_guard lock(mutex_);
    auto it = lanes_.find(key);
    if (it == lanes_.end()) {
      lanes_.emplace(key, Lane{ticket, {}});
      return true;
    }
    it->second.waiters.emplace_back(ticket, std::move(waiter));
    return false;
  }

  // Hands the key on from `ticket`: returns the next waiter, who already owns
  // the key, or nothing (the lane is gone, or `ticket` did not hold it).
  std::optional<Waiter> release(const Key& key, std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    auto it = lanes_.find(key);
    if (it == lanes_.end() || it->second.activeTicket != ticket) return std::nullopt;
    if (it->second.waiters.empty()) {
      lanes_.erase(it);
      return std::nullopt;
    }
    auto next = std::move(it->second.waiters.front());
    it->second.waiters.pop_front();
    it->second.activeTicket = next.first;
    return std::move(next.second);
  }

  // Takes the first waiter with `ticket` out of the key's queue, if there.
  std::optional<Waiter> remove(const Key& key, std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    auto it = lanes_.find(key);
    if (it == lanes_.end()) return std::nullopt;
    auto& waiters = it->second.waiters;
    for (auto w = waiters.begin(); w != waiters.end(); ++w) {
      if (w->first == ticket) {
        Waiter taken = std::move(w->second);
        waiters.erase(w);
        return taken;
      }
    }
    return std::nullopt;
  }

  bool has_lane(const Key& key) const {
    std::lock_guard lock(mutex_);
    return lanes_.contains(key);
  }
  std::size_t waiting(const Key& key) const {
    std::lock_guard lock(mutex_);
    auto it = lanes_.find(key);
    return it == lanes_.end() ? 0 : it->second.waiters.size();
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t tickets_ = 0;
  std::unordered_map<Key, Lane> lanes_;
};

}  // namespace detail

template <class Key>
class KeyedSerialOperationExecutor {
 public:
  KeyedSerialOperationExecutor() : lanes_(std::make_shared<LanesT>()) {}

  // Runs `operation` (a callable returning an awaitable) when the key's turn
  // comes; returns its value or rethrows its error.
  template <class Operation>
  auto run(Key key, Operation operation) -> std::invoke_result_t<Operation> {
    using Awaitable = std::invoke_result_t<Operation>;
    using T = typename Awaitable::value_type;
    const bool cancelled_early = co_await runtime::cancellation_requested();
    if (cancelled_early) runtime::throw_cancelled();
    const auto lanes = lanes_;
    const std::uint64_t ticket = lanes->next_ticket();

    // Wait for the turn; a cancellation while queued leaves the queue.
    co_await runtime::with_continuation<void>([&](runtime::Continuation<void> resume) {
      resume.on_cancel([lanes, key, ticket] {
        if (auto removed = lanes->remove(key, ticket)) removed->resume.resume_throwing(runtime::cancelled_error());
      });
      Waiter waiter{std::move(resume)};
      if (lanes->take_or_queue(key, ticket, waiter)) waiter.resume.resume();
    });

    // Holding the turn.
    const bool cancelled_holding = co_await runtime::cancellation_requested();
    if (cancelled_holding) {
      release(*lanes, key, ticket);
      runtime::throw_cancelled();
    }
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
      try {
        co_await operation();
      } catch (...) {
        failure = std::current_exception();
      }
      release(*lanes, key, ticket);
      if (failure) std::rethrow_exception(failure);
    } else {
      std::optional<T> value;
      try {
        value.emplace(co_await operation());
      } catch (...) {
        failure = std::current_exception();
      }
      release(*lanes, key, ticket);
      if (failure) std::rethrow_exception(failure);
      co_return std::move(*value);
    }
  }

  // The single lane of an executor keyed by SerialOperationExecutorKey.
  template <class Operation>
  requires std::is_same_v<Key, SerialOperationExecutorKey>
  auto run(Operation operation) -> std::invoke_result_t<Operation> {
    return run(SerialOperationExecutorKey::Shared, std::move(operation));
  }

  // Whether a caller of `key` holds the turn (for tests and diagnostics).
  bool hasLane(const Key& key) const { return lanes_->has_lane(key); }
  std::size_t waitingCount(const Key& key) const { return lanes_->waiting(key); }

 private:
  struct Waiter {
    runtime::Continuation<void> resume;
  };
  using LanesT = detail::Lanes<Key, Waiter>;

  static void release(LanesT& lanes, const Key& key, std::uint64_t ticket) {
    if (auto next = lanes.release(key, ticket)) next->resume.resume();
  }

  std::shared_ptr<LanesT> lanes_;
};

template <class Key>
class KeyedSerialResourceExecutor {
 public:
  KeyedSerialResourceExecutor() : lanes_(std::make_shared<LanesT>()) {}

  // Runs `operation` (a callable returning awaitable<void>) as a task of its
  // own when the key's turn comes, and returns when it has finished. Never
  // throws; cancelling the caller neither shortens the wait nor stops the
  // operation.
  template <class Operation>
  boost::asio::awaitable<void> run(Key key, Operation operation) {
    const bool check = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    co_await run_uncancellable(std::move(key), std::move(operation));
    co_await boost::asio::this_coro::throw_if_cancelled(check);
  }

  bool hasLane(const Key& key) const { return lanes_->has_lane(key); }
  std::size_t waitingCount(const Key& key) const { return lanes_->waiting(key); }

 private:
  struct Waiter {
    runtime::Continuation<void> resume;
  };
  using LanesT = detail::Lanes<Key, Waiter>;

  // The operation as a task of its own, so no caller's cancellation reaches it; `done` is
  // resumed once it has ended, whatever its end.
  template <class Operation>
  static boost::asio::awaitable<void> run_operation(Operation operation, runtime::Continuation<void> done) {
    try {
      co_await operation();
    } catch (...) {
    }
    done.resume();
  }

  template <class Operation>
  boost::asio::awaitable<void> run_uncancellable(Key key, Operation operation) {
    const auto lanes = lanes_;
    const std::uint64_t ticket = lanes->next_ticket();
    co_await runtime::with_continuation<void>([&](runtime::Continuation<void> resume) {
      resume.on_cancel({});  // waiting for a turn is not cut short
      Waiter waiter{std::move(resume)};
      if (lanes->take_or_queue(key, ticket, waiter)) waiter.resume.resume();
    });
    const auto executor = co_await boost::asio::this_coro::executor;
    co_await runtime::with_continuation<void>([&](runtime::Continuation<void> done) {
      done.on_cancel({});  // nor is waiting for the operation
      runtime::spawn<void>(executor, run_operation(std::move(operation), std::move(done))).detach();
    });
    if (auto next = lanes->release(key, ticket)) next->resume.resume();
  }

  std::shared_ptr<LanesT> lanes_;
};

}  // namespace concurrency_support
