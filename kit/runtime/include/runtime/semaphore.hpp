#pragma once
// Counting semaphore with owned permits, and an async mutex built on it. Thread-safe. A newcomer
// never overtakes someone already waiting; waiters are woken in the order they came.

#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/task.hpp"

namespace runtime {

namespace detail {
struct SemaphoreState;
}

class Semaphore;

/// Permits held from a semaphore; given back when dropped. Move-only.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  ~SemaphorePermit() { release(); }
  SemaphorePermit(SemaphorePermit&& o) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;

  std::size_t count() const noexcept { return count_; }
  bool valid() const noexcept { return count_ != 0; }
  /// Gives the permits back now.
  void release();
  /// Keeps the permits taken forever (the semaphore shrinks).
  void forget() noexcept;

 private:
  friend class Semaphore;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> s, std::size_t n)
      : state_(std::move(s)), count_(n) {}
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

/// A shared handle; copies refer to the same semaphore.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  /// Waits for `n` permits (n >= 1). Throws RuntimeErrc::Closed when closed. Cancel-safe.
  Awaitable<SemaphorePermit> acquire(std::size_t n = 1) const;
  /// Takes `n` permits when free now and no one is waiting ahead.
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1) const;
  /// Adds permits.
  void add_permits(std::size_t n) const;
  std::size_t available() const;
  /// Fails every waiting and future acquire with RuntimeErrc::Closed.
  void close() const;
  bool is_closed() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

/// Holds an AsyncMutex locked; unlocks when dropped.
using MutexGuard = SemaphorePermit;

/// A mutex for coroutines: lock() waits without blocking the thread. Not re-entrant.
class AsyncMutex {
 public:
  AsyncMutex() : sem_(1) {}
  Awaitable<MutexGuard> lock() const { return sem_.acquire(1); }
  std::optional<MutexGuard> try_lock() const { return sem_.try_acquire(1); }

 private:
  Semaphore sem_;
};

}  // namespace runtime
