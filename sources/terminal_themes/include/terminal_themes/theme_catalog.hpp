#pragma once
// The product's built-in theme catalog: a few themes of our own, each with its
// catalog metadata, found by catalog identifier (what "catalog:" theme
// references name). Built once, on first use; read-only afterwards.
//
// Threads: any (the first call builds the catalog under the usual guarantee
// for function-local statics).

#include <string_view>
#include <vector>

#include "terminal_themes/catalog_metadata.hpp"
#include "terminal_themes/terminal_theme.hpp"

namespace terminal_themes {

struct CatalogTheme {
  TerminalThemeCatalogMetadata metadata;
  TerminalTheme theme;  ///< its id is the catalog identifier
};

/// The catalog pair that new terminal settings use for light and dark appearance.
inline constexpr std::string_view kDefaultLightCatalogThemeID = "harbor-light";
inline constexpr std::string_view kDefaultDarkCatalogThemeID = "harbor-dark";

/// Every catalog theme, in catalog order.
const std::vector<CatalogTheme>& theme_catalog();
/// The catalog theme with that identifier (exact match), or null.
const CatalogTheme* catalog_theme(std::string_view id);

}  // namespace terminal_themes
