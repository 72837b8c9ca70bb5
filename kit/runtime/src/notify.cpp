/*
 * Wakes waiters by raising an epoch: a wait ends once the epoch differs from the one it read at
 * its start, so earlier notifications do not count.
 */
#include "runtime/notify.hpp"

namespace runtime {

void Notify::notify_all() {
  std::lock_guard lock(mutex_);
  ++epoch_;
  waiters_.notify_all();
}

void Notify::notify_all_inline() {
  std::unique_lock lock(mutex_);
  ++epoch_;
  waiters_.notify_all_inline(lock);
}

Awaitable<void> Notify::wait() {
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mutex_);
    seen = epoch_;
  }
  co_await wait_until([this, seen] { return epoch_ != seen; });
}

}  // namespace runtime
