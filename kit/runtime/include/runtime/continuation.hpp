#pragma once
// Continuations: bridge a callback-style API into a coroutine. The awaiting coroutine gets a
// Continuation to hand to the callback side, which must resume it exactly once. A second resume
// is reported and ignored; a continuation dropped without being resumed is reported and ends the
// wait with Error::continuation_dropped, so the awaiting coroutine never hangs. Resume is
// thread-safe; the coroutine goes on on its own executor.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string_view>

#include "runtime/oneshot.hpp"

namespace runtime {

/// Receives reports of misused continuations (message, where it happened). The default writes
/// to standard error; the diagnostics kit installs its own. Returns the previous reporter.
using MisuseReporter = std::function<void(std::string_view message, const std::source_location& where)>;
MisuseReporter set_misuse_reporter(MisuseReporter r);
void report_misuse(std::string_view message, const std::source_location& where);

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
