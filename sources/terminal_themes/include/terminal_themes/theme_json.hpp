#pragma once
// The JSON forms of theme parts: the errors of reading them, and the ANSI
// palette as JSON text.
//
// Palette: a JSON array of hex strings, entry n colour number n:
//   ["#1d1f21","#cc6666",...]
// Reading is strict (one document, no repeated keys anywhere): text that is
// not such a document fails; an array entry that is not a string holding a
// colour reads as nothing in its place, so that a caller can tell a palette of
// the wrong length from one with an unreadable colour.
//
// Threads: any.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/result.hpp"
#include "terminal_themes/terminal_color.hpp"

namespace terminal_themes {

enum class ThemeJsonErrc {
  InvalidJSON = 1,  ///< not one JSON document
  RepeatedKey,      ///< an object names a key twice (field "key")
  NotAnObject,      ///< the document is not the object expected
  NotAnArray,       ///< the document is not the array expected
  MissingKey,       ///< a required key is absent (field "key")
  TypeMismatch,     ///< a key holds null or a value of another type (field "key")
  DataCorrupted,    ///< a string that is no raw value of its enumeration (field "key")
};
const diagnostics::ErrorDomain& error_domain(ThemeJsonErrc) noexcept;

/// The palette's JSON text; nothing when a colour is not writable.
std::optional<std::string> ansi_palette_json(const std::vector<TerminalColor>& palette);

/// The palette read from JSON text: one entry per array element, nothing for an
/// element that is no colour. Fails with invalidJSON, repeatedKey or notAnArray.
diagnostics::Result<std::vector<std::optional<TerminalColor>>> read_ansi_palette_json(std::string_view json);

}  // namespace terminal_themes
