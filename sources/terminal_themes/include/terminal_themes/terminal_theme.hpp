#pragma once
// TerminalTheme: a terminal's colours, and what makes a theme unusable.
//
// A theme is valid when its name is not blank (White_Space only counts as
// empty), its ANSI palette holds exactly 16 colours (entry n is colour number
// n) and every colour is writable as hex text (terminal_color.hpp).
//
// Threads: plain values; any thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "terminal_themes/terminal_color.hpp"

namespace terminal_themes {

/// The number of ANSI palette entries a theme has.
inline constexpr std::size_t kAnsiPaletteCount = 16;

struct TerminalTheme {
  // Alphabetical, as every type of this module declares its fields.
  std::vector<TerminalColor> ansiPalette;
  TerminalColor background;
  TerminalColor cursor;
  TerminalColor cursorText;
  TerminalColor foreground;
  std::string id;
  std::string name;
  TerminalColor selection;
  std::optional<TerminalColor> selectionForeground;  ///< absent when the theme sets none

  /// Every field; texts as Unicode text, colours exactly.
  friend bool operator==(const TerminalTheme& a, const TerminalTheme& b);
};

/// Why a theme cannot be used. Declared (and reported) in this order.
enum class TerminalThemeValidationIssue { EmptyName, InvalidANSIPaletteCount, InvalidColor, InvalidSource };

/// The issues of `theme`, in declaration order, each at most once; empty when
/// it is valid. (invalidSource concerns stored themes only: the store reports it.)
std::vector<TerminalThemeValidationIssue> validate(const TerminalTheme& theme);

}  // namespace terminal_themes
