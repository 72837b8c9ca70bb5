// Awaiting an asynchronous engine operation.
//
// The start function calls the export and returns the future handle. The
// future is then polled with future_continuation_callback; each poll stores a
// fresh continuation in the process's continuation map first, so a callback
// made inside the poll finds it. After poll code 0 the future is completed
// once (status checked as engine_call checks it), the raw result lifted, and
// the future freed once, whether completion and lift succeeded or threw.
//
// Threads: the operation starts, polls, completes, lifts and frees on the
// awaiting coroutine's executor (an actor's strand, a task's strand), also
// when the engine calls back from its own thread.
//
// Cancellation: chosen per call (EngineCancellation). By default an awaiter
// that is cancelled while waiting keeps waiting and receives the operation's
// result or error; the engine is told nothing. A call that must not hold up a
// bounded caller (the leaving announcement of the quit path) ends at once
// with the cancellation error instead, and frees the future, which cancels
// the operation in the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "ambrel_core/ffi.h"
#include "ambrel_core_bindings/call.hpp"
#include "ambrel_core_bindings/handle_map.hpp"
#include "runtime/continuation.hpp"

namespace ambrel_core_bindings {

/// The poll, complete and free exports of one result kind.
template <class Raw>
struct FutureExports {
  void (*poll)(std::uint64_t future, EngineFutureContinuation callback, std::uint64_t data);
  Raw (*complete)(std::uint64_t future, EngineCallStatus* status);
  void (*free)(std::uint64_t future);
};

inline constexpr FutureExports<std::int32_t> kFutureI32{
    ambrel_core_future_poll_i32, ambrel_core_future_complete_i32, ambrel_core_future_free_i32};
inline constexpr FutureExports<std::int8_t> kFutureI8{ambrel_core_future_poll_i8, ambrel_core_future_complete_i8,
                                                      ambrel_core_future_free_i8};
inline constexpr FutureExports<EngineBuffer> kFutureBuffer{
    ambrel_core_future_poll_buffer, ambrel_core_future_complete_buffer, ambrel_core_future_free_buffer};
inline constexpr FutureExports<std::uint64_t> kFutureU64{
    ambrel_core_future_poll_u64, ambrel_core_future_complete_u64, ambrel_core_future_free_u64};
inline constexpr FutureExports<void> kFutureVoid{ambrel_core_future_poll_void, ambrel_core_future_complete_void,
                                                 ambrel_core_future_free_void};

using ContinuationMap = HandleMap<runtime::Continuation<std::int8_t>>;

/// The program's one map of suspended continuations, made on first use.
ContinuationMap& continuation_handles();

/// The callback handed to every poll: resumes the continuation stored under
/// `data` with `poll_code`. A handle with no continuation (never handed out,
/// or resumed already) writes one line to standard output and resumes
/// nothing. Any thread.
void future_continuation_callback(std::uint64_t data, std::int8_t poll_code);

/// What an awaiter's cancellation does to the engine operation it waits for.
enum class EngineCancellation {
  /// Nothing: the awaiter waits on and receives the operation's outcome.
  Ignored,
  /// The awaiter ends with the cancellation error; the engine operation is cancelled.
  Cancels,
};

namespace detail {

// Polls `future` with `poll` until its poll code is 0 (ready). A cancellation of the awaiter
// ends the wait for the next poll code. The one poll loop for every result kind.
runtime::Awaitable<void> poll_until_ready(void (*poll)(std::uint64_t, EngineFutureContinuation, std::uint64_t),
                                          std::uint64_t future);

// Runs `op` to its end in a coroutine of its own on the awaiter's executor, out of reach of the
// awaiter's cancellation, and waits for it; rethrows its failure. The one spawn for every
// result kind.
runtime::Awaitable<void> run_apart(runtime::Awaitable<void> op);

// Awaits `op` and keeps its value in `out`.
template <class T>
runtime::Awaitable<void> keep_value(runtime::Awaitable<T> op, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(op));
}

template <class Raw, class Lift>
struct Lifted {
  using type = std::invoke_result_t<Lift, Raw>;
};
template <class Lift>
struct Lifted<void, Lift> {
  using type = std::invoke_result_t<Lift>;
};

// Frees the future once, however the completion ends.
template <class Raw>
struct FreeFuture {
  const FutureExports<Raw>* exports;
  std::uint64_t future;
  ~FreeFuture() { exports->free(future); }
};

template <class Raw, class Lift>
runtime::Awaitable<std::optional<runtime::ValueOf<typename Lifted<Raw, Lift>::type>>> drive_future(
    std::function<std::uint64_t()> start, const FutureExports<Raw>* exports, Lift lift, ErrorHandler handler) {
  using Value = typename Lifted<Raw, Lift>::type;
  ensure_ambrel_core_initialized();
  const std::uint64_t future = start();
  // Freed once however this frame ends: after the completion, or when a cancellation ends the
  // wait for a poll code (the engine then cancels the operation and answers the pending poll).
  const FreeFuture<Raw> free_once{exports, future};
  auto ready = poll_until_ready(exports->poll, future);
  co_await std::move(ready);
  ensure_ambrel_core_initialized();
  if constexpr (std::is_void_v<Raw>) {
    engine_call([&](EngineCallStatus* s) { exports->complete(future, s); }, handler);
    if constexpr (std::is_void_v<Value>) {
      lift();
      co_return std::monostate{};
    } else {
      co_return lift();
    }
  } else {
    Raw raw = engine_call([&](EngineCallStatus* s) { return exports->complete(future, s); }, handler);
    if constexpr (std::is_void_v<Value>) {
      lift(std::move(raw));
      co_return std::monostate{};
    } else {
      co_return lift(std::move(raw));
    }
  }
}

}  // namespace detail

/// Runs one asynchronous engine operation (see above) and returns the lifted
/// result. `start` makes the export call; `lift` turns the raw result (none
/// for the void kind) into the value; `handler` lifts the declared error
/// (null for an operation that declares none); `cancellation` says what the
/// awaiter's cancellation does. Throws what the status check and the lift
/// throw, and the cancellation error when a cancellation ends the wait.
template <class Raw, class Lift>
runtime::Awaitable<typename detail::Lifted<Raw, Lift>::type> await_engine_future(
    std::function<std::uint64_t()> start, const FutureExports<Raw>& exports, Lift lift,
    ErrorHandler handler, EngineCancellation cancellation = EngineCancellation::Ignored) {
  using Value = typename detail::Lifted<Raw, Lift>::type;
  using Driven = std::optional<runtime::ValueOf<Value>>;
  auto drive = detail::drive_future<Raw, Lift>(std::move(start), &exports, std::move(lift), handler);
  Driven value;
  if (cancellation == EngineCancellation::Cancels) {
    // In the awaiter's own frame: its cancellation ends the wait for the next poll code, and the
    // future is freed as the frame unwinds.
    value = co_await std::move(drive);
  } else {
    // A separate coroutine on the same executor, out of reach of the awaiter's
    // cancellation: the engine operation always runs to its end.
    auto out = std::make_shared<std::optional<Driven>>();
    auto apart = detail::run_apart(detail::keep_value<Driven>(std::move(drive), out));
    co_await std::move(apart);
    value = std::move(**out);
  }
  if constexpr (std::is_void_v<Value>) {
    co_return;
  } else {
    co_return std::move(*value);
  }
}

}  // namespace ambrel_core_bindings
