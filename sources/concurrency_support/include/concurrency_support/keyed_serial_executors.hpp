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
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "runtime/cancellation.hpp"
#include "runtime/errors.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"

namespace concurrency_support {

// The key of an executor with a single serial lane.
enum class SerialOperationExecutorKey { Shared };

namespace detail {

// Lanes per key: the ticket that holds the key and the tickets queued behind it. Shared by both
// executors; all changes under one lock, and every hand-over wakes the queued callers, each of
// which looks whether its ticket now holds the key.
template <class Key>
class Lanes {
 public:
  std::uint64_t next_ticket() {
    std::lock_guard lock(mutex_);
    return ++tickets_;
  }

  // Takes the turn at once when the key is free (true); otherwise queues the ticket (false).
  bool take_or_queue(const Key& key, std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    auto it = lanes_.find(key);
    if (it == lanes_.end()) {
      lanes_.emplace(key, Lane{ticket, {}});
      return true;
    }
    it->second.waiters.push_back(ticket);
    return false;
  }

  // Returns once `ticket` holds the key. Cancel-safe: a cancelled wait throws the cancellation
  // error and leaves the ticket where it is (see leave()).
  runtime::Awaitable<void> wait_turn(Key key, std::uint64_t ticket) {
    co_await turns_.wait_until([&] {
      std::lock_guard lock(mutex_);
      return holds(key, ticket);
    });
  }

  // Takes a ticket and returns it once it holds `key`. A caller cancelled before it queues gets
  // the cancellation error and leaves no lane; one cancelled while queued leaves the queue, and
  // one cancelled as its turn comes hands the key on, both with the cancellation error. The
  // waiting part of every operation of this key type, so it is not built again per operation.
  runtime::Awaitable<std::uint64_t> acquire(Key key) {
    const bool cancelled_early = co_await runtime::cancellation_requested();
    if (cancelled_early) runtime::throw_cancelled();
    const std::uint64_t ticket = next_ticket();

    // Wait for the turn; a cancellation while queued leaves the queue.
    if (!take_or_queue(key, ticket)) {
      std::exception_ptr cancelled;
      try {
        co_await wait_turn(key, ticket);
      } catch (...) {
        cancelled = std::current_exception();
      }
      if (cancelled) {
        leave(key, ticket);
        std::rethrow_exception(cancelled);
      }
    }

    // Holding the turn.
    const bool cancelled_holding = co_await runtime::cancellation_requested();
    if (cancelled_holding) {
      release(key, ticket);
      runtime::throw_cancelled();
    }
    co_return ticket;
  }

  // Hands the key on from `ticket` to the next queued ticket, or removes the lane when none is
  // queued; nothing when `ticket` did not hold it.
  void release(const Key& key, std::uint64_t ticket) {
    bool handed = false;
    {
      std::lock_guard lock(mutex_);
      if (!holds(key, ticket)) return;
      handed = hand_on(key);
    }
    if (handed) turns_.notify_all();
  }

  // A caller gives up: true when `ticket` held the key (and handed it on), false when it was
  // still queued (and left the queue). One decision under the lock, so a turn that came while
  // the caller was being cancelled is not lost.
  bool leave(const Key& key, std::uint64_t ticket) {
    bool held = false;
    bool handed = false;
    {
      std::lock_guard lock(mutex_);
      auto it = lanes_.find(key);
      if (it == lanes_.end()) return false;
      if (it->second.activeTicket == ticket) {
        held = true;
        handed = hand_on(key);
      } else {
        auto& waiters = it->second.waiters;
        for (auto w = waiters.begin(); w != waiters.end(); ++w) {
          if (*w == ticket) {
            waiters.erase(w);
            break;
          }
        }
      }
    }
    if (handed) turns_.notify_all();
    return held;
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
  struct Lane {
    std::uint64_t activeTicket;
    std::deque<std::uint64_t> waiters;
  };

  // Under the lock.
  bool holds(const Key& key, std::uint64_t ticket) const {
    auto it = lanes_.find(key);
    return it != lanes_.end() && it->second.activeTicket == ticket;
  }

  // Under the lock, by the holder: the next queued ticket holds the key (true), or the lane goes.
  bool hand_on(const Key& key) {
    auto it = lanes_.find(key);
    if (it->second.waiters.empty()) {
      lanes_.erase(it);
      return false;
    }
    it->second.activeTicket = it->second.waiters.front();
    it->second.waiters.pop_front();
    return true;
  }

  mutable std::mutex mutex_;
  std::uint64_t tickets_ = 0;
  std::unordered_map<Key, Lane> lanes_;
  runtime::Notify turns_;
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
    const auto lanes = lanes_;
    const std::uint64_t ticket = co_await lanes->acquire(key);
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
      try {
        co_await operation();
      } catch (...) {
        failure = std::current_exception();
      }
      lanes->release(key, ticket);
      if (failure) std::rethrow_exception(failure);
    } else {
      std::optional<T> value;
      try {
        value.emplace(co_await operation());
      } catch (...) {
        failure = std::current_exception();
      }
      lanes->release(key, ticket);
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
  using LanesT = detail::Lanes<Key>;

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
    // Only wrapping the operation depends on its type; the operation itself starts when the
    // wrapper runs, once the turn has come.
    return run_in_turn(lanes_, std::move(key), run_operation(std::move(operation)));
  }

  bool hasLane(const Key& key) const { return lanes_->has_lane(key); }
  std::size_t waitingCount(const Key& key) const { return lanes_->waiting(key); }

 private:
  using LanesT = detail::Lanes<Key>;

  // The operation as a task of its own, so no caller's cancellation reaches it; whatever its
  // end, the caller goes on.
  template <class Operation>
  static boost::asio::awaitable<void> run_operation(Operation operation) {
    try {
      co_await operation();
    } catch (...) {
    }
  }

  // Waits for the key's turn, runs `operation` as a task of its own and waits for its end, then
  // hands the key on. One body for every operation of this key type.
  static boost::asio::awaitable<void> run_in_turn(std::shared_ptr<LanesT> lanes, Key key,
                                                  boost::asio::awaitable<void> operation) {
    const std::uint64_t ticket = lanes->next_ticket();
    // Neither waiting for a turn nor waiting for the operation is cut short.
    co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
    if (!lanes->take_or_queue(key, ticket)) co_await lanes->wait_turn(key, ticket);
    const auto executor = co_await boost::asio::this_coro::executor;
    auto task = runtime::spawn<void>(executor, std::move(operation));
    (void)co_await task.wait();
    lanes->release(key, ticket);
    co_await boost::asio::this_coro::reset_cancellation_state();
  }

  std::shared_ptr<LanesT> lanes_;
};

}  // namespace concurrency_support
