// How an export runs its call: the guard of a synchronous export, the lifting
// of an asynchronous export's arguments, and the coroutines that turn an
// operation's result into the call's raw result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "boundary.hpp"
#include "future.hpp"

namespace ambrel_core::ffi {

/// Runs the body of a synchronous export: its failure, or any exception,
/// goes into the status record and the kind's default is returned.
template <class Raw, class F>
Raw sync_call(EngineCallStatus* status, F&& body) {
  try {
    CallResult<Raw> out = body();
    if (out) return std::move(out).value();
    write_status(status, std::move(out).error());
  } catch (...) {
    write_status(status, CallFailure::of_exception(std::current_exception()));
  }
  return Raw{};
}

/// A buffer record that breaks the invariants in an asynchronous call is a
/// programming error of the caller that cannot be reported: stop.
[[noreturn]] inline void stop_on_violation(const BufferViolation& v) {
  std::fprintf(stderr, "ambrel_core: invalid buffer passed to an asynchronous export: %s\n",
               v.message.c_str());
  std::abort();
}

/// One argument of an asynchronous export; a violation stops the process.
template <class T, class F>
std::optional<T> lift_async(ArgLift& args, std::string_view name, EngineBuffer b, F lift) {
  try {
    return args.take<T>(name, b, lift);
  } catch (const BufferViolation& v) {
    stop_on_violation(v);
  }
}

inline std::optional<Bytes> bytes_arg(ArgLift& a, std::string_view name, EngineBuffer b) {
  return lift_async<Bytes>(a, name, b, lift_bytes);
}
inline std::optional<std::string> text_arg(ArgLift& a, std::string_view name, EngineBuffer b) {
  return lift_async<std::string>(a, name, b, lift_text);
}

/// The future of an asynchronous call: ready with the lift failure when an
/// argument failed, otherwise running the body that `start()` returns (called
/// now, on this thread).
template <class Raw, class F>
std::uint64_t async_call(ArgLift& args, F&& start) {
  if (!args.ok()) return make_ready_future<Raw>(args.take_failure());
  return make_task_future<Raw>(std::forward<F>(start)());
}

/// The future of a call whose handle was refused.
template <class Raw>
std::uint64_t stale_handle_future() {
  return make_ready_future<Raw>(CallFailure::panic(kStaleHandle));
}

// Coroutines from an operation's result to the call's raw result, called by
// the extern "C" exports: docs/compiler-notes.md, "A coroutine lambda inside
// an `extern "C"` function does not assemble".

/// A value lowered by `lower`, or the declared error.
template <class Raw, class T, class Lower>
boost::asio::awaitable<CallResult<Raw>> lowered(boost::asio::awaitable<Result<T>> op, Lower lower) {
  auto r = co_await std::move(op);
  if (!r) co_return CallFailure::declared(r.error());
  co_return lower(std::move(r).value());
}

/// Success (nothing to lower), or the declared error.
inline boost::asio::awaitable<CallResult<RawVoid>> declared(boost::asio::awaitable<Result<>> op) {
  auto r = co_await std::move(op);
  if (!r) co_return CallFailure::declared(r.error());
  co_return RawVoid{};
}

/// An operation without a declared error: its failures are exceptions.
inline boost::asio::awaitable<CallResult<RawVoid>> undeclared(boost::asio::awaitable<void> op) {
  co_await std::move(op);
  co_return RawVoid{};
}

/// A value without a declared error, lowered by `lower`.
template <class Raw, class T, class Lower>
boost::asio::awaitable<CallResult<Raw>> undeclared_value(boost::asio::awaitable<T> op, Lower lower) {
  co_return lower(co_await std::move(op));
}

}  // namespace ambrel_core::ffi
