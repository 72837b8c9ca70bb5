/*
 * Hands out counted permits and parks callers while too few are free. The state is shared between
 * the semaphore and its permits, so a permit can still be given back after the semaphore is gone.
 * acquire checks under the lock, counts itself as waiting once, sleeps and checks again, because a
 * wake-up goes to all waiters and another may take the permits first. Closing makes waiting and
 * later acquires fail.
 */
#include "runtime/semaphore.hpp"

#include <mutex>

#include "runtime/detail/wait_queue.hpp"

namespace runtime {

namespace detail {
struct SemaphoreState {
  std::mutex mutex;
  std::size_t permits = 0;
  std::size_t waiting = 0;
  bool closed = false;
  WaitQueue waiters;

  void give_back(std::size_t n) {
    std::lock_guard lock(mutex);
    permits += n;
    // Waiters may want different amounts: with 2 permits free, waking only one that needs 3 would
    // leave another that needs 2 asleep.
    waiters.notify_all();
  }
};
}  // namespace detail

SemaphorePermit::SemaphorePermit(SemaphorePermit&& o) noexcept
    : state_(std::move(o.state_)), count_(std::exchange(o.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    // The permits held so far must go back before they are overwritten, or they would be lost.
    release();
    state_ = std::move(o.state_);
    count_ = std::exchange(o.count_, 0);
  }
  return *this;
}

void SemaphorePermit::release() {
  // Emptied before giving back, so a second release() does nothing.
  auto s = std::move(state_);
  auto n = std::exchange(count_, 0);
  if (s && n != 0) s->give_back(n);
}

// The permits are not returned, which lowers the semaphore's total until add_permits() makes up
// for it.
void SemaphorePermit::forget() noexcept {
  state_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->permits = permits;
}

Awaitable<SemaphorePermit> Semaphore::acquire(std::size_t n) const {
  if (n == 0) n = 1;
  auto s = state_;
  auto ready = [&s, n] { return s->closed || s->permits >= n; };
  bool queued = false;
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (s->closed) {
        if (queued) --s->waiting;
        throw_error(RuntimeErrc::Closed);
      }
      // Newcomers wait behind those already waiting.
      if (s->permits >= n && (queued || s->waiting == 0)) {
        s->permits -= n;
        if (queued) --s->waiting;
        co_return SemaphorePermit(s, n);
      }
      if (!queued) {
        ++s->waiting;
        queued = true;
      }
    }
    try {
      co_await s->waiters.wait(s->mutex, ready, s);
    } catch (...) {
      std::lock_guard lock(s->mutex);
      // A wait that ends by exception must uncount itself; a count stuck above zero would make
      // try_acquire fail from then on.
      --s->waiting;
      s->waiters.notify_all();
      throw;
    }
  }
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) const {
  if (n == 0) n = 1;
  std::lock_guard lock(state_->mutex);
  // Gives way to parked callers even when enough is free: with 5 permits and someone waiting for
  // 8, a request for 1 fails.
  if (state_->closed || state_->waiting != 0 || state_->permits < n) return std::nullopt;
  state_->permits -= n;
  return SemaphorePermit(state_, n);
}

void Semaphore::add_permits(std::size_t n) const {
  state_->give_back(n);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

void Semaphore::close() const {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->waiters.notify_all();
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

}  // namespace runtime
