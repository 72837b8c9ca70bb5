#pragma once
// Bounded multi-producer, single-consumer channel. Senders are copyable and usable from any
// thread; the receiver is move-only and used by one coroutine at a time. The channel closes when
// the receiver closes it or is dropped, or when the last sender is dropped; what is buffered can
// still be received after close.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/detail/sender_handle.hpp"
#include "runtime/detail/wait_queue.hpp"
#include "runtime/errors.hpp"
#include "runtime/task.hpp"

namespace runtime {

/// How a non-waiting send or reserve went.
enum class TrySend {
  Sent,    ///< the value was queued (or the permit taken)
  Full,    ///< no free slot now; the value was not taken
  Closed,  ///< the channel is closed; the value was not taken
};

/// How a non-waiting receive went.
enum class TryRecv {
  Received,  ///< a value was taken
  Empty,     ///< nothing buffered, channel open
  Closed,    ///< nothing buffered and channel closed: nothing will ever come
};

namespace detail {

/// The untyped bookkeeping of a bounded channel: slots, senders, closing, waiters.
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  std::size_t capacity;
  std::size_t used = 0;  // buffered values + reserved permits
  std::size_t senders = 0;  // Sender and Permit handles
  bool closed = false;
  WaitQueue send_waiters;   // waiting for a free slot or close
  WaitQueue recv_waiters;   // waiting for a value or close
  WaitQueue close_waiters;  // waiting for close only

  // With the mutex held.
  bool has_slot() const noexcept { return closed || used < capacity; }
  void close_locked();
  void release_slot_locked();
  void last_sender_gone_locked() { close_locked(); }
};

template <class T>
struct ChannelState : ChannelCore {
  using ChannelCore::ChannelCore;
  std::deque<T> buffer;
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class Sender;

/// A reserved slot: send() queues without waiting. Dropped unused, the slot is given back.
template <class T>
class Permit {
 public:
  Permit() = default;
  ~Permit() { release(); }
  Permit(Permit&& o) noexcept : sender_(std::move(o.sender_)) {}
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      release();
      sender_ = std::move(o.sender_);
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

  bool valid() const noexcept { return static_cast<bool>(sender_); }
  /// Queues `value` in the reserved slot. Returns false (dropping the value) when the receiver
  /// closed the channel meanwhile. Consumes the permit.
  bool send(T value);

 private:
  friend class Sender<T>;
  // A reserved slot also counts as a sender, so the channel stays open while it is held.
  explicit Permit(detail::SenderHandle<detail::ChannelState<T>> sender) : sender_(std::move(sender)) {}
  void release();
  detail::SenderHandle<detail::ChannelState<T>> sender_;
};

/// The sending side. Copyable; thread-safe.
template <class T>
class Sender {
 public:
  Sender() = default;

  /// Waits for a free slot and queues `value`. Throws RuntimeErrc::Closed (the value is dropped) when
  /// the channel is closed, and the cancellation error (value not queued) when cancelled.
  Awaitable<void> send(T value);
  /// Queues `value` when a slot is free now. On full or closed, `value` is left untouched.
  TrySend try_send(T& value);
  TrySend try_send(T&& value) { return try_send(value); }

  /// Waits for a free slot and reserves it. Throws RuntimeErrc::Closed when closed.
  Awaitable<Permit<T>> reserve();
  /// Reserves a slot when one is free now.
  TrySend try_reserve(Permit<T>& out);

  bool is_closed() const;
  /// Completes once the channel is closed (receiver closed or dropped).
  Awaitable<void> closed();
  /// Free slots now.
  std::size_t capacity() const;
  std::size_t max_capacity() const;
  bool same_channel(const Sender& o) const noexcept { return state_ == o.state_; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  detail::SenderHandle<detail::ChannelState<T>> state_;
};

/// The receiving side. Move-only; one coroutine at a time. Thread-safe against senders.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  ~Receiver() { close(); }
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  /// The next value; nullopt once the channel is closed and drained. Cancel-safe: a cancelled
  /// receive takes nothing.
  Awaitable<std::optional<T>> recv();
  /// Waits for at least one value, then moves up to `limit` buffered values to the end of `out`.
  /// Returns how many were moved; 0 only when closed and drained (or limit is 0).
  Awaitable<std::size_t> recv_many(std::vector<T>& out, std::size_t limit);
  /// Takes a value if one is buffered.
  TryRecv try_recv(std::optional<T>& out);

  /// Closes the channel: senders fail from now on; buffered values can still be received.
  void close();
  bool is_closed() const;
  /// Values buffered now.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

/// A bounded channel holding at most `capacity` values (a capacity of 0 counts as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

}  // namespace runtime

#include "runtime/detail/channel_impl.hpp"
