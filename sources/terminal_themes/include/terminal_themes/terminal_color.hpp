#pragma once
// TerminalColor, the one colour value of terminal themes, and its hex text.
//
// Components are doubles in [0, 1]. Hex text:
//   read   an optional "#", then 6 or 8 hexadecimal digits (rrggbb or
//          rrggbbaa) in either letter case, nothing else (no blanks); each pair
//          n becomes n/255; without an alpha pair alpha is 1.
//   write  "#rrggbb" in lower case when alpha rounds to ff, else "#rrggbbaa";
//          each component is rounded to the nearest of n/255. A component that
//          is not finite or lies outside [0, 1] is not a colour: nothing is
//          written for it (themes report it as invalidColor).
// Every text the writer produces reads back to a colour that writes the same
// text again.
//
// Threads: plain values; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/result.hpp"

namespace terminal_themes {

struct TerminalColor {
  // Alphabetical, as every type of this module declares its fields.
  double alpha = 1;
  double blue = 0;
  double green = 0;
  double red = 0;

  /// The colour of red, green, blue and alpha in that (customary) order.
  static constexpr TerminalColor rgba(double r, double g, double b, double a = 1) noexcept {
    return {a, b, g, r};
  }

  /// Exact comparison of every component: no tolerance, NaN equals nothing.
  friend constexpr bool operator==(const TerminalColor&, const TerminalColor&) = default;
};

/// Why a text is not a colour.
struct TerminalColorHexError {
  enum class Case { InvalidHex };
  Case kind = Case::InvalidHex;
  std::string text;  ///< the text that was not read as a colour

  static TerminalColorHexError invalidHex(std::string text) { return {Case::InvalidHex, std::move(text)}; }
  friend bool operator==(const TerminalColorHexError&, const TerminalColorHexError&) = default;
};

/// Reads hex text (see above).
diagnostics::Result<TerminalColor, TerminalColorHexError> parse_hex(std::string_view text);

/// Whether every component is finite and within [0, 1].
bool is_writable(const TerminalColor& color) noexcept;

/// Hex text of `color`; nothing when it is not writable.
std::optional<std::string> hex_text(const TerminalColor& color);

}  // namespace terminal_themes
