#pragma once
// The one parking primitive under every waiting operation of the kit: an asynchronous condition
// variable whose predicate is checked under the owner's mutex, so no wake-up is lost.

#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

namespace runtime::detail {

/// A non-owning reference to a callable returning bool (valid while the callable lives).
class PredicateRef {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, PredicateRef>>>
  PredicateRef(F& f) noexcept  // NOLINT: implicit on purpose
      : obj_(static_cast<void*>(&f)),
        call_([](void* o) { return static_cast<bool>((*static_cast<F*>(o))()); }) {}
  bool operator()() const { return call_(obj_); }

 private:
  void* obj_;
  bool (*call_)(void*);
};

struct WaitNode;

/// Waiters parked until notified. Every member is called with the owner's mutex held, except
/// wait(), which takes the mutex itself.
class WaitQueue {
 public:
  WaitQueue() = default;
  ~WaitQueue();
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  /// Returns once `ready()` holds (checked with `mutex` locked; returns with it unlocked).
  /// Parks the calling coroutine between checks. Cancelling the coroutine ends the wait with
  /// operation_aborted; a coroutine woken after its cancellation also throws, so a woken waiter
  /// never consumes anything once cancelled.
  /// `owner` (optional) is kept alive while the wait can still be cancelled.
  boost::asio::awaitable<void> wait(std::mutex& mutex, PredicateRef ready, std::shared_ptr<void> owner = {});

  /// Wakes the oldest waiter (it re-checks its predicate). Mutex held.
  void notify_one();
  /// Wakes every waiter. Mutex held.
  void notify_all();
  /// Wakes every waiter queued now, as notify_all(), then unlocks `lock` (the owner's mutex,
  /// held on entry) and resumes them: a waiter whose executor runs this call resumes inside it,
  /// before it returns; the others are posted. A waiter that parks again meanwhile stays parked.
  void notify_all_inline(std::unique_lock<std::mutex>& lock);
  bool empty() const noexcept { return head_ == nullptr; }

 private:
  friend struct WaitNode;
  void push(WaitNode* n);
  void unlink(WaitNode* n);
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

}  // namespace runtime::detail
