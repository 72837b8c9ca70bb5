#pragma once
// A set of tasks whose ends are collected in completion order. Dropping the set aborts every task
// still in it. Single-owner: use one JoinSet from one coroutine at a time.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/task.hpp"

namespace runtime {

namespace detail {

/// What a JoinSet holds whatever its tasks' value type: the tasks still running and those ended
/// but not yet joined, in completion order. Compiled once.
class JoinSetCore : public std::enable_shared_from_this<JoinSetCore> {
 public:
  JoinSetCore() = default;
  JoinSetCore(const JoinSetCore&) = delete;
  JoinSetCore& operator=(const JoinSetCore&) = delete;

  /// Takes ownership of `task`; throws TaskDetached when it is empty.
  TaskId add(std::shared_ptr<TaskCore> task);
  /// Takes the task that ended first, without waiting; null when none has ended. `empty` tells
  /// whether the set holds no task at all.
  std::shared_ptr<TaskCore> take_next(bool& empty);
  /// Returns once a task has ended or the set is empty (take again then). Cancelling the caller
  /// ends it with the cancellation error and takes nothing.
  Awaitable<void> wait_change();
  void abort_all();
  std::size_t size() const;

 private:
  struct Ready {
    JoinSetCore* core;
    bool operator()() const;
  };
  mutable std::mutex mutex_;
  std::map<TaskId, std::shared_ptr<TaskCore>> running_;
  std::deque<std::shared_ptr<TaskCore>> finished_;
  WaitQueue waiters_;
  Ready ready_{this};
};

/// Aborts every task of `core` and waits for all of them to end, discarding the results.
Awaitable<void> shutdown_join_set(std::shared_ptr<JoinSetCore> core);

}  // namespace detail

template <class T = void>
class JoinSet {
 public:
  JoinSet() : core_(std::make_shared<detail::JoinSetCore>()) {}
  ~JoinSet() { abort_all(); }
  JoinSet(JoinSet&&) noexcept = default;
  JoinSet& operator=(JoinSet&&) noexcept = default;
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;

  /// Spawns `body` on `ex` into the set; returns its id.
  TaskId spawn(Executor ex, Awaitable<T> body) {
    return core_->add(detail::spawn_task<T>(std::move(ex), std::move(body), CancellationToken()));
  }
  /// As above, with the task's token a child of `parent`.
  TaskId spawn(Executor ex, Awaitable<T> body, const CancellationToken& parent) {
    return core_->add(detail::spawn_task<T>(std::move(ex), std::move(body), parent.child()));
  }
  /// Takes ownership of an existing task.
  TaskId add(Task<T> task) { return core_->add(std::move(task.state_)); }

  /// The next task to end (completed, failed or cancelled), in completion order; nullopt when the
  /// set is empty. Cancelling the caller loses no result: it stays for the next call.
  Awaitable<std::optional<JoinResult<T>>> join_next() {
    auto core = core_;
    for (;;) {
      bool empty = false;
      auto st = core->take_next(empty);
      if (st) co_return detail::result_of<T>(*st);
      if (empty) co_return std::nullopt;
      co_await core->wait_change();
    }
  }
  /// A task that has already ended, without waiting.
  std::optional<JoinResult<T>> try_join_next() {
    bool empty = false;
    auto st = core_->take_next(empty);
    if (!st) return std::nullopt;
    return detail::result_of<T>(*st);
  }

  /// Aborts every task in the set; they are still reported by join_next (as cancelled, unless
  /// they ended first).
  void abort_all() {
    if (core_) core_->abort_all();
  }
  /// Aborts every task and waits for all of them to end, discarding the results.
  Awaitable<void> shutdown() { return detail::shutdown_join_set(core_); }

  /// Tasks in the set, running or ended but not yet joined.
  std::size_t size() const { return core_ ? core_->size() : 0; }
  bool empty() const { return size() == 0; }

 private:
  std::shared_ptr<detail::JoinSetCore> core_;
};

}  // namespace runtime
