#pragma once
// Theme files in the key-and-value syntax terminal emulators use for themes,
// read into a list of entries, and the errors of reading and converting them.
//
// The line grammar as this reader applies it:
//   - UTF-8; a byte-order mark at the start is skipped; lines end with LF or
//     CRLF and are numbered from 1.
//   - Blank lines, and lines whose first non-blank character is "#", are
//     skipped.
//   - Every other line is `key = value`, split at the first "="; key and value
//     are trimmed of blanks (space, tab, CR, VT, FF) and one pair of double
//     quotes around the value is removed.
//   - invalidLine: a line without "=", a line holding NUL or bytes that are not
//     UTF-8, a line longer than 4096 bytes, the line that takes the file past
//     1 MiB, and the line of a 4097th entry. emptyKey: nothing before "=".
// Reading stops at the first error. The same key may appear more than once;
// each entry keeps its position and line.
//
// Threads: plain values; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/result.hpp"

namespace terminal_themes {

/// Limits of a theme file.
inline constexpr std::size_t kThemeFileMaxBytes = 1024 * 1024;
inline constexpr std::size_t kThemeFileMaxLineBytes = 4096;
inline constexpr std::size_t kThemeFileMaxEntries = 4096;

/// What goes wrong reading a theme file (line errors) or turning its entries
/// into a theme (value errors; their line is absent where no entry stands for
/// the problem, as for a key that is missing).
struct EmulatorConfigError {
  enum class Case { EmptyKey, InvalidColor, InvalidLine, InvalidPalette };
  Case kind = Case::InvalidLine;
  std::string key;                   ///< invalidColor: the colour's key
  std::optional<std::int64_t> line;  ///< always present for emptyKey and invalidLine
  std::string text;                  ///< invalidLine: the line's text
  std::string value;                 ///< invalidColor, invalidPalette: the value that does not read

  static EmulatorConfigError emptyKey(std::int64_t line) { return {Case::EmptyKey, {}, line, {}, {}}; }
  static EmulatorConfigError invalidColor(std::string key, std::optional<std::int64_t> line,
                                          std::string value) {
    return {Case::InvalidColor, std::move(key), line, {}, std::move(value)};
  }
  static EmulatorConfigError invalidLine(std::int64_t line, std::string text) {
    return {Case::InvalidLine, {}, line, std::move(text), {}};
  }
  static EmulatorConfigError invalidPalette(std::optional<std::int64_t> line, std::string value) {
    return {Case::InvalidPalette, {}, line, {}, std::move(value)};
  }
  friend bool operator==(const EmulatorConfigError&, const EmulatorConfigError&) = default;
};

struct EmulatorConfig {
  struct Entry {
    std::string key;
    std::int64_t line = 0;
    std::string value;
    friend bool operator==(const Entry& a, const Entry& b);
  };

  std::vector<Entry> entries;

  /// Reads a theme file's text (a line error on failure).
  static diagnostics::Result<EmulatorConfig, EmulatorConfigError> parse(std::string_view text);

  /// Same entries in the same order.
  friend bool operator==(const EmulatorConfig&, const EmulatorConfig&) = default;
};

}  // namespace terminal_themes
