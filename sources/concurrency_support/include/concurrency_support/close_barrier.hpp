#pragma once

// Two shutdown helpers.
// AsyncCloseBarrier runs a close operation exactly once: the first caller
// starts it, every caller that comes while it runs returns when it has
// finished, and callers after that return at once.
// AsyncOperationLifetime counts running operations (each an Operation token)
// and lets a caller wait until none is running.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "runtime/watch.hpp"

namespace concurrency_support {

class AsyncCloseBarrier {
 public:
  using CloseOperation = std::function<boost::asio::awaitable<void>()>;

  AsyncCloseBarrier();

  // Returns once this barrier's close operation has finished; runs `operation`
  // only when nobody asked before. Never throws; cancelling a caller neither
  // stops the operation nor makes the caller return early.
  boost::asio::awaitable<void> close(CloseOperation operation);

  // For tests and diagnostics.
  enum class Phase { Open, Closing, Closed };
  Phase phase() const;
  // Callers that joined a running close after the first.
  std::int64_t waitingCallers() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class AsyncOperationLifetime : public std::enable_shared_from_this<AsyncOperationLifetime> {
 public:
  // One running operation. Ends at the first finish() or when destroyed.
  class Operation {
   public:
    explicit Operation(std::shared_ptr<AsyncOperationLifetime> owner);
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // Ends the operation; later calls do nothing. Any thread.
    void finish();

   private:
    std::mutex mutex_;
    std::shared_ptr<AsyncOperationLifetime> owner_;
  };

  static std::shared_ptr<AsyncOperationLifetime> make();

  // Counts a new operation; it ends when the token is finished or dropped.
  std::unique_ptr<Operation> begin();

  // Returns when no operation is running (at once when none is). Not cut
  // short by cancellation of the caller; never throws.
  boost::asio::awaitable<void> waitForIdle();

  std::int64_t activeCount() const;

  friend bool operator==(const AsyncOperationLifetime& a, const AsyncOperationLifetime& b) noexcept {
    return &a == &b;
  }

 private:
  AsyncOperationLifetime() = default;
  void end_one();

  mutable std::mutex mutex_;
  std::int64_t activeCount_ = 0;
  // How many times the count has fallen to zero: a waiter goes on at the next time, even when
  // another operation begins before it runs.
  runtime::WatchSender<std::uint64_t> idleTimes_ = runtime::watch<std::uint64_t>(0).first;
};

}  // namespace concurrency_support
