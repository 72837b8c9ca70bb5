#pragma once

// The race behind withConnectionTimeout and withPromptCancellation, on the
// runtime kit: the operation runs as a task of its own and leaves its outcome
// in a shared slot; the caller selects between that outcome's arrival, the
// time limit and its own cancellation. Once the caller has stopped waiting the
// slot is closed, and a value that comes later goes to the discard callback.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/cancellation.hpp"
#include "runtime/errors.hpp"
#include "runtime/executor.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace connection_timeout::detail {

runtime::Executor default_task_executor();

// What the operation left for the caller. `decided` is set once the caller has
// stopped waiting; an outcome that comes after it is not stored.
template <class T>
struct RaceSlot {
  std::mutex mutex;
  bool decided = false;
  std::optional<T> value;
  std::exception_ptr error;

  // Closes the slot and takes what it holds.
  std::pair<std::optional<T>, std::exception_ptr> close() {
    std::lock_guard lock(mutex);
    decided = true;
    return {std::exchange(value, std::nullopt), std::exchange(error, nullptr)};
  }
};

// Hands a value nobody waits for to `discard`. The caller has switched off
// asio's throw on cancellation first (co_await checks it before it starts a
// coroutine): closing must run in a cancelled coroutine too.
template <class T>
boost::asio::awaitable<void> discard_late(std::function<boost::asio::awaitable<void>(T)> discard, T value) {
  try {
    co_await discard(std::move(value));
  } catch (...) {
  }
}

template <class T>
boost::asio::awaitable<void> run_operation(std::function<boost::asio::awaitable<T>()> operation,
                                           std::function<boost::asio::awaitable<void>(T)> discard,
                                           std::shared_ptr<RaceSlot<T>> slot,
                                           runtime::OneshotSender<std::monostate> arrived) {
  std::optional<T> value;
  std::exception_ptr error;
  try {
    value.emplace(co_await operation());
  } catch (...) {
    error = std::current_exception();
  }
  bool late = false;
  {
    std::lock_guard lock(slot->mutex);
    late = slot->decided;
    if (!late) {
      slot->value = std::move(value);
      slot->error = error;
    }
  }
  if (!late) {
    arrived.send(std::monostate{});
  } else if (value) {
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    co_await discard_late(discard, std::move(*value));
  }
}

// The race as one call. `timeout` empty: no time limit.
template <class T>
boost::asio::awaitable<T> runRace(std::function<boost::asio::awaitable<T>()> operation,
                                  std::function<boost::asio::awaitable<void>(T)> onDiscardedValue,
                                  std::function<boost::asio::awaitable<void>()> timeout,
                                  std::exception_ptr timeoutError, runtime::Executor tasks) {
  if (!tasks) tasks = default_task_executor();
  // The race answers cancellation itself: asio's own check would throw before
  // the slot is closed and a value in it handed to the discard callback.
  const bool check = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  if (co_await runtime::cancellation_requested()) {
    co_await boost::asio::this_coro::throw_if_cancelled(check);
    runtime::throw_cancelled();
  }

  auto slot = std::make_shared<RaceSlot<T>>();
  auto [arrived, arrival] = runtime::oneshot<std::monostate>();
  auto task = runtime::spawn<void>(
      tasks, run_operation<T>(std::move(operation), onDiscardedValue, slot, std::move(arrived)));
  bool timed_out = false;
  std::exception_ptr stopped;
  try {
    if (timeout) {
      auto first = co_await runtime::select_biased(arrival.recv(), timeout());
      timed_out = first.index() == 1;
    } else {
      (void)co_await arrival.recv();
    }
  } catch (...) {
    stopped = std::current_exception();  // the caller's cancellation
  }
  auto [value, error] = slot->close();
  // An operation that ignores cancellation still ends its task; its value then goes to the discard callback.
  task.abort();
  task.detach();

  // A cancellation that came after the value arrived, but before the caller ran again, is answered too.
  bool cancelled = stopped != nullptr;
  if (!cancelled) cancelled = co_await runtime::cancellation_requested();
  if (cancelled && value) {
    co_await discard_late(onDiscardedValue, std::move(*value));
    value.reset();
  }
  co_await boost::asio::this_coro::throw_if_cancelled(check);
  if (cancelled) std::rethrow_exception(stopped ? stopped : runtime::cancelled_error());
  if (value) co_return std::move(*value);
  if (error) std::rethrow_exception(error);
  if (timed_out) std::rethrow_exception(timeoutError);
  runtime::throw_cancelled();  // the operation's task ended without an outcome: it was cancelled
}

}  // namespace connection_timeout::detail
