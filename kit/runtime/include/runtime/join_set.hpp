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

template <class T = void>
class JoinSet {
 public:
  JoinSet() : shared_(std::make_shared<Shared>()) {}
  ~JoinSet() { abort_all(); }
  JoinSet(JoinSet&&) noexcept = default;
  JoinSet& operator=(JoinSet&&) noexcept = default;
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;

  /// Spawns `body` on `ex` into the set; returns its id.
  TaskId spawn(Executor ex, Awaitable<T> body) {
    return add(runtime::spawn<T>(std::move(ex), std::move(body)));
  }
  /// As above, with the task's token a child of `parent`.
  TaskId spawn(Executor ex, Awaitable<T> body, const CancellationToken& parent) {
    return add(runtime::spawn<T>(std::move(ex), std::move(body), parent));
  }
  /// Takes ownership of an existing task.
  TaskId add(Task<T> task);

  /// The next task to end (completed, failed or cancelled), in completion order; nullopt when the
  /// set is empty. Cancelling the caller loses no result: it stays for the next call.
  Awaitable<std::optional<JoinResult<T>>> join_next();
  /// A task that has already ended, without waiting.
  std::optional<JoinResult<T>> try_join_next();

  /// Aborts every task in the set; they are still reported by join_next (as cancelled, unless
  /// they ended first).
  void abort_all();
  /// Aborts every task and waits for all of them to end, discarding the results.
  Awaitable<void> shutdown();

  /// Tasks in the set, running or ended but not yet joined.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  struct Shared {
    std::mutex mutex;
    std::map<TaskId, std::shared_ptr<detail::TaskState<T>>> running;
    std::deque<std::shared_ptr<detail::TaskState<T>>> finished;
    detail::WaitQueue waiters;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace runtime

#include "runtime/detail/join_set_impl.hpp"
