/*
 * Carries values from a producer to a single consumer through one shared state guarded by its
 * mutex. Values queue in a buffer until next() takes them. Finishing the producer or dropping the
 * consumer ends the stream, and whichever comes first takes the termination hook and runs it after
 * unlocking.
 */
#pragma once
// Template definitions of runtime/stream.hpp.

namespace runtime {

namespace detail {
// Marks the stream terminated (once) and hands back the hook to run outside the lock.
template <class T>
std::function<void(StreamTermination)> terminate_locked(StreamState<T>& s) {
  if (s.terminated) return {};
  s.terminated = true;
  s.waiters.notify_all();
  return std::move(s.on_termination);
}
}  // namespace detail

template <class T>
YieldResult StreamProducer<T>::yield(T value) const {
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  if (s.finished || s.consumer_gone) return YieldResult::Terminated;
  s.buffer.push_back(std::move(value));
  YieldResult r = YieldResult::Enqueued;
  // A `newest` of 0 means no limit. With 2 and a, b queued, yielding c leaves b, c and reports
  // Dropped: the oldest value goes, not the new one.
  if (s.buffering.newest != 0 && s.buffer.size() > s.buffering.newest) {
    s.buffer.pop_front();
    r = YieldResult::Dropped;
  }
  s.waiters.notify_all();
  return r;
}

template <class T>
void StreamProducer<T>::finish() const {
  finish_throwing(nullptr);
}

template <class T>
void StreamProducer<T>::finish_throwing(std::exception_ptr e) const {
  std::function<void(StreamTermination)> hook;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->finished || state_->consumer_gone) return;
    state_->finished = true;
    state_->error = e;
    hook = detail::terminate_locked(*state_);
  }
  if (hook) hook(StreamTermination::Finished);
}

template <class T>
void StreamProducer<T>::on_termination(std::function<void(StreamTermination)> fn) const {
  // A hook registered after the end runs at once in this call, so a late registration still hears
  // why.
  StreamTermination why;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->terminated) {
      state_->on_termination = std::move(fn);
      return;
    }
    why = state_->consumer_gone ? StreamTermination::Cancelled : StreamTermination::Finished;
  }
  fn(why);
}

template <class T>
bool StreamProducer<T>::is_terminated() const {
  std::lock_guard lock(state_->mutex);
  return state_->terminated;
}

template <class T>
AsyncStream<T>::~AsyncStream() {
  if (!state_) return;
  std::function<void(StreamTermination)> hook;
  {
    std::lock_guard lock(state_->mutex);
    // After finish() the producer has already taken the hook, so only the buffer is left to clear.
    if (!state_->finished) {
      state_->consumer_gone = true;
      hook = detail::terminate_locked(*state_);
    }
    state_->buffer.clear();
  }
  if (hook) hook(StreamTermination::Cancelled);
}

template <class T>
AsyncStream<T>& AsyncStream<T>::operator=(AsyncStream&& o) noexcept {
  if (this != &o) {
    AsyncStream dropped(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

template <class T>
Awaitable<std::optional<T>> AsyncStream<T>::next() {
  // Keeps the state alive while suspended, even if the stream object goes away.
  auto s = state_;
  auto ready = [&s] { return !s->buffer.empty() || s->finished; };
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      // Buffered values come before the end, so those yielded before finish() are still delivered.
      if (!s->buffer.empty()) {
        std::optional<T> v(std::move(s->buffer.front()));
        s->buffer.pop_front();
        co_return v;
      }
      if (s->finished) {
        // The exchange makes the failure surface once; later calls return nullopt.
        if (auto e = std::exchange(s->error, nullptr)) std::rethrow_exception(e);
        co_return std::nullopt;
      }
    }
    co_await s->waiters.wait(s->mutex, ready, s);
  }
}

template <class T>
std::pair<StreamProducer<T>, AsyncStream<T>> make_stream(StreamBuffering buffering) {
  auto s = std::make_shared<detail::StreamState<T>>();
  s->buffering = buffering;
  return {StreamProducer<T>(s), AsyncStream<T>(s)};
}

}  // namespace runtime
