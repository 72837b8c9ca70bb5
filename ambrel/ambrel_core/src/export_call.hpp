// How an export runs its call: the guard of a synchronous export, the one
// shape of every asynchronous export (adopt the object's reference, lift the
// arguments, refuse a stale handle, start the future), and the coroutines that
// turn an operation's result into the call's raw result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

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

/// One buffer argument of an asynchronous export: its name (as a failed lift
/// quotes it), its buffer and its lift.
template <class T>
struct BufferArg {
  std::string_view name;
  EngineBuffer buffer;
  T (*lift)(EngineBuffer);
};
/// A plain integer argument, which cannot fail to lift.
template <class T>
struct PlainArg {
  T value;
};

inline BufferArg<Bytes> bytes_arg(std::string_view name, EngineBuffer b) {
  return {name, b, lift_bytes};
}
inline BufferArg<std::string> text_arg(std::string_view name, EngineBuffer b) {
  return {name, b, lift_text};
}
inline BufferArg<Ports> ports_arg(std::string_view name, EngineBuffer b) {
  return {name, b, lift_ports};
}
inline BufferArg<std::optional<std::uint16_t>> optional_u16_arg(std::string_view name, EngineBuffer b) {
  return {name, b, lift_optional_u16};
}
inline BufferArg<std::optional<std::uint64_t>> optional_u64_arg(std::string_view name, EngineBuffer b) {
  return {name, b, lift_optional_u64};
}
template <class T>
PlainArg<T> plain_arg(T value) {
  return {value};
}

template <class T>
std::optional<T> lift_arg(ArgLift& args, const BufferArg<T>& a) {
  return lift_async<T>(args, a.name, a.buffer, a.lift);
}
template <class T>
std::optional<T> lift_arg(ArgLift&, const PlainArg<T>& a) {
  return a.value;
}

namespace detail {

// The future of a call whose arguments are lifted: ready with the first lift
// failure, otherwise running the body that `start(front..., arguments...)`
// returns (called now, on this thread).
template <class Raw, class Lifted, class Start, class... Front>
std::uint64_t start_future(ArgLift& args, Lifted& lifted, Start& start, Front&&... front) {
  if (!args.ok()) return make_ready_future<Raw>(args.take_failure());
  return make_task_future<Raw>(std::apply(
      [&](auto&... value) { return start(std::forward<Front>(front)..., std::move(*value)...); }, lifted));
}

}  // namespace detail

/// An asynchronous free function or constructor: lifts `arguments` in order
/// and returns the future of `start(arguments...)`.
template <class Raw, class Start, class... Args>
std::uint64_t function_future(Start start, const Args&... arguments) {
  ArgLift args;
  // A braced list lifts in order, left to right.
  std::tuple lifted{lift_arg(args, arguments)...};
  return detail::start_future<Raw>(args, lifted, start);
}

/// An asynchronous method of an object of type T: takes over the reference
/// `self` stands for, lifts `arguments` in order (every one, so that each
/// buffer is released, also for a stale handle), and returns the future of
/// `start(core, arguments...)`, where core is the object's EngineCore. A
/// stale handle gives a future that fails with the stale-handle message.
template <class T, class Raw, class Start, class... Args>
std::uint64_t method_future(std::uint64_t self, Start start, const Args&... arguments) {
  auto object = Ref<T>::adopt(self);
  ArgLift args;
  std::tuple lifted{lift_arg(args, arguments)...};
  if (!object) return make_ready_future<Raw>(CallFailure::panic(kStaleHandle));
  return detail::start_future<Raw>(args, lifted, start, (*object)->shared_core());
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
