#pragma once
// A tree of cancellation tokens. Cancelling a token cancels every descendant; handlers run on the
// cancelling thread, or at once on registration when the token is already cancelled. Thread-safe.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace runtime {

namespace detail {
struct TokenState;
}

class CancellationRegistration;

/// A shared handle to a cancellation state; copies refer to the same state.
class CancellationToken {
 public:
  /// A new root token, not cancelled.
  CancellationToken();

  /// A new token cancelled whenever this one is (and cancellable on its own).
  CancellationToken child() const;

  /// Cancels this token and all its descendants; handlers run before this returns. Idempotent.
  void cancel() const;
  bool is_cancelled() const noexcept;

  /// Runs `fn` once when the token is cancelled: at once, on this thread, if it already is;
  /// otherwise on the thread that cancels it. Dropping the registration first unregisters it
  /// (and waits for a handler running on another thread to end).
  [[nodiscard]] CancellationRegistration on_cancel(std::function<void()> fn) const;

  /// Completes once the token is cancelled (at once when it already is). Cancelling the awaiting
  /// coroutine ends the wait with operation_aborted.
  boost::asio::awaitable<void> cancelled() const;

  /// Throws the cancellation error when cancelled.
  void throw_if_cancelled() const;

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept {
    return a.state_ == b.state_;
  }

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TokenState> state_;
  friend class CancellationRegistration;
};

/// Whether the calling coroutine has been asked to stop (asio's per-operation cancellation). Never
/// waits. Like any co_await, awaiting it throws the cancellation error instead while asio's own
/// check at each co_await is on (the default); code that answers cancellation itself switches
/// that check off with `this_coro::throw_if_cancelled(false)`.
boost::asio::awaitable<bool> cancellation_requested();

/// Keeps a cancellation handler registered while it lives.
class CancellationRegistration {
 public:
  CancellationRegistration() = default;
  ~CancellationRegistration();
  CancellationRegistration(CancellationRegistration&& other) noexcept;
  CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
  CancellationRegistration(const CancellationRegistration&) = delete;
  CancellationRegistration& operator=(const CancellationRegistration&) = delete;

  /// Unregisters now; the handler will not run afterwards.
  void reset();
  /// Keeps the handler registered for the token's life.
  void release() noexcept;

 private:
  friend class CancellationToken;
  CancellationRegistration(std::weak_ptr<detail::TokenState> s, std::uint64_t id)
      : state_(std::move(s)), id_(id) {}
  std::weak_ptr<detail::TokenState> state_;
  std::uint64_t id_ = 0;
};

}  // namespace runtime
