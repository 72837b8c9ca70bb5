/*
 * Tracks a version number and a closed flag, and tells coroutines and plain callbacks when either
 * changes. Waiters are woken under mutex_; listeners run after it is released, so they may call
 * version or is_closed.
 */
#include "runtime/watch.hpp"

namespace runtime::detail {

WatchCore::~WatchCore() = default;

std::uint64_t WatchCore::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

bool WatchCore::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

Awaitable<std::uint64_t> WatchCore::wait_past(std::uint64_t seen) {
  auto ready = [this, seen] { return version_ > seen || closed_; };
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // With seen at 3, one change returns 4, but a close with no change returns 3 again, so an
      // unchanged version means closed.
      if (ready()) co_return version_;
    }
    co_await waiters_.wait(mutex_, ready);
  }
}

std::uint64_t WatchCore::add_listener(std::function<void()> fn) {
  std::lock_guard lock(listeners_mutex_);
  auto id = next_listener_++;
  listeners_.emplace_back(id, std::move(fn));
  return id;
}

void WatchCore::remove_listener(std::uint64_t id) {
  std::lock_guard lock(listeners_mutex_);
  std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

void WatchCore::changed() {
  {
    std::lock_guard lock(mutex_);
    ++version_;
    waiters_.notify_all();
  }
  notify_listeners();
}

void WatchCore::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    waiters_.notify_all();
  }
  notify_listeners();
}

void WatchCore::notify_listeners() {
  // Runs copies outside the lock, so a listener can add or remove listeners without deadlocking on
  // listeners_mutex_.
  std::vector<std::function<void()>> copy;
  {
    std::lock_guard lock(listeners_mutex_);
    copy.reserve(listeners_.size());
    for (auto& l : listeners_) copy.push_back(l.second);
  }
  for (auto& fn : copy) fn();
}

}  // namespace runtime::detail
