/*
 * Holds the built-in themes as a table of hex texts and serves them as ready TerminalTheme values.
 * The first theme_catalog() call parses the whole table; later calls and catalog_theme() use that
 * same vector. A hex text that doesn't parse ends the program on that first call.
 */
#include "terminal_themes/theme_catalog.hpp"

#include <array>
#include <cstdlib>

namespace terminal_themes {

namespace {

// One catalog theme as written: hex texts, palette 0 to 15.
struct Entry {
  std::string_view id;
  std::string_view name;
  TerminalThemeCatalogMetadata metadata;
  // An empty selectionForeground means the theme sets none; the other five must hold a colour.
  std::string_view background, foreground, cursor, cursorText, selection, selectionForeground;
  std::array<std::string_view, kAnsiPaletteCount> palette;
};

TerminalColor color(std::string_view hex) {
  auto c = parse_hex(hex);
  if (!c) std::abort();  // the table below is ours: a typo must not ship
  return *c;
}

using A = TerminalThemeCatalogAppearance;
using G = TerminalThemeCatalogContrastGrade;
using H = TerminalThemeCatalogPrimaryHue;

// Filled by position, so two swapped colours still compile. A palette with fewer than
// kAnsiPaletteCount texts also compiles, but its empty rest makes color() abort.
const Entry kEntries[] = {
    {"harbor-light",
     "Harbor Light",
     {A::Light, G::Standard, H::Blue, "Harbor Light light blue calm"},
     "#f7f9fb",
     "#27313d",
     "#2f6fd6",
     "#f7f9fb",
     "#cfdef3",
     "",
     {"#27313d", "#c23b3b", "#3d8a2f", "#9c6b00", "#2f6fd6", "#8a4fc2", "#1f8a8c", "#d7dde4", "#5f6b79",
      "#d95454", "#4f9e40", "#b58100", "#4a86e8", "#a266d6", "#2aa1a3", "#ffffff"}},
    {"harbor-dark",
     "Harbor Dark",
     {A::Dark, G::Standard, H::Blue, "Harbor Dark dark blue calm night"},
     "#1b2129",
     "#d5dde6",
     "#7fb4ff",
     "#1b2129",
     "#34455c",
     "",
     {"#262e38", "#e06c6c", "#8cc97a", "#e5c07b", "#6fa8ff", "#c49bf0", "#5fc6c9", "#c8d0da", "#4b5665",
      "#ff8a8a", "#a6e096", "#f2d596", "#93bfff", "#dab8ff", "#86e0e2", "#f2f5f8"}},
    {"paper",
     "Paper",
     {A::Light, G::High, H::Neutral, "Paper light high contrast black white print"},
     "#ffffff",
     "#000000",
     "#000000",
     "#ffffff",
     "#b4d5fe",
     "#000000",
     {"#000000", "#b30000", "#006b00", "#7a5a00", "#0033b3", "#7a00a3", "#006b73", "#bfbfbf", "#595959",
      "#d40000", "#008a00", "#946d00", "#0047d6", "#9c00cc", "#008a94", "#ffffff"}},
    {"ember",
     "Ember",
     {A::Dark, G::High, H::Orange, "Ember dark high contrast orange warm fire"},
     "#0d0b0a",
     "#f4ece4",
     "#ff9a3c",
     "#0d0b0a",
     "#4a3322",
     "",
     {"#1c1816", "#ff5f56", "#9fe07a", "#ffc857", "#6cb6ff", "#e39cff", "#5ee0d0", "#d9cfc5", "#6b5f57",
      "#ff8378", "#b9f09a", "#ffd985", "#94caff", "#efbdff", "#8aeee2", "#ffffff"}},
};

}  // namespace

const std::vector<CatalogTheme>& theme_catalog() {
  // A function-local static: built on first use, once even with several threads, and never changed
  // after.
  static const std::vector<CatalogTheme> catalog = [] {
    std::vector<CatalogTheme> out;
    for (const auto& e : kEntries) {
      TerminalTheme t;
      for (auto hex : e.palette) t.ansiPalette.push_back(color(hex));
      t.background = color(e.background);
      t.cursor = color(e.cursor);
      t.cursorText = color(e.cursorText);
      t.foreground = color(e.foreground);
      t.id = std::string(e.id);
      t.name = std::string(e.name);
      t.selection = color(e.selection);
      // color() would abort on an empty text, hence the check.
      if (!e.selectionForeground.empty()) t.selectionForeground = color(e.selectionForeground);
      out.push_back({e.metadata, std::move(t)});
    }
    return out;
  }();
  return catalog;
}

// Exact byte match on the id, null when there is none. The pointer leads into the static catalog,
// so it stays valid and the caller must not free it.
const CatalogTheme* catalog_theme(std::string_view id) {
  // The reference matters: with a copy, &t would point at a dead loop variable.
  for (const auto& t : theme_catalog())
    if (t.theme.id == id) return &t;
  return nullptr;
}

}  // namespace terminal_themes
