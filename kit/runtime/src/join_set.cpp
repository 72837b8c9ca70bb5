#include "runtime/join_set.hpp"

#include "runtime/errors.hpp"

namespace runtime::detail {

TaskId JoinSetCore::add(std::shared_ptr<TaskCore> task) {
  if (!task) throw_error(RuntimeErrc::TaskDetached);
  const TaskId id = task->id();
  {
    std::lock_guard lock(mutex_);
    running_.emplace(id, task);
  }
  std::weak_ptr<JoinSetCore> weak = shared_from_this();
  task->on_finish([weak, id] {
    auto me = weak.lock();
    if (!me) return;
    std::lock_guard lock(me->mutex_);
    auto it = me->running_.find(id);
    if (it == me->running_.end()) return;
    me->finished_.push_back(std::move(it->second));
    me->running_.erase(it);
    me->waiters_.notify_all();
  });
  return id;
}

Awaitable<std::shared_ptr<TaskCore>> JoinSetCore::join_next() {
  auto self = shared_from_this();
  auto ready = [this] { return !finished_.empty() || running_.empty(); };
  for (;;) {
    std::shared_ptr<TaskCore> st;
    {
      std::lock_guard lock(mutex_);
      if (!finished_.empty()) {
        st = std::move(finished_.front());
        finished_.pop_front();
      } else if (running_.empty()) {
        co_return nullptr;
      }
    }
    if (st) co_return st;
    co_await waiters_.wait(mutex_, ready, self);
  }
}

std::shared_ptr<TaskCore> JoinSetCore::try_join_next() {
  std::lock_guard lock(mutex_);
  if (finished_.empty()) return nullptr;
  auto st = std::move(finished_.front());
  finished_.pop_front();
  return st;
}

void JoinSetCore::abort_all() {
  std::vector<std::shared_ptr<TaskCore>> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, st] : running_) all.push_back(st);
  }
  for (auto& st : all) st->abort();
}

std::size_t JoinSetCore::size() const {
  std::lock_guard lock(mutex_);
  return running_.size() + finished_.size();
}

Awaitable<void> shutdown_join_set(std::shared_ptr<JoinSetCore> core) {
  core->abort_all();
  for (;;) {
    // Named, not awaited in the loop's condition: g++ 12 resumed this coroutine after its end
    // when the awaited temporary was tested there (docs/compiler-notes.md, "A temporary in a
    // co_await expression is destroyed twice when the coroutine throws later").
    auto next = core->join_next();
    auto ended = co_await std::move(next);
    if (!ended) break;
  }
}

}  // namespace runtime::detail
