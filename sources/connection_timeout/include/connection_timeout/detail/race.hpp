#pragma once

// The race behind withConnectionTimeout and withPromptCancellation: the
// caller, the operation task, the timeout task and the caller's cancellation
// meet at one lock; the first to reach it decides, and only the party that
// takes the running record resumes the caller.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "concurrency_support/detail/contract.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/continuation.hpp"
#include "runtime/errors.hpp"
#include "runtime/executor.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace connection_timeout::detail {

enum class Winner { Operation, ParentCancellation, Timeout };

template <class T>
class ConnectionOperationRace : public std::enable_shared_from_this<ConnectionOperationRace<T>> {
 public:
  struct Running {
    runtime::Continuation<T> continuation;
    std::optional<runtime::Task<void>> operationTask;
    std::optional<runtime::Task<void>> timeoutTask;
  };
  struct Idle {};
  struct AwaitingClaim {};
  struct Completed {
    Winner winner;
  };
  using State = std::variant<Idle, Running, AwaitingClaim, Completed>;

  // The caller's cancellation: decides the race for the caller when running.
  void cancelForParent() {
    std::optional<Running> record;
    {
      std::lock_guard lock(mutex_);
      if (std::holds_alternative<Running>(state_)) {
        record = take_record(true, true);
        state_ = Completed{Winner::ParentCancellation};
      } else if (std::holds_alternative<Idle>(state_) || std::holds_alternative<AwaitingClaim>(state_)) {
        state_ = Completed{Winner::ParentCancellation};
        return;
      } else {
        return;
      }
    }
    settle(*record, true, true, std::nullopt, runtime::cancelled_error());
  }

  // Decides the race for `winner` when it is still running.
  void finish(Winner winner, std::exception_ptr error, bool cancelOperation, bool cancelTimeout) {
    std::optional<Running> record;
    {
      std::lock_guard lock(mutex_);
      if (!std::holds_alternative<Running>(state_)) return;
      record = take_record(cancelOperation, cancelTimeout);
      state_ = Completed{winner};
    }
    settle(*record, cancelOperation, cancelTimeout, std::nullopt, std::move(error));
  }

  // The operation's value: to the caller while running; otherwise given back
  // for the discard callback.
  std::optional<T> operationReturned(T value) {
    std::optional<Running> record;
    {
      std::lock_guard lock(mutex_);
      if (!std::holds_alternative<Running>(state_)) return value;
      record = take_record(false, true);
      state_ = AwaitingClaim{};
    }
    settle(*record, false, true, std::move(value), nullptr);
    return std::nullopt;
  }

  bool claimOperationValue() {
    std::lock_guard lock(mutex_);
    if (!std::holds_alternative<AwaitingClaim>(state_)) return false;
    state_ = Completed{Winner::Operation};
    return true;
  }

  // Start, under the lock: false when the caller was cancelled first.
  enum class StartResult { Started, CancelledFirst };
  StartResult begin(runtime::Continuation<T>& continuation) {
    std::lock_guard lock(mutex_);
    if (std::holds_alternative<Idle>(state_)) {
      state_ = Running{std::move(continuation), std::nullopt, std::nullopt};
      return StartResult::Started;
    }
    if (const auto* completed = std::get_if<Completed>(&state_);
        completed && completed->winner == Winner::ParentCancellation) {
      return StartResult::CancelledFirst;
    }
    concurrency_support::detail::contract_violation("ConnectionOperationRace: a race was run twice");
  }

  // Hands the started tasks to the running record; when the race was decided
  // while they were being started, does to them what the decision asked.
  void attach(runtime::Task<void> operationTask, std::optional<runtime::Task<void>> timeoutTask) {
    bool cancelOperation = false;
    bool cancelTimeout = false;
    {
      std::lock_guard lock(mutex_);
      if (auto* running = std::get_if<Running>(&state_)) {
        running->operationTask.emplace(std::move(operationTask));
        if (timeoutTask) running->timeoutTask.emplace(std::move(*timeoutTask));
        return;
      }
      cancelOperation = pendingCancelOperation_;
      cancelTimeout = pendingCancelTimeout_;
    }
    if (cancelOperation) operationTask.abort();
    operationTask.detach();
    if (timeoutTask) {
      if (cancelTimeout) timeoutTask->abort();
      timeoutTask->detach();
    }
  }

  State stateForTesting() const {
    std::lock_guard lock(mutex_);
    return copy_state();
  }

 private:
  // Under the lock: takes the running record out, remembering what to do with
  // tasks that are not attached yet.
  Running take_record(bool cancelOperation, bool cancelTimeout) {
    Running record = std::move(std::get<Running>(state_));
    pendingCancelOperation_ = cancelOperation;
    pendingCancelTimeout_ = cancelTimeout;
    return record;
  }

  // After the lock: cancels what is asked (before resuming), lets the rest
  // run on, then resumes the caller with `value`, or else with `error`.
  static void settle(Running& record, bool cancelOperation, bool cancelTimeout, std::optional<T> value,
                     std::exception_ptr error) {
    if (record.operationTask) {
      if (cancelOperation) record.operationTask->abort();
      record.operationTask->detach();
    }
    if (record.timeoutTask) {
      if (cancelTimeout) record.timeoutTask->abort();
      record.timeoutTask->detach();
    }
    if (value) {
      record.continuation.resume(std::move(*value));
    } else {
      record.continuation.resume_throwing(std::move(error));
    }
  }

  State copy_state() const {
    if (std::holds_alternative<Idle>(state_)) return Idle{};
    if (std::holds_alternative<Running>(state_)) return Running{};
    if (std::holds_alternative<AwaitingClaim>(state_)) return AwaitingClaim{};
    return std::get<Completed>(state_);
  }

  mutable std::mutex mutex_;
  State state_ = Idle{};
  bool pendingCancelOperation_ = false;
  bool pendingCancelTimeout_ = false;
};

runtime::Executor default_task_executor();

// The race as one call. `timeout` empty: no time limit, no timeout task.
template <class T>
boost::asio::awaitable<T> runRace(std::function<boost::asio::awaitable<T>()> operation,
                                  std::function<boost::asio::awaitable<void>(T)> onDiscardedValue,
                                  std::function<boost::asio::awaitable<void>()> timeout,
                                  std::exception_ptr timeoutError, runtime::Executor tasks) {
  using Race = ConnectionOperationRace<T>;
  if (!tasks) tasks = default_task_executor();
  // The race answers cancellation itself; asio's own check would cut the
  // wait short before the race decides.
  const bool check = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  auto race = std::make_shared<Race>();
  const bool parent_cancelled = co_await runtime::cancellation_requested();
  if (parent_cancelled) race->cancelForParent();

  // Named, not a temporary of the co_await expression: docs/compiler-notes.md, "A temporary in
  // a co_await expression is destroyed twice when the coroutine throws later".
  auto start = [&](runtime::Continuation<T> continuation) {
    continuation.on_cancel([race] { race->cancelForParent(); });
    if (race->begin(continuation) == Race::StartResult::CancelledFirst) {
      continuation.resume_throwing(runtime::cancelled_error());
      return;
    }
    auto operationTask = runtime::spawn<void>(
        tasks,
        [](std::shared_ptr<Race> r, std::function<boost::asio::awaitable<T>()> op,
           std::function<boost::asio::awaitable<void>(T)> discard) -> boost::asio::awaitable<void> {
          std::optional<T> value;
          std::exception_ptr error;
          try {
            value.emplace(co_await op());
          } catch (...) {
            error = std::current_exception();
          }
          if (error) {
            r->finish(Winner::Operation, error, false, true);
            co_return;
          }
          if (auto late = r->operationReturned(std::move(*value))) {
            // Nobody waits for it any more: hand it over for closing.
            // This task may have been cancelled: closing must still run.
            co_await boost::asio::this_coro::throw_if_cancelled(false);
            try {
              co_await discard(std::move(*late));
            } catch (...) {
            }
          }
        }(race, std::move(operation), onDiscardedValue));
    std::optional<runtime::Task<void>> timeoutTask;
    if (timeout) {
      timeoutTask.emplace(
          runtime::spawn<void>(tasks,
                               [](std::shared_ptr<Race> r, std::function<boost::asio::awaitable<void>()> step,
                                  std::exception_ptr error) -> boost::asio::awaitable<void> {
                                 try {
                                   co_await step();
                                 } catch (...) {
                                   co_return;  // cancelled: the race was decided elsewhere
                                 }
                                 r->finish(Winner::Timeout, error, true, false);
                               }(race, std::move(timeout), std::move(timeoutError))));
    }
    race->attach(std::move(operationTask), std::move(timeoutTask));
  };
  std::optional<T> value;
  std::exception_ptr error;
  try {
    value.emplace(co_await runtime::with_continuation<T>(start));
  } catch (...) {
    error = std::current_exception();
  }

  // A cancellation that came after the caller was handed its value, but
  // before it ran again, no longer reaches the handler above; it is still
  // recorded on the caller, so answer it here.
  const bool cancelled_late = co_await runtime::cancellation_requested();
  if (cancelled_late) race->cancelForParent();
  if (value && !race->claimOperationValue()) {
    // The caller was cancelled between the value and its claim.
    try {
      co_await onDiscardedValue(std::move(*value));
    } catch (...) {
    }
    value.reset();
    error = runtime::cancelled_error();
  }
  co_await boost::asio::this_coro::throw_if_cancelled(check);
  if (!value) std::rethrow_exception(error);
  co_return std::move(*value);
}

}  // namespace connection_timeout::detail
