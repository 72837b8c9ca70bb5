#pragma once
// One-shot channel: one value, once. Each side notices when the other was dropped. Thread-safe.

#include <memory>
#include <mutex>
#include <optional>

#include "runtime/detail/wait_queue.hpp"
#include "runtime/task.hpp"

namespace runtime {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool taken = false;
  WaitQueue recv_waiters;
  WaitQueue close_waiters;
};
}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  ~OneshotSender();
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;

  /// Delivers `value`. Returns false (dropping it) when the receiver is gone. Consumes the sender.
  bool send(T value);
  /// True once the receiver was dropped.
  bool is_closed() const;
  /// Completes once the receiver is dropped.
  Awaitable<void> closed();
  bool valid() const noexcept { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  ~OneshotReceiver();
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept;
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;

  /// The value; throws RuntimeErrc::SenderDropped when the sender was dropped without sending.
  /// Cancel-safe.
  Awaitable<T> recv();
  /// The value if it has arrived; throws RuntimeErrc::SenderDropped as recv() does.
  std::optional<T> try_recv();
  /// Refuses the value: the sender sees the channel closed.
  void close();
  bool valid() const noexcept { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

}  // namespace runtime

#include "runtime/detail/oneshot_impl.hpp"
