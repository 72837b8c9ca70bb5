#pragma once
// Continuations: bridge a callback-style API into a coroutine. The awaiting coroutine gets a
// Continuation to hand to the callback side, which must resume it exactly once. A second resume
// is reported and ignored; a continuation dropped without being resumed while its coroutine still
// waits is reported and ends the wait with RuntimeErrc::ContinuationDropped, so the awaiting coroutine
// never hangs. Resume is thread-safe; the coroutine goes on on its own executor (posted, never
// inline), so a resume may be issued with a lock held.
//
// Cancellation: by default, cancelling the awaiting coroutine ends the wait with the cancellation
// error (a later resume is dropped), and a coroutine woken after its cancellation throws it too.
// A callback side that must answer cancellation itself (take the waiter out of a queue, decide a
// race, or not be cut short at all) installs its own handler with on_cancel().

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string_view>

#include "runtime/task.hpp"

namespace runtime {

/// Receives reports of misused continuations (message, where it happened). The default writes
/// to standard error; the diagnostics kit installs its own. Returns the previous reporter.
using MisuseReporter = std::function<void(std::string_view message, const std::source_location& where)>;
MisuseReporter set_misuse_reporter(MisuseReporter r);
void report_misuse(std::string_view message, const std::source_location& where);

namespace detail {

/// The untyped awaiting side of one continuation: where the coroutine parks and how it wakes.
class ContinuationWait;

/// Makes a wait. Thread-safe members below; `store` runs under the wait's lock.
std::shared_ptr<ContinuationWait> make_continuation_wait();
/// Completes the wait: calls `store` (which records the value) and wakes the coroutine. Returns
/// false without calling `store` when the wait is already complete or its coroutine has left.
bool complete_continuation_wait(ContinuationWait& w, const std::function<void()>& store);
/// Fails the wait with `error` (same rules as complete_continuation_wait).
bool fail_continuation_wait(ContinuationWait& w, std::exception_ptr error);
/// Installs the cancellation handler (before the wait parks).
void set_continuation_cancel_handler(ContinuationWait& w, std::function<void()> handler);
/// Whether the coroutine has left the wait without a result (cancelled or abandoned).
bool continuation_waiter_gone(ContinuationWait& w);
/// Parks the calling coroutine until the wait completes; rethrows a failure. The caller keeps
/// `w` alive until this returns.
Awaitable<void> await_continuation(ContinuationWait& w);

}  // namespace detail

template <class T>
class Continuation {
 public:
  Continuation() = default;
  ~Continuation();
  Continuation(Continuation&&) noexcept = default;
  Continuation& operator=(Continuation&&) noexcept = default;
  Continuation(const Continuation&) = delete;
  Continuation& operator=(const Continuation&) = delete;

  /// Resumes the waiting coroutine with `value`.
  template <class U = T>
  void resume(U&& value,
              std::source_location where = std::source_location::current()) requires(!std::is_void_v<T>);
  /// Resumes a continuation of void.
  void resume(std::source_location where = std::source_location::current()) requires std::is_void_v<T>;
  /// Resumes the waiting coroutine by throwing `e`.
  void resume_throwing(std::exception_ptr e, std::source_location where = std::source_location::current());

  /// Hands the cancellation of the awaiting coroutine to `handler`: cancelling it no longer ends
  /// the wait; `handler` runs instead (once, on the cancelling thread, without any lock of the
  /// kit held) and may resume this continuation, with the cancellation error say, or leave it
  /// waiting. An empty `handler` makes the wait one that cancellation does not cut short. Call it
  /// from `start`, before the continuation is handed on.
  void on_cancel(std::function<void()> handler);

  bool valid() const noexcept { return state_ != nullptr; }

 private:
  struct State;
  template <class U, class F>
  friend Awaitable<ValueOf<U>> with_continuation(F&& start, std::source_location where);
  explicit Continuation(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

/// Calls `start(Continuation<T>)` and waits until the continuation is resumed. `start` runs at
/// once, on the awaiting coroutine's thread.
template <class T, class F>
Awaitable<ValueOf<T>> with_continuation(F&& start,
                                        std::source_location where = std::source_location::current());

}  // namespace runtime

#include "runtime/detail/continuation_impl.hpp"
