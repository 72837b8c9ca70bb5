// The result of one engine call as the boundary reports it: a raw value, or a
// failure with its call-status code (1 declared error, 2 unexpected failure)
// and the buffer that goes with it.
#pragma once

#include <cstdint>
#include <exception>
#include <string_view>

#include "buffer.hpp"
#include "diagnostics/result.hpp"
#include "errors.hpp"
#include "lower.hpp"

namespace ambrel_core::ffi {

/// The message of an unexpected failure that carries no text of its own.
inline constexpr std::string_view kUnknownPanic = "Unknown panic!";
/// The message of a call given a handle that is no live engine object of the
/// expected kind (released already, or never made by the engine).
inline constexpr std::string_view kStaleHandle =
    "stale handle: no live engine object of this kind has this handle";

/// A call that did not produce its value: code 1 (declared error) or 2
/// (unexpected failure) with its buffer.
struct CallFailure {
  std::int8_t code = 2;
  OwnedBuffer buffer;
  static CallFailure declared(const AmbrelError& e) { return {1, lower_error(e)}; }
  static CallFailure panic(std::string_view message) { return {2, lower_text(message)}; }
  /// Code 2 with the exception's own text, or kUnknownPanic when it has none.
  static CallFailure of_exception(std::exception_ptr e);
};

/// The raw result of one call, or its failure.
template <class Raw>
using CallResult = diagnostics::Result<Raw, CallFailure>;

/// Writes a failure into the caller's status record (nothing for a null record).
void write_status(EngineCallStatus* status, CallFailure f);

}  // namespace ambrel_core::ffi
