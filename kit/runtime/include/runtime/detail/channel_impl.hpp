/*
 * Moves values from many senders to a receiver through a bounded queue. A sender first claims a
 * slot by raising `used`, either together with its value or ahead of it through a Permit, and the
 * slot is given back when the value is taken out or the permit is given up. Calls that must wait
 * check the state under its mutex, park on a wait queue with the mutex released, and check again
 * once woken, since another caller may have been quicker.
 */
#pragma once
// Template definitions of runtime/channel.hpp.

namespace runtime {

template <class T>
bool Permit<T>::send(T value) {
  if (!sender_) return false;
  auto s = sender_.shared();
  std::lock_guard lock(s->mutex);
  bool sent = false;
  if (!s->closed) {
    // reserve() or try_reserve() already counted this slot, so `used` is not raised again.
    s->buffer.push_back(std::move(value));
    s->recv_waiters.notify_one();
    sent = true;
  } else {
    s->release_slot_locked();
  }
  // Comes after the push, so if this was the last sender the state hears of it with the value
  // already queued. The plain reset() would lock the mutex a second time. `s`, declared before the
  // lock, keeps the mutex alive until it is unlocked.
  sender_.reset_locked();
  return sent;
}

template <class T>
void Permit<T>::release() {
  if (!sender_) return;
  auto s = sender_.shared();
  std::lock_guard lock(s->mutex);
  s->release_slot_locked();
  sender_.reset_locked();
}

template <class T>
Awaitable<void> Sender<T>::send(T value) {
  auto s = state_.shared();
  auto ready = [&s] { return s->has_slot(); };
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (s->closed) throw_error(RuntimeErrc::Closed);
      if (s->used < s->capacity) {
        s->buffer.push_back(std::move(value));
        ++s->used;
        s->recv_waiters.notify_one();
        co_return;
      }
    }
    co_await s->send_waiters.wait(s->mutex, ready, s);
  }
}

// Takes the value by reference and moves from it only on Sent; after Full or Closed the caller
// still has it.
template <class T>
TrySend Sender<T>::try_send(T& value) {
  const auto& s = state_.shared();
  std::lock_guard lock(s->mutex);
  if (s->closed) return TrySend::Closed;
  if (s->used >= s->capacity) return TrySend::Full;
  s->buffer.push_back(std::move(value));
  ++s->used;
  s->recv_waiters.notify_one();
  return TrySend::Sent;
}

template <class T>
Awaitable<Permit<T>> Sender<T>::reserve() {
  auto s = state_.shared();
  auto ready = [&s] { return s->has_slot(); };
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (s->closed) throw_error(RuntimeErrc::Closed);
      if (s->used < s->capacity) {
        ++s->used;
        ++s->senders;
        // The permit is a sender of its own, so the channel keeps a sender while it is
        // outstanding. It was counted above because the counting constructor of SenderHandle would
        // lock the mutex held here; adopt() does not.
        co_return Permit<T>(detail::SenderHandle<detail::ChannelState<T>>::adopt(s));
      }
    }
    co_await s->send_waiters.wait(s->mutex, ready, s);
  }
}

template <class T>
TrySend Sender<T>::try_reserve(Permit<T>& out) {
  const auto& s = state_.shared();
  {
    std::lock_guard lock(s->mutex);
    if (s->closed) return TrySend::Closed;
    if (s->used >= s->capacity) return TrySend::Full;
    ++s->used;
    ++s->senders;
  }
  out = Permit<T>(detail::SenderHandle<detail::ChannelState<T>>::adopt(s));
  return TrySend::Sent;
}

template <class T>
bool Sender<T>::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

template <class T>
Awaitable<void> Sender<T>::closed() {
  auto s = state_.shared();
  auto ready = [&s] { return s->closed; };
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (s->closed) co_return;
    }
    co_await s->close_waiters.wait(s->mutex, ready, s);
  }
}

template <class T>
std::size_t Sender<T>::capacity() const {
  std::lock_guard lock(state_->mutex);
  // Free slots, where reserved ones count as taken: capacity 8 with 2 values queued and 1 permit
  // out gives 5.
  return state_->closed ? 0 : state_->capacity - state_->used;
}

template <class T>
std::size_t Sender<T>::max_capacity() const {
  return state_->capacity;
}

template <class T>
Awaitable<std::optional<T>> Receiver<T>::recv() {
  auto s = state_;
  auto ready = [&s] { return !s->buffer.empty() || s->closed; };
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      // The buffer is looked at before `closed`, so values queued before a close are still
      // received; nullopt means closed and drained.
      if (!s->buffer.empty()) {
        std::optional<T> v(std::move(s->buffer.front()));
        s->buffer.pop_front();
        s->release_slot_locked();
        co_return v;
      }
      if (s->closed) co_return std::nullopt;
    }
    co_await s->recv_waiters.wait(s->mutex, ready, s);
  }
}

template <class T>
Awaitable<std::size_t> Receiver<T>::recv_many(std::vector<T>& out, std::size_t limit) {
  // Returns without waiting, so a result of 0 means the channel is closed only when limit was
  // above 0.
  if (limit == 0) co_return 0;
  auto s = state_;
  auto ready = [&s] { return !s->buffer.empty() || s->closed; };
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (!s->buffer.empty()) {
        std::size_t n = 0;
        // Takes what is there and does not wait to fill up: limit 10 with 3 values queued appends
        // 3 to `out` and returns 3.
        while (n < limit && !s->buffer.empty()) {
          out.push_back(std::move(s->buffer.front()));
          s->buffer.pop_front();
          s->release_slot_locked();
          ++n;
        }
        co_return n;
      }
      if (s->closed) co_return 0;
    }
    co_await s->recv_waiters.wait(s->mutex, ready, s);
  }
}

template <class T>
TryRecv Receiver<T>::try_recv(std::optional<T>& out) {
  auto& s = state_;
  std::lock_guard lock(s->mutex);
  if (!s->buffer.empty()) {
    out.emplace(std::move(s->buffer.front()));
    s->buffer.pop_front();
    s->release_slot_locked();
    return TryRecv::Received;
  }
  return s->closed ? TryRecv::Closed : TryRecv::Empty;
}

template <class T>
void Receiver<T>::close() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->close_locked();
}

template <class T>
bool Receiver<T>::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

template <class T>
std::size_t Receiver<T>::size() const {
  std::lock_guard lock(state_->mutex);
  // Counts queued values only, not slots that permits hold.
  return state_->buffer.size();
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace runtime
