/*
 * Fans each sent value out to several receivers through one shared buffer of recent values. Values
 * are numbered in sequence and a receiver keeps just the number it wants next, so a slow one never
 * holds the sender back. One that falls behind the buffer is told how many values it lost, then
 * goes on from the oldest left.
 */
#pragma once
// Template definitions of runtime/broadcast.hpp.

namespace runtime {

template <class T>
std::size_t BroadcastSender<T>::send(T value) {
  std::lock_guard lock(state_->mutex);
  // Without receivers the value is dropped and uses up no sequence number.
  if (state_->receivers == 0) return 0;
  state_->buffer.push_back(std::move(value));
  if (state_->buffer.size() > state_->capacity) state_->buffer.pop_front();
  ++state_->next_seq;
  state_->waiters.notify_all();
  return state_->receivers;
}

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::uint64_t next;
  {
    std::lock_guard lock(state_->mutex);
    next = state_->next_seq;
  }
  // The constructor takes the same mutex to count the receiver, so the lock above must be released
  // first.
  return BroadcastReceiver<T>(state_.shared(), next);
}

template <class T>
std::size_t BroadcastSender<T>::receiver_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->receivers;
}

template <class T>
BroadcastReceiver<T>::BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next)
    : state_(std::move(s)), next_(next) {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
}

template <class T>
BroadcastReceiver<T>::~BroadcastReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  --state_->receivers;
}

template <class T>
BroadcastReceiver<T>::BroadcastReceiver(BroadcastReceiver&& o) noexcept
    : state_(std::move(o.state_)), next_(o.next_) {}

template <class T>
BroadcastReceiver<T>& BroadcastReceiver<T>::operator=(BroadcastReceiver&& o) noexcept {
  if (this != &o) {
    // Carries the old state away, so its destructor gives up the count held there.
    BroadcastReceiver dropped(std::move(*this));
    state_ = std::move(o.state_);
    next_ = o.next_;
  }
  return *this;
}

template <class T>
std::optional<BroadcastRecv<T>> BroadcastReceiver<T>::take_locked() {
  auto& s = *state_;
  const std::uint64_t first = s.first_seq();
  // With first at 5 and next_ at 2, values 2, 3 and 4 are gone: missed is 3 and reading goes on at
  // 5.
  if (next_ < first) {
    BroadcastRecv<T> r;
    r.kind = BroadcastRecv<T>::Kind::Lagged;
    r.missed = first - next_;
    next_ = first;
    return r;
  }
  if (next_ < s.next_seq) {
    BroadcastRecv<T> r;
    r.kind = BroadcastRecv<T>::Kind::Value;
    // Copied, not moved, as other receivers may still have to read it.
    r.value.emplace(s.buffer[static_cast<std::size_t>(next_ - first)]);
    ++next_;
    return r;
  }
  // Checked last, so buffered values are delivered before the close is reported.
  if (s.closed) return BroadcastRecv<T>{};
  return std::nullopt;
}

template <class T>
Awaitable<BroadcastRecv<T>> BroadcastReceiver<T>::recv() {
  auto s = state_;
  auto ready = [this, &s] { return next_ < s->next_seq || s->closed; };
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (auto r = take_locked()) co_return std::move(*r);
    }
    co_await s->waiters.wait(s->mutex, ready, s);
  }
}

template <class T>
std::optional<BroadcastRecv<T>> BroadcastReceiver<T>::try_recv() {
  std::lock_guard lock(state_->mutex);
  return take_locked();
}

template <class T>
BroadcastReceiver<T> BroadcastReceiver<T>::resubscribe() const {
  // Starts at this receiver's own position, so values still unread here reach both.
  return BroadcastReceiver<T>(state_, next_);
}

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto s = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastSender<T> tx(s);
  BroadcastReceiver<T> rx(s, 0);
  return {std::move(tx), std::move(rx)};
}

}  // namespace runtime
