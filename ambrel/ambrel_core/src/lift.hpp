// Lifting: reading the arguments of an export out of the buffers the caller
// passed. Every top-level lift takes its buffer over and releases it, whatever
// the outcome; bytes left after the value fail the lift. The failure texts are
// fixed: callers see them after "Failed to convert arg '<name>':".
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "call_result.hpp"
#include "records.hpp"

namespace ambrel_core::ffi {

/// A lift that failed; `message` is the fixed text of the failure.
struct LiftError : std::exception {
  explicit LiftError(std::string m) : message(std::move(m)) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;
};

/// A buffer record that breaks the invariants: a programming error of the caller.
struct BufferViolation : std::exception {
  explicit BufferViolation(std::string m) : message(std::move(m)) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;
};

/// Top-level lifts. Each takes the buffer over and releases it, whatever the
/// outcome; a buffer record that breaks the invariants throws BufferViolation
/// and is not released.
Bytes lift_bytes(EngineBuffer b);
/// The whole buffer, taken unchanged: the engine does not check that a text is
/// UTF-8, so this lift fails only on a buffer record that breaks the invariants.
std::string lift_text(EngineBuffer b);
Ports lift_ports(EngineBuffer b);
std::optional<std::uint16_t> lift_optional_u16(EngineBuffer b);
std::optional<std::uint64_t> lift_optional_u64(EngineBuffer b);
std::vector<Bytes> lift_list_of_bytes(EngineBuffer b);

/// The failure of a lift, for an operation that declares AmbrelError or not.
CallFailure arg_lift_failed(std::string_view arg, const LiftError& e);

/// Lifts the arguments of one call in order; after the first failure the
/// remaining argument buffers are only released.
class ArgLift {
 public:
  template <class T, class F>
  std::optional<T> take(std::string_view name, EngineBuffer b, F lift) {
    if (failure_) {
      discard(b);
      return std::nullopt;
    }
    try {
      return lift(b);
    } catch (const LiftError& e) {
      failure_ = arg_lift_failed(name, e);
      return std::nullopt;
    }
  }
  bool ok() const { return !failure_.has_value(); }
  CallFailure take_failure() { return std::move(*failure_); }
  /// Releases an argument buffer that will not be lifted (sound records only).
  static void discard(EngineBuffer b);

 private:
  std::optional<CallFailure> failure_;
};

}  // namespace ambrel_core::ffi
