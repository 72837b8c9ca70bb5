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

#include "concurrency_support/detail/suspend.hpp"
#include "runtime/executor.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace connection_timeout::detail {

namespace cs = concurrency_support::detail;

enum class Winner { operation, parentCancellation, timeout };

template <class T>
class ConnectionOperationRace : public std::enable_shared_from_this<ConnectionOperationRace<T>> {
 public:
  using Outcome = cs::Outcome<T>;

  struct Running {
    cs::Suspended<Outcome> continuation;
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
        state_ = Completed{Winner::parentCancellation};
      } else if (std::holds_alternative<Idle>(state_) || std::holds_alternative<AwaitingClaim>(state_)) {
        state_ = Completed{Winner::parentCancellation};
        return;
      } else {
        return;
      }
    }
    settle(*record, true, true, Outcome(std::in_place_index<0>, cs::cancelled_error()));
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
    settle(*record, cancelOperation, cancelTimeout, Outcome(std::in_place_index<0>, std::move(error)));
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
    settle(*record, false, true, Outcome(std::in_place_index<1>, std::move(value)));
    return std::nullopt;
  }

  bool claimOperationValue() {
    std::lock_guard lock(mutex_);
    if (!std::holds_alternative<AwaitingClaim>(state_)) return false;
    state_ = Completed{Winner::operation};
    return true;
  }

  // Start, under the lock: false when the caller was cancelled first.
  enum class StartResult { started, cancelledFirst };
  StartResult begin(cs::Suspended<Outcome>& continuation) {
    std::lock_guard lock(mutex_);
    if (std::holds_alternative<Idle>(state_)) {
      state_ = Running{std::move(continuation), std::nullopt, std::nullopt};
      return StartResult::started;
    }
    if (const auto* completed = std::get_if<Completed>(&state_);
        completed && completed->winner == Winner::parentCancellation) {
      return StartResult::cancelledFirst;
    }
    cs::contract_violation("ConnectionOperationRace: a race was run twice");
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
  // run on, then resumes the caller.
  static void settle(Running& record, bool cancelOperation, bool cancelTimeout, Outcome outcome) {
    if (record.operationTask) {
      if (cancelOperation) record.operationTask->abort();
      record.operationTask->detach();
    }
    if (record.timeoutTask) {
      if (cancelTimeout) record.timeoutTask->abort();
      record.timeoutTask->detach();
    }
    record.continuation.resume(std::move(outcome));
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
  using Outcome = typename Race::Outcome;
  if (!tasks) tasks = default_task_executor();
  // The race answers cancellation itself; asio's own check would cut the
  // wait short before the race decides.
  const bool check = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  auto race = std::make_shared<Race>();
  if (co_await cs::is_cancelled()) race->cancelForParent();

  auto outcome = co_await cs::suspend<Outcome>([&](cs::Suspended<Outcome> continuation, auto slot) {
    if (race->begin(continuation) == Race::StartResult::cancelledFirst) {
      continuation.resume(Outcome(std::in_place_index<0>, cs::cancelled_error()));
      return;
    }
    if (slot.is_connected()) {
      slot.assign([race](boost::asio::cancellation_type) { race->cancelForParent(); });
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
            r->finish(Winner::operation, error, false, true);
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
                                 r->finish(Winner::timeout, error, true, false);
                               }(race, std::move(timeout), std::move(timeoutError))));
    }
    race->attach(std::move(operationTask), std::move(timeoutTask));
  });

  // A cancellation that came after the caller was handed its value, but
  // before it ran again, no longer reaches the handler above; it is still
  // recorded on the caller, so answer it here.
  if (co_await cs::is_cancelled()) race->cancelForParent();
  if (outcome.index() == 1 && !race->claimOperationValue()) {
    // The caller was cancelled between the value and its claim.
    try {
      co_await onDiscardedValue(std::move(std::get<1>(outcome)));
    } catch (...) {
    }
    outcome = Outcome(std::in_place_index<0>, cs::cancelled_error());
  }
  co_await boost::asio::this_coro::throw_if_cancelled(check);
  co_return cs::unwrap(std::move(outcome));
}

}  // namespace connection_timeout::detail
