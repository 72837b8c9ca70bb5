/*
 * Passes a single value from one sender to one receiver. Both ends share a state with the value
 * and a liveness flag for each side, guarded by its mutex; an end that goes away clears its flag
 * and wakes whoever waits on the other side.
 */
#pragma once
// Template definitions of runtime/oneshot.hpp.

namespace runtime {

template <class T>
OneshotSender<T>::~OneshotSender() {
  // Empty after send() or a move, so only a sender dropped unused reports itself gone here.
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->sender_alive = false;
  state_->recv_waiters.notify_all();
}

template <class T>
OneshotSender<T>& OneshotSender<T>::operator=(OneshotSender&& o) noexcept {
  if (this != &o) {
    OneshotSender dropped(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

template <class T>
bool OneshotSender<T>::send(T value) {
  // Emptying the handle makes this the one send: a second call finds no state and returns false.
  auto s = std::move(state_);
  if (!s) return false;
  std::lock_guard lock(s->mutex);
  s->sender_alive = false;
  if (!s->receiver_alive) return false;
  s->value.emplace(std::move(value));
  s->recv_waiters.notify_all();
  // True means the value was stored, not that it was read; the receiver may still go away first.
  return true;
}

template <class T>
bool OneshotSender<T>::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return !state_->receiver_alive;
}

template <class T>
Awaitable<void> OneshotSender<T>::closed() {
  auto s = state_;
  auto ready = [&s] { return !s->receiver_alive; };
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (ready()) co_return;
    }
    co_await s->close_waiters.wait(s->mutex, ready, s);
  }
}

template <class T>
OneshotReceiver<T>::~OneshotReceiver() {
  close();
}

template <class T>
OneshotReceiver<T>& OneshotReceiver<T>::operator=(OneshotReceiver&& o) noexcept {
  if (this != &o) {
    // The old channel's sender must learn that its receiver is gone before the pointer is
    // replaced.
    close();
    state_ = std::move(o.state_);
  }
  return *this;
}

template <class T>
Awaitable<T> OneshotReceiver<T>::recv() {
  auto s = state_;
  if (!s) throw_error(RuntimeErrc::SenderDropped);
  auto ready = [&s] { return s->value.has_value() || !s->sender_alive; };
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      // Checked before sender_alive, because send() clears that flag too; the other order would
      // turn a delivered value into SenderDropped. Once the value is taken, a further call does
      // throw SenderDropped.
      if (s->value) {
        T v = std::move(*s->value);
        s->value.reset();
        s->taken = true;
        co_return v;
      }
      if (!s->sender_alive) throw_error(RuntimeErrc::SenderDropped);
    }
    co_await s->recv_waiters.wait(s->mutex, ready, s);
  }
}

template <class T>
std::optional<T> OneshotReceiver<T>::try_recv() {
  if (!state_) throw_error(RuntimeErrc::SenderDropped);
  std::lock_guard lock(state_->mutex);
  if (state_->value) {
    std::optional<T> v(std::move(*state_->value));
    state_->value.reset();
    state_->taken = true;
    return v;
  }
  if (!state_->sender_alive) throw_error(RuntimeErrc::SenderDropped);
  return std::nullopt;
}

template <class T>
void OneshotReceiver<T>::close() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // The state is kept, so a value sent before the close can still be taken with try_recv().
  state_->receiver_alive = false;
  state_->close_waiters.notify_all();
}

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace runtime
