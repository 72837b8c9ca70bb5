#pragma once
// Theme-file entries turned into a TerminalTheme, and a theme written as a
// theme file.
//
// Keys read (others are ignored; of a repeated key the last entry wins):
//   background, foreground            required; a missing one is invalidColor
//                                     with no line and the value ""
//   cursor-color                      defaults to the foreground
//   cursor-text                       defaults to the background
//   selection-background              defaults to the foreground
//   selection-foreground              absent unless given
//   palette                           "N=colour": N decimal 0-255, no sign, no
//                                     overflow; 16-255 are ignored; every index
//                                     0-15 is required (a missing one is
//                                     invalidPalette with no line, its value the
//                                     index)
// Colours are hex text (terminal_color.hpp). A colour that does not read is
// invalidColor with its key, line and value; a palette entry whose index or
// colour does not read is invalidPalette with its line and whole value. The
// entries are judged in file order, so the first bad one is reported.
//
// The writer puts the name in a comment (line breaks and other controls
// removed; no line when nothing is left), then palette 0-15 and the six colour
// keys, selection-foreground only when the theme has one; colours as "#rrggbb"
// (alpha is dropped).
//
// Threads: any.

#include <optional>
#include <string>

#include "diagnostics/result.hpp"
#include "terminal_themes/emulator_config.hpp"
#include "terminal_themes/terminal_theme.hpp"

namespace terminal_themes {

struct EmulatorThemeConfig {
  EmulatorThemeConfig() = delete;

  /// The theme the entries describe, with the caller's identifier and name.
  static diagnostics::Result<TerminalTheme, EmulatorConfigError> theme(const EmulatorConfig& config,
                                                                       std::string id, std::string name);

  /// The theme as theme-file text; nothing when its palette does not hold 16
  /// colours or a colour is not writable.
  static std::optional<std::string> text(const TerminalTheme& theme);
};

}  // namespace terminal_themes
