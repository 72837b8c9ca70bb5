#pragma once

#include <string_view>

#include "diagnostics/error.hpp"
#include "diagnostics/result.hpp"

namespace encoding {

enum class DecodeError {
  InvalidCharacter = 1,  // a character outside the alphabet
  InvalidLength,         // a length no encoder produces
  InvalidPadding,        // missing, extra or misplaced padding
  NonCanonical,          // unused trailing bits are not zero
  Truncated,             // the input ends in the middle of a value
  Overflow,              // the value does not fit the target type
  ValueTooLarge,         // the value cannot be encoded in this format, or the output space is too small
};

// A fixed English message for each error.
[[nodiscard]] std::string_view message(DecodeError error) noexcept;

// The error table of DecodeError (domain "DecodeError"), so a DecodeError can
// become a diagnostics::Error and the cause of another module's error.
const diagnostics::ErrorDomain& error_domain(DecodeError error) noexcept;

// Either a value or a DecodeError.
template <typename T>
using Result = diagnostics::Result<T, DecodeError>;

}  // namespace encoding
