// One call of an engine export: the fresh status record, the check of what
// the engine wrote into it, and the lift of a returned buffer.
//
// Status codes: 0 success; 1 the declared error, lifted by the call's error
// handler and thrown (without a handler: EngineInternalError
// UnexpectedCallError); 2 EnginePanic with the engine's message; 3 stops the
// process (the application never cancels an engine call); any other code
// UnexpectedCallStatusCode. Every error buffer is handed back. Runs on the
// calling thread; takes no lock.
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ambrel_core/ffi.h"
#include "ambrel_core_bindings/contract.hpp"
#include "ambrel_core_bindings/engine_buffer.hpp"
#include "ambrel_core_bindings/value_codec.hpp"

namespace ambrel_core_bindings {

/// Turns the bytes of a declared error into the exception to throw; throws
/// EngineInternalError when they do not read.
using ErrorHandler = std::exception_ptr (*)(std::span<const std::uint8_t> bytes);

/// The program's one error handler: the lift of AmbrelError.
std::exception_ptr lift_ambrel_error(std::span<const std::uint8_t> bytes);

/// The message of EnginePanic when the engine gave none.
inline constexpr std::string_view kDefaultPanicMessage = "The engine failed without saying why";

/// Writes "Fatal error: ambrel_core: <message>" to standard error and aborts.
[[noreturn]] void fatal_error(std::string_view message);

/// Stops the process over a buffer the engine would not make or take back.
[[noreturn]] void check_failed_hand_over(EngineCallStatus& status);

/// Checks `status` after a call (see above); returns only for code 0.
void check_status(EngineCallStatus& status, ErrorHandler handler);

/// Runs `call(&status)` with a fresh status record after the start-up check,
/// checks the status and returns the raw result.
template <class F>
auto engine_call(F&& call, ErrorHandler handler = nullptr) {
  ensure_ambrel_core_initialized();
  EngineCallStatus status{};
  if constexpr (std::is_void_v<std::invoke_result_t<F, EngineCallStatus*>>) {
    std::forward<F>(call)(&status);
    check_status(status, handler);
  } else {
    auto raw = std::forward<F>(call)(&status);
    check_status(status, handler);
    return raw;
  }
}

/// The top-level lift of a returned buffer with `read`; the buffer is handed
/// back whether the lift succeeds or fails.
template <class Read>
auto lift_buffer(EngineBuffer buffer, Read read) {
  const OwnedBuffer owned(buffer);
  return lift(owned.bytes(), read);
}

/// Runs `op` of an operation that declares no error: any failure means the two
/// sides of the boundary disagree and stops the process.
template <class F>
auto must_not_fail(std::string_view operation, F&& op) {
  try {
    return std::forward<F>(op)();
  } catch (const std::exception& e) {
    fatal_error(std::string(operation) + " failed, which it cannot: " + e.what());
  }
}

// Readers for results that are not records.
Bytes read_bytes(EngineReader& r);
std::optional<Bytes> read_optional_bytes(EngineReader& r);
std::optional<SessionPath> read_optional_session_path(EngineReader& r);
std::optional<HostEvent> read_optional_host_event(EngineReader& r);
std::optional<std::vector<OpenSession>> read_optional_open_sessions(EngineReader& r);

}  // namespace ambrel_core_bindings
