/*
 * Tracks running tasks and hands them back in the order they finish. A task starts in the running
 * map; its finish callback moves it to the finished queue and wakes waiters, and take_next pops it
 * from there. One mutex covers both containers, so a consumer can alternate take_next and
 * wait_change until the set reports empty.
 */
#include "runtime/join_set.hpp"

#include "runtime/errors.hpp"

namespace runtime::detail {

TaskId JoinSetCore::add(std::shared_ptr<TaskCore> task) {
  if (!task) throw_error(RuntimeErrc::TaskDetached);
  const TaskId id = task->id();
  {
    std::lock_guard lock(mutex_);
    // Must come before the callback is registered: a task ending in between would not be found in
    // the map and would stay there as running.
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

bool JoinSetCore::Ready::operator()() const {
  return !core->finished_.empty() || core->running_.empty();
}

std::shared_ptr<TaskCore> JoinSetCore::take_next(bool& empty) {
  std::lock_guard lock(mutex_);
  if (finished_.empty()) {
    empty = running_.empty();
    return nullptr;
  }
  auto st = std::move(finished_.front());
  finished_.pop_front();
  empty = false;
  return st;
}

Awaitable<void> JoinSetCore::wait_change() {
  return waiters_.wait(mutex_, ready_, shared_from_this());
}

void JoinSetCore::abort_all() {
  std::vector<std::shared_ptr<TaskCore>> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, st] : running_) all.push_back(st);
  }
  // Done without the lock, because the finish callback takes the same mutex.
  for (auto& st : all) st->abort();
}

std::size_t JoinSetCore::size() const {
  std::lock_guard lock(mutex_);
  return running_.size() + finished_.size();
}

// An abort only starts the unwinding, so this keeps discarding finished tasks and waiting until
// none is left running.
Awaitable<void> shutdown_join_set(std::shared_ptr<JoinSetCore> core) {
  core->abort_all();
  for (;;) {
    bool empty = false;
    while (core->take_next(empty)) {
    }
    if (empty) co_return;
    co_await core->wait_change();
  }
}

}  // namespace runtime::detail
