/*
 * Converts terminal themes between a value with parsed colours and the database row that stores
 * them as text. Rows are written by row_of and read by read, which returns no error but notes what
 * it could not parse. validate turns those notes into issues, and theme() returns a value only
 * when there are none. An import parses an emulator's configuration text and builds a new row from
 * the result.
 */
#include "records/terminal_theme_record.hpp"

#include "encoding/unicode.hpp"
#include "terminal_themes/emulator_theme_config.hpp"
#include "terminal_themes/theme_json.hpp"

namespace records {

namespace tt = terminal_themes;
using Issue = tt::TerminalThemeValidationIssue;

namespace {

// The row of a theme whose colours are all writable.
TerminalThemeRecord row_of(const tt::TerminalTheme& t, TerminalThemeRecordSource source, Date createdAt,
                           Date updatedAt) {
  // row_of has no way to report an error, so a colour without a text form gets the fallback.
  // TerminalThemeRecord::from validates the theme before it comes here.
  auto hex = [](const tt::TerminalColor& c) { return tt::hex_text(c).value_or(""); };
  TerminalThemeRecord r;
  r.id = t.id;
  r.name = t.name;
  r.foregroundHex = hex(t.foreground);
  r.backgroundHex = hex(t.background);
  r.cursorHex = hex(t.cursor);
  r.cursorTextHex = hex(t.cursorText);
  r.selectionHex = hex(t.selection);
  if (t.selectionForeground) r.selectionForegroundHex = hex(*t.selectionForeground);
  r.ansiPaletteJSON = tt::ansi_palette_json(t.ansiPalette).value_or("[]");
  r.source = rawValue(source);
  r.createdAt = createdAt;
  r.updatedAt = updatedAt;
  return r;
}

// What a stored theme's colours and palette read as; nothing where they do not.
struct Reading {
  tt::TerminalTheme theme;
  // Cleared by any colour that does not parse, the palette's entries included.
  bool colorsRead = true;
  bool paletteCounted = true;
};

Reading read(const TerminalThemeRecord& r) {
  Reading out;
  auto color = [&](const std::string& text, tt::TerminalColor& into) {
    if (auto c = tt::parse_hex(text)) {
      into = *c;
    } else {
      out.colorsRead = false;
    }
  };
  color(r.foregroundHex, out.theme.foreground);
  color(r.backgroundHex, out.theme.background);
  color(r.cursorHex, out.theme.cursor);
  color(r.cursorTextHex, out.theme.cursorText);
  color(r.selectionHex, out.theme.selection);
  // emplace makes the optional present before the text is parsed, so a bad text leaves a default
  // colour there and clears colorsRead.
  if (r.selectionForegroundHex) color(*r.selectionForegroundHex, out.theme.selectionForeground.emplace());
  auto palette = tt::read_ansi_palette_json(r.ansiPaletteJSON);
  // A palette text that cannot be read at all counts as a wrong number of entries, not as a bad
  // colour.
  if (!palette || palette->size() != tt::kAnsiPaletteCount) out.paletteCounted = false;
  if (palette) {
    for (const auto& c : *palette) {
      if (!c) out.colorsRead = false;
      // A bad entry is replaced by a default colour, so the entries after it keep their positions.
      out.theme.ansiPalette.push_back(c.value_or(tt::TerminalColor{}));
    }
  }
  out.theme.id = r.id;
  out.theme.name = r.name;
  return out;
}

}  // namespace

// Collects the problems instead of stopping at the first, each kind at most once: three bad
// colours give a single InvalidColor.
std::vector<Issue> validate(const TerminalThemeRecord& r) {
  const Reading reading = read(r);
  std::vector<Issue> issues;
  if (encoding::is_blank(r.name)) issues.push_back(Issue::EmptyName);
  if (!reading.paletteCounted) issues.push_back(Issue::InvalidANSIPaletteCount);
  if (!reading.colorsRead) issues.push_back(Issue::InvalidColor);
  if (!fromRawValue<TerminalThemeRecordSource>(r.source)) issues.push_back(Issue::InvalidSource);
  return issues;
}

diagnostics::Result<TerminalThemeRecord, StorageDomainError> TerminalThemeRecord::from(
    const tt::TerminalTheme& theme, TerminalThemeRecordSource source, Date createdAt, Date updatedAt) {
  if (auto issues = tt::validate(theme); !issues.empty())
    return StorageDomainError::invalidTheme(theme.id, issues);
  return row_of(theme, source, createdAt, updatedAt);
}

diagnostics::Result<tt::TerminalTheme, StorageDomainError> TerminalThemeRecord::theme() const {
  // validate returns only the issues and drops its own reading, so the row is read a second time
  // once it has passed.
  if (auto issues = validate(*this); !issues.empty()) return StorageDomainError::invalidTheme(id, issues);
  return read(*this).theme;
}

diagnostics::Result<TerminalThemeRecord, tt::EmulatorConfigError> import_theme_file(std::string_view text,
                                                                                    std::string name,
                                                                                    Date now) {
  auto config = tt::EmulatorConfig::parse(text);
  if (!config) return std::move(config).error();
  auto theme = tt::EmulatorThemeConfig::theme(*config, new_id(), std::move(name));
  if (!theme) return std::move(theme).error();
  // The same time marks creation and last update.
  return row_of(*theme, TerminalThemeRecordSource::Imported, now, now);
}

}  // namespace records
