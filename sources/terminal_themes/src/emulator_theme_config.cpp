/*
 * Turns parsed config entries into a TerminalTheme, and a theme back into config text. theme()
 * first finds which entry wins for each colour and palette index, then parses just the winners in
 * file order, and last checks what is missing and fills in defaults. text() writes the palette and
 * then the named colours, or gives nothing at all when the palette count is wrong or a colour
 * can't be written. Both directions share the key names and their order.
 */
#include "terminal_themes/emulator_theme_config.hpp"

#include <array>
#include <string_view>

#include "encoding/unicode.hpp"
#include "encoding/utf8.hpp"

#include "theme_file_text.hpp"

namespace terminal_themes {

namespace {

using Entry = EmulatorConfig::Entry;

// The values index kKeys, last, colors and the pointer array in text(), so all four must keep this
// order, with kSlotCount last.
enum Slot { kBackground, kForeground, kCursor, kCursorText, kSelection, kSelectionForeground, kSlotCount };
constexpr std::array<std::string_view, kSlotCount> kKeys = {"background",           "foreground",
                                                            "cursor-color",         "cursor-text",
                                                            "selection-background", "selection-foreground"};

// "N" decimal 0-255 without sign; nothing otherwise.
std::optional<int> palette_index(std::string_view digits) {
  // Without this check an empty text would come out as index 0.
  if (digits.empty()) return std::nullopt;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    if (n > 255) return std::nullopt;  // also stops any overflow
  }
  return n;
}

struct PaletteEntry {
  // Points into the config, as color does, so both hold only as long as config.entries is
  // unchanged.
  const Entry* entry;
  int index;
  std::string_view color;
};

}  // namespace

diagnostics::Result<TerminalTheme, EmulatorConfigError> EmulatorThemeConfig::theme(
    const EmulatorConfig& config, std::string id, std::string name) {
  // The last entry of each colour key and of each palette index wins.
  std::array<const Entry*, kSlotCount> last{};
  std::array<const Entry*, kAnsiPaletteCount> last_palette{};
  std::vector<PaletteEntry> palette;
  for (const auto& e : config.entries) {
    if (e.key == "palette") {
      const std::string_view v = e.value;
      const auto eq = v.find('=');
      std::optional<int> index =
          eq == std::string_view::npos ? std::nullopt : palette_index(detail::trim_blanks(v.substr(0, eq)));
      // A malformed index fails at once, even if a later entry would replace it.
      if (!index) return EmulatorConfigError::invalidPalette(e.line, e.value);
      // Indexes from kAnsiPaletteCount to 255 are accepted but dropped, and their colour is never
      // parsed.
      if (*index < static_cast<int>(kAnsiPaletteCount)) {
        last_palette[static_cast<std::size_t>(*index)] = &e;
        palette.push_back({&e, *index, detail::trim_blanks(v.substr(eq + 1))});
      }
      continue;
    }
    for (std::size_t k = 0; k < kSlotCount; ++k)
      if (e.key == kKeys[k]) last[k] = &e;
  }

  std::array<std::optional<TerminalColor>, kSlotCount> colors{};
  std::array<TerminalColor, kAnsiPaletteCount> ansi{};
  // Judged in file order: the first bad entry that counts is the one reported.
  std::size_t p = 0;
  for (const auto& e : config.entries) {
    // palette is in file order too, so one cursor p keeps step with the entries.
    if (p < palette.size() && palette[p].entry == &e) {
      const auto& pe = palette[p++];
      // An overridden entry may hold a bad colour: "1=oops" before "1=#ff0000" is no error.
      if (last_palette[static_cast<std::size_t>(pe.index)] != &e) continue;
      auto c = parse_hex(pe.color);
      if (!c) return EmulatorConfigError::invalidPalette(e.line, e.value);
      ansi[static_cast<std::size_t>(pe.index)] = *c;
      continue;
    }
    for (std::size_t k = 0; k < kSlotCount; ++k) {
      if (last[k] != &e) continue;
      auto c = parse_hex(e.value);
      if (!c) return EmulatorConfigError::invalidColor(e.key, e.line, e.value);
      colors[k] = *c;
    }
  }
  // A missing required colour has no entry to point at, hence no line number.
  for (std::size_t k : {kBackground, kForeground})
    if (!colors[k]) return EmulatorConfigError::invalidColor(std::string(kKeys[k]), std::nullopt, "");
  for (std::size_t i = 0; i < kAnsiPaletteCount; ++i)
    if (!last_palette[i]) return EmulatorConfigError::invalidPalette(std::nullopt, std::to_string(i));

  TerminalTheme t;
  t.ansiPalette.assign(ansi.begin(), ansi.end());
  t.background = *colors[kBackground];
  t.foreground = *colors[kForeground];
  t.cursor = colors[kCursor].value_or(t.foreground);
  t.cursorText = colors[kCursorText].value_or(t.background);
  t.selection = colors[kSelection].value_or(t.foreground);
  t.selectionForeground = colors[kSelectionForeground];
  t.id = std::move(id);
  t.name = std::move(name);
  return t;
}

namespace {

// The name as one comment line: no line breaks, no other controls.
std::string comment_text(std::string_view name) {
  // Repaired first, because the loop uses each decoded character without checking for failure.
  const std::string valid = encoding::replace_invalid_utf8(name);
  std::string out;
  for (std::size_t i = 0; i < valid.size();) {
    const auto c = encoding::decode_utf8_next(valid, i);
    const char32_t cp = c->cp;
    // A line feed in the name would end the comment and let the rest be read as an entry.
    const bool control = cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029;
    if (!control) out.append(valid, i, c->len);
    i += c->len;
  }
  return out;
}

std::optional<std::string> opaque_hex(TerminalColor c) {
  // Forcing alpha to 1 on the copy makes hex_text give six digits, and a bad alpha doesn't stop
  // the write.
  c.alpha = 1;
  return hex_text(c);
}

}  // namespace

std::optional<std::string> EmulatorThemeConfig::text(const TerminalTheme& theme) {
  if (theme.ansiPalette.size() != kAnsiPaletteCount) return std::nullopt;
  std::string out;
  const std::string comment = comment_text(theme.name);
  if (!encoding::is_blank(comment)) out.append("# ").append(comment).append("\n");
  for (std::size_t i = 0; i < kAnsiPaletteCount; ++i) {
    auto hex = opaque_hex(theme.ansiPalette[i]);
    if (!hex) return std::nullopt;
    out.append("palette = ").append(std::to_string(i)).append("=").append(*hex).append("\n");
  }
  const std::array<const TerminalColor*, kSlotCount> colors = {
      &theme.background, &theme.foreground,
      &theme.cursor,     &theme.cursorText,
      &theme.selection,  theme.selectionForeground ? &*theme.selectionForeground : nullptr};
  for (std::size_t k = 0; k < kSlotCount; ++k) {
    // Null stands for an unset selectionForeground, which gets no line.
    if (colors[k] == nullptr) continue;
    auto hex = opaque_hex(*colors[k]);
    if (!hex) return std::nullopt;
    out.append(kKeys[k]).append(" = ").append(*hex).append("\n");
  }
  return out;
}

}  // namespace terminal_themes
