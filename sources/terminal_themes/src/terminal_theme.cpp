/*
 * Compares themes field by field and lists what makes a theme invalid. validate() adds at most one
 * issue of each kind, in a fixed order, and an empty list means a valid theme.
 */
#include "terminal_themes/terminal_theme.hpp"

#include "encoding/unicode.hpp"

namespace terminal_themes {

// id and name go through text_equal, so composed and decomposed forms of a letter match.
bool operator==(const TerminalTheme& a, const TerminalTheme& b) {
  return a.ansiPalette == b.ansiPalette && a.background == b.background && a.cursor == b.cursor &&
         a.cursorText == b.cursorText && a.foreground == b.foreground && encoding::text_equal(a.id, b.id) &&
         encoding::text_equal(a.name, b.name) && a.selection == b.selection &&
         a.selectionForeground == b.selectionForeground;
}

std::vector<TerminalThemeValidationIssue> validate(const TerminalTheme& theme) {
  std::vector<TerminalThemeValidationIssue> issues;
  if (encoding::is_blank(theme.name)) issues.push_back(TerminalThemeValidationIssue::EmptyName);
  if (theme.ansiPalette.size() != kAnsiPaletteCount)
    issues.push_back(TerminalThemeValidationIssue::InvalidANSIPaletteCount);
  bool colors = is_writable(theme.background) && is_writable(theme.cursor) && is_writable(theme.cursorText) &&
                is_writable(theme.foreground) && is_writable(theme.selection) &&
                (!theme.selectionForeground || is_writable(*theme.selectionForeground));
  // Keeping the earlier result in the && stops a good colour from hiding a bad one.
  for (const auto& c : theme.ansiPalette) colors = colors && is_writable(c);
  if (!colors) issues.push_back(TerminalThemeValidationIssue::InvalidColor);
  return issues;
}

}  // namespace terminal_themes
