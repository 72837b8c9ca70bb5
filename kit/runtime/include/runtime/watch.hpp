#pragma once
// Watchable values: one sender holds the current value, receivers wait for changes. Each change
// moves the version (epoch) on by one; a send equal to the current value (by the watch's own
// equality) changes nothing and wakes nobody. Receivers can be mapped to derived values and
// joined into a tuple that wakes once per change of any part. Thread-safe; each receiver used
// by one coroutine at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <vector>

#include "runtime/detail/wait_queue.hpp"
#include "runtime/task.hpp"

namespace runtime {

namespace detail {

/// Version, closing, waiters and change listeners of one watchable (untyped).
class WatchCore {
 public:
  WatchCore() = default;
  virtual ~WatchCore();
  WatchCore(const WatchCore&) = delete;
  WatchCore& operator=(const WatchCore&) = delete;

  std::uint64_t version() const;
  bool is_closed() const;
  /// Waits until version() > seen or closed; returns the version then.
  Awaitable<std::uint64_t> wait_past(std::uint64_t seen);

  /// Calls `fn` after every change and at close (outside this core's lock). Returns an id.
  std::uint64_t add_listener(std::function<void()> fn);
  void remove_listener(std::uint64_t id);

  /// Records one change (or the close) and wakes waiters and listeners. Call without the lock.
  void changed();
  void close();

 protected:
  mutable std::mutex mutex_;  // guards the value in derived classes too

 private:
  void notify_listeners();
  std::uint64_t version_ = 0;
  bool closed_ = false;
  WaitQueue waiters_;
  std::mutex listeners_mutex_;
  std::uint64_t next_listener_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners_;
};

template <class T>
class WatchSource : public WatchCore {
 public:
  virtual T get() const = 0;
};

}  // namespace detail

template <class T>
class WatchReceiver;

/// Equality deciding whether a new value is a change.
template <class T>
using WatchEquality = std::function<bool(const T&, const T&)>;

/// The sending side: owns the value. Move-only; dropping it closes the watch.
template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  ~WatchSender();
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept;
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;

  /// Stores `value`; returns true (and wakes receivers) when it differs from the current one.
  bool send(T value);
  /// Changes the value in place; a change is recorded when the result differs from before.
  bool modify(const std::function<void(T&)>& fn);
  T get() const;
  std::uint64_t version() const;
  WatchReceiver<T> subscribe() const;

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U, WatchEquality<U>);
  struct State;
  explicit WatchSender(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

/// A view of a watchable. Copyable; each copy tracks the version it has seen.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchSource<T>> s);

  /// The current value.
  T get() const { return source_->get(); }
  /// The current value, marking it seen.
  T get_and_update();
  /// True when the value changed since last seen.
  bool has_changed() const { return source_->version() > seen_; }
  /// Waits for a change not yet seen and marks it seen. Returns false when the watch is closed
  /// and nothing new is left. Several changes in between wake it once.
  Awaitable<bool> changed();
  /// Waits until `pred(value)` holds (checking the current value first) and returns that value.
  /// Throws RuntimeErrc::Closed if the watch closes first.
  Awaitable<T> wait_for(std::function<bool(const T&)> pred);

  std::uint64_t version() const { return source_->version(); }
  std::uint64_t seen_version() const noexcept { return seen_; }
  bool is_closed() const { return source_->is_closed(); }

  /// A derived watchable of `fn(value)`, changing only when the mapped value changes by `eq`.
  template <class F, class U = std::decay_t<std::invoke_result_t<F, const T&>>>
  WatchReceiver<U> map(F fn, WatchEquality<U> eq = std::equal_to<U>()) const;

  const std::shared_ptr<detail::WatchSource<T>>& source() const noexcept { return source_; }

 private:
  std::shared_ptr<detail::WatchSource<T>> source_;
  std::uint64_t seen_ = 0;
};

/// A watch with `initial` as its value at version 0.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial, WatchEquality<T> eq = std::equal_to<T>());

/// The tuple of several watchables' values; one change of any part is one change of the join,
/// and changes that arrive together wake a waiting receiver once. Closed when every part is.
template <class... Ts>
WatchReceiver<std::tuple<Ts...>> join(const WatchReceiver<Ts>&... parts);

}  // namespace runtime

#include "runtime/detail/watch_impl.hpp"
