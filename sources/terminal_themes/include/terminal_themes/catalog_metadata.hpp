#pragma once
// What the theme catalog says about a theme: its appearance, contrast grade,
// dominant hue and the text a catalog search matches, and the encoded form:
//
//   {"appearance":"dark","contrastGrade":"high","primaryHue":"blue","searchText":"..."}
//
// Decoding reads the four keys in that order and stops at the first problem: a
// missing key (missingKey), null or a value that is not a string
// (typeMismatch), a string that is no raw value (dataCorrupted: "Dark" is not
// dark, and no text falls back to unknown). Other keys are ignored; a key
// given twice is refused (repeatedKey). Encoding writes the four keys only.
//
// Threads: plain values; any thread.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/result.hpp"
#include "encoding/raw_value.hpp"

namespace terminal_themes {

enum class TerminalThemeCatalogAppearance { Dark, Light, Unknown };
enum class TerminalThemeCatalogContrastGrade { High, Low, Standard, Unknown };
enum class TerminalThemeCatalogPrimaryHue { Blue, Cyan, Green, Neutral, Orange, Pink, Purple, Red, Yellow };

inline constexpr std::array kCatalogAppearanceCases{
    encoding::RawCase<TerminalThemeCatalogAppearance>{TerminalThemeCatalogAppearance::Dark, "dark"},
    encoding::RawCase<TerminalThemeCatalogAppearance>{TerminalThemeCatalogAppearance::Light, "light"},
    encoding::RawCase<TerminalThemeCatalogAppearance>{TerminalThemeCatalogAppearance::Unknown, "unknown"}};
inline constexpr std::array kCatalogContrastGradeCases{
    encoding::RawCase<TerminalThemeCatalogContrastGrade>{TerminalThemeCatalogContrastGrade::High, "high"},
    encoding::RawCase<TerminalThemeCatalogContrastGrade>{TerminalThemeCatalogContrastGrade::Low, "low"},
    encoding::RawCase<TerminalThemeCatalogContrastGrade>{TerminalThemeCatalogContrastGrade::Standard,
                                                         "standard"},
    encoding::RawCase<TerminalThemeCatalogContrastGrade>{TerminalThemeCatalogContrastGrade::Unknown,
                                                         "unknown"}};
inline constexpr std::array kCatalogPrimaryHueCases{
    encoding::RawCase<TerminalThemeCatalogPrimaryHue>{TerminalThemeCatalogPrimaryHue::Blue, "blue"},
    encoding::RawCase<TerminalThemeCatalogPrimaryHue>{TerminalThemeCatalogPrimaryHue::Cyan, "cyan"},
    encoding::RawCase<TerminalThemeCatalogPrimaryHue>{TerminalThemeCatalogPrimaryHue::Green, "green"},
    encoding::RawCase<TerminalThemeCatalogPrimaryHue>{TerminalThemeCatalogPrimaryHue::Neutral, "neutral"},
    encoding::RawCase<TerminalThemeCatalogPrimaryHue>{TerminalThemeCatalogPrimaryHue::Orange, "orange"},
    encoding::RawCase<TerminalThemeCatalogPrimaryHue>{TerminalThemeCatalogPrimaryHue::Pink, "pink"},
    encoding::RawCase<TerminalThemeCatalogPrimaryHue>{TerminalThemeCatalogPrimaryHue::Purple, "purple"},
    encoding::RawCase<TerminalThemeCatalogPrimaryHue>{TerminalThemeCatalogPrimaryHue::Red, "red"},
    encoding::RawCase<TerminalThemeCatalogPrimaryHue>{TerminalThemeCatalogPrimaryHue::Yellow, "yellow"}};

constexpr std::string_view rawValue(TerminalThemeCatalogAppearance v) noexcept {
  return encoding::raw_value(kCatalogAppearanceCases, v);
}
constexpr std::string_view rawValue(TerminalThemeCatalogContrastGrade v) noexcept {
  return encoding::raw_value(kCatalogContrastGradeCases, v);
}
constexpr std::string_view rawValue(TerminalThemeCatalogPrimaryHue v) noexcept {
  return encoding::raw_value(kCatalogPrimaryHueCases, v);
}
constexpr std::optional<TerminalThemeCatalogAppearance> catalogAppearance(std::string_view raw) noexcept {
  return encoding::case_named(kCatalogAppearanceCases, raw);
}
constexpr std::optional<TerminalThemeCatalogContrastGrade> catalogContrastGrade(
    std::string_view raw) noexcept {
  return encoding::case_named(kCatalogContrastGradeCases, raw);
}
constexpr std::optional<TerminalThemeCatalogPrimaryHue> catalogPrimaryHue(std::string_view raw) noexcept {
  return encoding::case_named(kCatalogPrimaryHueCases, raw);
}

struct TerminalThemeCatalogMetadata {
  TerminalThemeCatalogAppearance appearance = TerminalThemeCatalogAppearance::Unknown;
  TerminalThemeCatalogContrastGrade contrastGrade = TerminalThemeCatalogContrastGrade::Unknown;
  TerminalThemeCatalogPrimaryHue primaryHue = TerminalThemeCatalogPrimaryHue::Neutral;
  std::string searchText;

  friend bool operator==(const TerminalThemeCatalogMetadata& a, const TerminalThemeCatalogMetadata& b);
};

/// The encoded form (JSON text, the four keys in order).
std::string encode_catalog_metadata(const TerminalThemeCatalogMetadata& metadata);
/// Decodes the encoded form (ThemeJsonErrc, theme_json.hpp).
diagnostics::Result<TerminalThemeCatalogMetadata> decode_catalog_metadata(std::string_view json);

}  // namespace terminal_themes

template <>
struct std::hash<terminal_themes::TerminalThemeCatalogAppearance>
    : encoding::RawValueHash<terminal_themes::TerminalThemeCatalogAppearance> {};
template <>
struct std::hash<terminal_themes::TerminalThemeCatalogContrastGrade>
    : encoding::RawValueHash<terminal_themes::TerminalThemeCatalogContrastGrade> {};
template <>
struct std::hash<terminal_themes::TerminalThemeCatalogPrimaryHue>
    : encoding::RawValueHash<terminal_themes::TerminalThemeCatalogPrimaryHue> {};
