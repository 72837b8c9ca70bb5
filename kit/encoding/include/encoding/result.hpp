#pragma once
// How the encoding kit fails: one DecodeErrc per reason, an error domain that gives each its text,
// and the Result every decoder returns.

#include <string_view>

#include "diagnostics/error.hpp"
#include "diagnostics/result.hpp"

namespace encoding {

enum class DecodeErrc {
  InvalidCharacter = 1,  // a character outside the alphabet
  InvalidLength,         // a length no encoder produces
  InvalidPadding,        // missing, extra or misplaced padding
  NonCanonical,          // unused trailing bits are not zero
  Truncated,             // the input ends in the middle of a value
  Overflow,              // the value does not fit the target type
  ValueTooLarge,         // the value cannot be encoded in this format, or the output space is too small
};

// A fixed English message for each error.
[[nodiscard]] std::string_view message(DecodeErrc error) noexcept;

// The error table of DecodeErrc (domain "DecodeError"), so a DecodeErrc can
// become a diagnostics::Error and the cause of another module's error.
const diagnostics::ErrorDomain& error_domain(DecodeErrc error) noexcept;

// Either a value or a DecodeErrc.
template <typename T>
using Result = diagnostics::Result<T, DecodeErrc>;

}  // namespace encoding
