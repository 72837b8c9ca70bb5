#pragma once
// JSON text read strictly: standard JSON, one document, and stricter than
// Boost.JSON's own parse in two ways. An object that repeats a key is refused
// (Boost.JSON keeps the last one, silently: a document that says two things
// about one key says nothing reliable), and so is a number beyond the range of
// a double (Boost.JSON reads 1e400 as infinity). Comments, trailing commas,
// invalid UTF-8, data after the document and nesting deeper than kMaxDepth are
// refused too. Doubles are read with correct rounding, so a double written
// and read back is the same double.
//
// Every refusal is a JsonErrc whose display text says what was wrong:
//   Invalid           "The given data was not valid JSON: <why>"
//   RepeatedKey       "The object repeats the key "<key>"", field "key"
//   NumberOutOfRange  "The number <text> does not fit in a double", field "number"
//
// Threads: any; no state.

#include <cstddef>
#include <string_view>

#include <boost/json/value.hpp>

#include "diagnostics/result.hpp"

namespace strict_json {

enum class JsonErrc {
  Invalid = 1,       ///< not one JSON document (syntax, UTF-8, depth, trailing data)
  RepeatedKey,       ///< an object names one key twice
  NumberOutOfRange,  ///< a number that no double holds
};
const diagnostics::ErrorDomain& error_domain(JsonErrc) noexcept;

/// How deep arrays and objects may nest.
inline constexpr std::size_t kMaxDepth = 64;

/// The value of `text`, or the first reason it is refused.
diagnostics::Result<boost::json::value> parse(std::string_view text);

}  // namespace strict_json
