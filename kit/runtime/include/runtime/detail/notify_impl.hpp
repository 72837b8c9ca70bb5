#pragma once
// Template bodies of runtime/notify.hpp.

namespace runtime {

template <class Predicate>
Awaitable<void> Notify::wait_until(Predicate ready) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (ready()) co_return;
    }
    // The queue checks `ready` again under the lock before it parks, so a notify_all() that
    // comes in between is not missed.
    co_await waiters_.wait(mutex_, ready);
  }
}

}  // namespace runtime
