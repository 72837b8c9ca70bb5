#pragma once
// A level-triggered wake-up for coroutines that wait on a condition of their owner's state, as a
// condition variable does: the waiter names its condition, returns at once while it holds, and
// otherwise checks it again after every notify_all(). A notify_all() with nobody waiting is not
// kept for later: the condition itself is the level.
//
// Threads: notify_all() may be called from any thread. The condition runs under the Notify's own
// lock, on the thread that wakes the waiter; whoever changes what it reads does so before calling
// notify_all() (on the waiter's executor, or under synchronisation of its own). Cancel-safe: a
// cancelled wait throws the kit's cancellation error (see errors.hpp), and a Notify destroyed
// with waiters still parked ends their waits the same way.

#include <cstdint>
#include <mutex>

#include "runtime/detail/wait_queue.hpp"
#include "runtime/task.hpp"

namespace runtime {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  /// Wakes every coroutine waiting now; each checks its condition again.
  void notify_all();

  /// As notify_all(), except that a waiter whose executor is running this call resumes inside
  /// it, before it returns, instead of after the handler in progress: it saves that waiter a
  /// pass through the executor. For a caller that is itself the completion of a wait and does
  /// nothing after this call (a watch whose socket became readable): the woken coroutine runs
  /// in the caller's frame, so the caller must hold no lock and be in no state that the waiter
  /// may not see. Waiters on other executors are posted, as by notify_all().
  void notify_all_inline();

  /// Returns once `ready()` holds: at once when it holds already, else after a notify_all() that
  /// finds it holding. `ready` must not suspend, throw or call back into this Notify.
  template <class Predicate>
  Awaitable<void> wait_until(Predicate ready);

  /// Returns after the next notify_all(), for waiters whose condition lives in their own loop
  /// (`while (!done()) co_await notify.wait();` on the executor that changes `done`).
  Awaitable<void> wait();

 private:
  std::mutex mutex_;
  std::uint64_t epoch_ = 0;  // counts notify_all() calls
  detail::WaitQueue waiters_;
};

}  // namespace runtime

#include "runtime/detail/notify_impl.hpp"
