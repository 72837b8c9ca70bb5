#pragma once
// Broadcast channel: every receiver sees every value sent after it subscribed, unless it falls
// more than `capacity` values behind; then it is told how many it missed and goes on from the
// oldest value still kept. Sending never waits. Thread-safe; each receiver used by one coroutine.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/detail/sender_handle.hpp"
#include "runtime/detail/wait_queue.hpp"
#include "runtime/task.hpp"

namespace runtime {

/// One receive from a broadcast channel.
template <class T>
struct BroadcastRecv {
  enum class Kind { Value, Lagged, Closed };
  Kind kind = Kind::Closed;
  std::optional<T> value;    ///< set for Kind::Value
  std::uint64_t missed = 0;  ///< for Kind::Lagged: how many values this receiver missed

  bool has_value() const noexcept { return kind == Kind::Value; }
  bool lagged() const noexcept { return kind == Kind::Lagged; }
  bool closed() const noexcept { return kind == Kind::Closed; }
};

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  std::size_t capacity;
  std::deque<T> buffer;        // the last `capacity` values
  std::uint64_t next_seq = 0;  // sequence number of the next value sent
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool closed = false;
  WaitQueue waiters;
  std::uint64_t first_seq() const noexcept { return next_seq - buffer.size(); }
  void last_sender_gone_locked() {
    closed = true;
    waiters.notify_all();
  }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

/// Copyable sending side.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;

  /// Sends to every current receiver; returns how many there are (0: the value was dropped).
  std::size_t send(T value);
  /// A new receiver that sees values sent from now on.
  BroadcastReceiver<T> subscribe() const;
  std::size_t receiver_count() const;

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {}
  detail::SenderHandle<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  ~BroadcastReceiver();
  BroadcastReceiver(BroadcastReceiver&& o) noexcept;
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;

  /// The next value, a lag notice, or closed (all senders dropped and everything seen).
  /// Cancel-safe.
  Awaitable<BroadcastRecv<T>> recv();
  /// As recv() without waiting; nullopt when nothing is there yet.
  std::optional<BroadcastRecv<T>> try_recv();
  /// Another receiver at the same position.
  BroadcastReceiver resubscribe() const;

 private:
  template <class U>
  friend class BroadcastSender;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t);
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next);
  std::optional<BroadcastRecv<T>> take_locked();
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

/// A broadcast channel keeping the last `capacity` values (0 counts as 1).
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity);

}  // namespace runtime

#include "runtime/detail/broadcast_impl.hpp"
