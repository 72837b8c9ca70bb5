/*
 * Collects the results of a group of tasks in the order they finish. Each task sits in `running`
 * until its finish callback moves it to `finished`, where a join call picks it up; both live in a
 * shared state under one mutex.
 */
#pragma once
// Template definitions of runtime/join_set.hpp.

namespace runtime {

template <class T>
TaskId JoinSet<T>::add(Task<T> task) {
  auto st = std::move(task.state_);
  if (!st) throw_error(RuntimeErrc::TaskDetached);
  const TaskId id = st->id();
  {
    std::lock_guard lock(shared_->mutex);
    shared_->running.emplace(id, st);
  }
  // Weak, so a task that outlives the set does not keep the shared state alive. The entry is in
  // `running` before the callback is registered, and the lock is released, because the callback
  // needs both.
  std::weak_ptr<Shared> weak = shared_;
  st->on_finish([weak, id] {
    auto sh = weak.lock();
    if (!sh) return;
    std::lock_guard lock(sh->mutex);
    auto it = sh->running.find(id);
    if (it == sh->running.end()) return;
    sh->finished.push_back(std::move(it->second));
    sh->running.erase(it);
    // Wakes all joiners: if two wait for the last task, one gets its result and the other finds
    // both containers empty and returns nullopt.
    sh->waiters.notify_all();
  });
  return id;
}

template <class T>
Awaitable<std::optional<JoinResult<T>>> JoinSet<T>::join_next() {
  auto sh = shared_;
  auto ready = [&sh] { return !sh->finished.empty() || sh->running.empty(); };
  for (;;) {
    std::shared_ptr<detail::TaskState<T>> st;
    {
      std::lock_guard lock(sh->mutex);
      if (!sh->finished.empty()) {
        st = std::move(sh->finished.front());
        sh->finished.pop_front();
      } else if (sh->running.empty()) {
        co_return std::nullopt;
      }
    }
    if (st) co_return detail::result_of(*st);
    co_await sh->waiters.wait(sh->mutex, ready, sh);
  }
}

template <class T>
std::optional<JoinResult<T>> JoinSet<T>::try_join_next() {
  std::shared_ptr<detail::TaskState<T>> st;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->finished.empty()) return std::nullopt;
    st = std::move(shared_->finished.front());
    shared_->finished.pop_front();
  }
  return detail::result_of(*st);
}

template <class T>
void JoinSet<T>::abort_all() {
  if (!shared_) return;
  std::vector<std::shared_ptr<detail::TaskState<T>>> all;
  {
    std::lock_guard lock(shared_->mutex);
    for (auto& [id, st] : shared_->running) all.push_back(st);
  }
  // Aborted outside the lock, as the finish callback of a task takes the same mutex.
  for (auto& st : all) st->abort();
}

template <class T>
Awaitable<void> JoinSet<T>::shutdown() {
  abort_all();
  while (co_await join_next()) {
  }
}

template <class T>
std::size_t JoinSet<T>::size() const {
  if (!shared_) return 0;
  std::lock_guard lock(shared_->mutex);
  return shared_->running.size() + shared_->finished.size();
}

}  // namespace runtime
