/*
 * Publishes a changing value to receivers that each remember the last version they saw. The sender
 * stores a value under the lock and announces it after unlocking; a receiver waits for a version
 * past its own and then reads the current value, so intermediate values can be skipped. Mapped and
 * joined watches are sources themselves: they listen to other sources, pass changes on and close
 * when their inputs have closed.
 */
#pragma once
// Template definitions of runtime/watch.hpp.

namespace runtime {

template <class T>
struct WatchSender<T>::State final : detail::WatchSource<T> {
  State(T v, WatchEquality<T> e) : value(std::move(v)), eq(std::move(e)) {}
  T get() const override {
    std::lock_guard lock(this->mutex_);
    return value;
  }
  // Stores `v` unless equal; true when it changed.
  bool store(T v) {
    {
      std::lock_guard lock(this->mutex_);
      // Without an equality function every store counts as a change, even of the same value.
      if (eq && eq(value, v)) return false;
      value = std::move(v);
    }
    // Called with the lock released, because a listener may read the value back through get(),
    // which takes the same lock.
    this->changed();
    return true;
  }
  T value;
  WatchEquality<T> eq;
};

template <class T>
WatchSender<T>::~WatchSender() {
  if (state_) state_->close();
}

template <class T>
WatchSender<T>& WatchSender<T>::operator=(WatchSender&& o) noexcept {
  if (this != &o) {
    if (state_) state_->close();
    state_ = std::move(o.state_);
  }
  return *this;
}

template <class T>
bool WatchSender<T>::send(T value) {
  return state_->store(std::move(value));
}

// `fn` works on a copy with no lock held, so it may call get(). A result equal to the current
// value is not announced.
template <class T>
bool WatchSender<T>::modify(const std::function<void(T&)>& fn) {
  T copy = state_->get();
  fn(copy);
  return state_->store(std::move(copy));
}

template <class T>
T WatchSender<T>::get() const {
  return state_->get();
}

template <class T>
std::uint64_t WatchSender<T>::version() const {
  return state_->version();
}

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  return WatchReceiver<T>(state_);
}

template <class T>
WatchReceiver<T>::WatchReceiver(std::shared_ptr<detail::WatchSource<T>> s)
    : source_(std::move(s)), seen_(source_->version()) {}

template <class T>
T WatchReceiver<T>::get_and_update() {
  // The version is read before the value. If a store moves it from 4 to 5 in between, the new
  // value is returned with 4 remembered, so changed() reports once more; the reverse order could
  // miss a change.
  seen_ = source_->version();
  return source_->get();
}

template <class T>
Awaitable<bool> WatchReceiver<T>::changed() {
  auto src = source_;
  const std::uint64_t v = co_await src->wait_past(seen_);
  if (v > seen_) {
    seen_ = v;
    co_return true;
  }
  co_return false;
}

// Tests the current value before waiting, so a condition that already holds returns without
// suspending. A source that closes first ends the wait with Closed.
template <class T>
Awaitable<T> WatchReceiver<T>::wait_for(std::function<bool(const T&)> pred) {
  for (;;) {
    T v = get_and_update();
    if (pred(v)) co_return v;
    if (!co_await changed()) throw_error(RuntimeErrc::Closed);
  }
}

namespace detail {

template <class U, class T, class F>
class MappedWatch final : public WatchSource<U> {
 public:
  MappedWatch(std::shared_ptr<WatchSource<T>> src, F fn, WatchEquality<U> eq)
      : src_(std::move(src)), fn_(std::move(fn)), eq_(std::move(eq)), last_(fn_(src_->get())) {}
  ~MappedWatch() override { src_->remove_listener(listener_); }

  static std::shared_ptr<MappedWatch> make(std::shared_ptr<WatchSource<T>> src, F fn, WatchEquality<U> eq) {
    auto m = std::make_shared<MappedWatch>(std::move(src), std::move(fn), std::move(eq));
    // The source keeps the listener and this object keeps the source, so a strong pointer here
    // would form a cycle and neither would be freed.
    std::weak_ptr<MappedWatch> weak = m;
    m->listener_ = m->src_->add_listener([weak] {
      if (auto self = weak.lock()) self->on_source();
    });
    // Covers a source that closed before the listener was added.
    if (m->src_->is_closed()) m->close();
    return m;
  }

  U get() const override {
    std::lock_guard lock(this->mutex_);
    return last_;
  }

 private:
  void on_source() {
    // `fn_` runs outside the lock. If it maps to parity, a source going from 3 to 5 gives odd
    // twice, and with an equality function nothing is announced.
    U next = fn_(src_->get());
    bool differs;
    {
      std::lock_guard lock(this->mutex_);
      differs = !(eq_ && eq_(last_, next));
      if (differs) last_ = std::move(next);
    }
    if (differs) this->changed();
    if (src_->is_closed()) this->close();
  }

  std::shared_ptr<WatchSource<T>> src_;
  F fn_;
  WatchEquality<U> eq_;
  U last_;
  std::uint64_t listener_ = 0;
};

// Stores no tuple: get() reads each part afresh, and only the sum of the part versions is kept to
// detect changes.
template <class... Ts>
class JoinedWatch final : public WatchSource<std::tuple<Ts...>> {
 public:
  explicit JoinedWatch(std::shared_ptr<WatchSource<Ts>>... parts) : parts_(std::move(parts)...) {}
  ~JoinedWatch() override {
    std::size_t i = 0;
    // `ids_` was filled in the order of `parts_`, and the fold visits them in that same order, so
    // each id goes back to its own source.
    std::apply([&](auto&... p) { ((p->remove_listener(ids_[i++])), ...); }, parts_);
  }

  static std::shared_ptr<JoinedWatch> make(std::shared_ptr<WatchSource<Ts>>... parts) {
    auto j = std::make_shared<JoinedWatch>(std::move(parts)...);
    j->seen_parts_ = j->parts_version();
    std::weak_ptr<JoinedWatch> weak = j;
    std::apply(
        [&](auto&... p) {
          ((j->ids_.push_back(p->add_listener([weak] {
             if (auto self = weak.lock()) self->on_part();
           }))),
           ...);
        },
        j->parts_);
    if (j->all_closed()) j->close();
    return j;
  }

  std::tuple<Ts...> get() const override {
    return std::apply([](const auto&... p) { return std::tuple<Ts...>(p->get()...); }, parts_);
  }

 private:
  bool all_closed() const {
    return std::apply([](const auto&... p) { return (p->is_closed() && ...); }, parts_);
  }
  std::uint64_t parts_version() const {
    return std::apply([](const auto&... p) { return (p->version() + ...); }, parts_);
  }
  void on_part() {
    const std::uint64_t v = parts_version();
    bool moved;
    {
      std::lock_guard lock(this->mutex_);
      // Versions 2 and 3 sum to 5. If both parts move up by one before the first call gets here,
      // it sees 7 and announces; the second call sees 7 again and stays quiet.
      moved = v != seen_parts_;
      seen_parts_ = v;
    }
    if (moved) this->changed();
    // One part closing is not enough, since the others can still change the tuple.
    if (all_closed()) this->close();
  }

  std::tuple<std::shared_ptr<WatchSource<Ts>>...> parts_;
  std::vector<std::uint64_t> ids_;
  std::uint64_t seen_parts_ = 0;
};

}  // namespace detail

template <class T>
template <class F, class U>
WatchReceiver<U> WatchReceiver<T>::map(F fn, WatchEquality<U> eq) const {
  return WatchReceiver<U>(detail::MappedWatch<U, T, F>::make(source_, std::move(fn), std::move(eq)));
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial, WatchEquality<T> eq) {
  auto s = std::make_shared<typename WatchSender<T>::State>(std::move(initial), std::move(eq));
  // Made before `s` is moved away. It starts at the current version, so changed() waits for a
  // later change, while get_and_update() returns the initial value.
  WatchReceiver<T> rx(s);
  return {WatchSender<T>(std::move(s)), std::move(rx)};
}

template <class... Ts>
WatchReceiver<std::tuple<Ts...>> join(const WatchReceiver<Ts>&... parts) {
  return WatchReceiver<std::tuple<Ts...>>(detail::JoinedWatch<Ts...>::make(parts.source()...));
}

}  // namespace runtime
