#pragma once
// The handle that the sending sides of channel and broadcast share: a shared pointer to the
// channel's state that also counts, under the state's mutex, the handles that can still send.
// When the last one goes, the state is told, with its mutex held.

#include <memory>
#include <mutex>
#include <utility>

namespace runtime::detail {

/// `State` has `std::mutex mutex`, a `senders` count and `void last_sender_gone_locked()`.
/// Copying counts one more sender; moving hands the count over; dropping or reset() gives it up.
template <class State>
class SenderHandle {
 public:
  SenderHandle() = default;
  /// Counts a new sender of `s`.
  explicit SenderHandle(std::shared_ptr<State> s) : state_(std::move(s)) { count(); }
  /// Takes over a sender that the caller already counted with the state's mutex held.
  static SenderHandle adopt(std::shared_ptr<State> s) noexcept {
    SenderHandle h;
    h.state_ = std::move(s);
    return h;
  }
  ~SenderHandle() { reset(); }
  SenderHandle(const SenderHandle& o) : state_(o.state_) { count(); }
  SenderHandle(SenderHandle&& o) noexcept : state_(std::move(o.state_)) {}
  SenderHandle& operator=(const SenderHandle& o) {
    if (this != &o) {
      reset();
      state_ = o.state_;
      count();
    }
    return *this;
  }
  SenderHandle& operator=(SenderHandle&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
    }
    return *this;
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }
  State* operator->() const noexcept { return state_.get(); }
  const std::shared_ptr<State>& shared() const noexcept { return state_; }
  friend bool operator==(const SenderHandle& a, const SenderHandle& b) noexcept { return a.state_ == b.state_; }

  /// Gives the count up (the handle becomes empty). Idempotent.
  void reset() {
    auto s = std::move(state_);
    if (!s) return;
    std::lock_guard lock(s->mutex);
    uncount_locked(*s);
  }
  /// As reset(), for a caller that holds the state's mutex (and keeps the state alive).
  void reset_locked() {
    auto s = std::move(state_);
    if (s) uncount_locked(*s);
  }

 private:
  void count() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  static void uncount_locked(State& s) {
    if (--s.senders == 0) s.last_sender_gone_locked();
  }

  std::shared_ptr<State> state_;
};

}  // namespace runtime::detail
