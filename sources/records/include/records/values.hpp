#pragma once
// The storage forms of column values that need more than SQLite gives: dates,
// identifiers (UUIDs) and text.
//
// Dates are instants with microsecond resolution. They are stored as UTC text
// "yyyy-MM-dd HH:mm:ss.SSS", cut to the millisecond toward the past (an instant
// 0.4 ms before midnight is written as 23:59:59.999 of the day before). Only
// years 0001 to 9999 can be written. Reading takes that form, or the same
// without ".SSS"; nothing else.
//
// Identifiers are written as 36 lower-case hexadecimal characters in groups of
// 8-4-4-4-12 and read in either case.
//
// Texts are UTF-8. Writing refuses text that is not valid UTF-8; reading
// replaces each byte of an invalid sequence with U+FFFD. Texts compare as
// Unicode text: canonically equivalent texts (NFC) are equal.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/uuid/uuid.hpp>

#include "encoding/unicode.hpp"

namespace records {

using Date = std::chrono::sys_time<std::chrono::microseconds>;
using Uuid = boost::uuids::uuid;

/// The date text of `d`, or nothing when its year is outside 0001–9999.
std::optional<std::string> format_date(Date d);
/// A date text in either accepted form; nothing for any other text.
std::optional<Date> parse_date(std::string_view text) noexcept;

/// Lower-case UUID text.
std::string uuid_text(const Uuid& id);
/// UUID text in either case; nothing for any other text.
std::optional<Uuid> parse_uuid(std::string_view text) noexcept;
/// A new random (version 4) identifier as lower-case text: the key of a row
/// whose draft has none.
std::string new_id();

// Unicode text, as every module compares it.
using encoding::nfc;
using encoding::optional_text_equal;
using encoding::replace_invalid_utf8;
using encoding::text_equal;

/// Whether a field type is optional (a column that may hold NULL, a JSON key
/// that may be missing), and the type of its value.
template <class T>
struct IsOptional : std::false_type {
  using Value = T;
};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Value = T;
};

/// Equality of one field of a row or form: texts as Unicode text, everything
/// else by its own ==.
template <class T>
bool value_equal(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, std::string>) {
    return text_equal(std::string_view(a), std::string_view(b));
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return optional_text_equal(a, b);
  } else {
    return a == b;
  }
}

}  // namespace records
