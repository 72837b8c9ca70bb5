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
  /// Takes ownership of `task`; throws TaskDetached when it is empty.
  TaskId add(std::shared_ptr<TaskCore> task);
  /// The next task to end; null when the set is empty. Cancelling the caller loses no task.
  Awaitable<std::shared_ptr<TaskCore>> join_next();
  /// A task that has already ended (null if none), without waiting.
  std::shared_ptr<TaskCore> try_join_next();
  void abort_all();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<TaskId, std::shared_ptr<TaskCore>> running_;
  std::deque<std::shared_ptr<TaskCore>> finished_;
  WaitQueue waiters_;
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
    auto st = co_await core->join_next();
    if (!st) co_return std::nullopt;
    co_return detail::result_of<T>(*st);
  }
  /// A task that has already ended, without waiting.
  std::optional<JoinResult<T>> try_join_next() {
    auto st = core_->try_join_next();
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
