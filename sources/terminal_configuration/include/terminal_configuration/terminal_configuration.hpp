#pragma once
// The terminal's settings as one value, the enumerations some settings take,
// the result of loading them, and their validation.
//
// Validation (validate()) reports, in declaration order and each at most once:
//   emptyFontFamily         fontFamily is blank
//   invalidFontSize         fontSize outside its range (defaults.hpp)
//   invalidID               id is blank
//   invalidKeyRepeat        keyRepeatDelay or keyRepeatRate outside its range
//   invalidRendererSetting  lineHeight, padding, minimumContrast or
//                           imageStorageLimitBytes outside its range
//   invalidScrollbackLimit  scrollbackLimit outside its range
//   missingTheme            (only when told which themes exist) a reference
//                           that the theme mode uses names no theme: the
//                           single reference in mode single, the light and
//                           dark ones in mode systemPair
// A number that is not finite is outside every range.
//
// Threads: plain values; any thread.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/raw_value.hpp"
#include "terminal_configuration/defaults.hpp"
#include "terminal_configuration/theme_reference.hpp"

namespace terminal_configuration {

enum class TerminalBellBehavior { Disabled, Visual, Audible };
enum class TerminalCursorShape { Bar, Block, Underline };
/// Which Option keys act as Meta. On Linux the Option keys are the Alt keys;
/// AltGr is never Meta (it types the third level).
enum class TerminalOptionAsMeta { Off, Left, Right, Both };
enum class TerminalThemeMode { Single, SystemPair };

inline constexpr std::array kTerminalBellBehaviorCases{
    encoding::RawCase<TerminalBellBehavior>{TerminalBellBehavior::Disabled, "disabled"},
    encoding::RawCase<TerminalBellBehavior>{TerminalBellBehavior::Visual, "visual"},
    encoding::RawCase<TerminalBellBehavior>{TerminalBellBehavior::Audible, "audible"}};
inline constexpr std::array kTerminalCursorShapeCases{
    encoding::RawCase<TerminalCursorShape>{TerminalCursorShape::Bar, "bar"},
    encoding::RawCase<TerminalCursorShape>{TerminalCursorShape::Block, "block"},
    encoding::RawCase<TerminalCursorShape>{TerminalCursorShape::Underline, "underline"}};
inline constexpr std::array kTerminalOptionAsMetaCases{
    encoding::RawCase<TerminalOptionAsMeta>{TerminalOptionAsMeta::Off, "off"},
    encoding::RawCase<TerminalOptionAsMeta>{TerminalOptionAsMeta::Left, "left"},
    encoding::RawCase<TerminalOptionAsMeta>{TerminalOptionAsMeta::Right, "right"},
    encoding::RawCase<TerminalOptionAsMeta>{TerminalOptionAsMeta::Both, "both"}};
inline constexpr std::array kTerminalThemeModeCases{
    encoding::RawCase<TerminalThemeMode>{TerminalThemeMode::Single, "single"},
    encoding::RawCase<TerminalThemeMode>{TerminalThemeMode::SystemPair, "systemPair"}};

constexpr std::string_view rawValue(TerminalBellBehavior v) noexcept {
  return encoding::raw_value(kTerminalBellBehaviorCases, v);
}
constexpr std::string_view rawValue(TerminalCursorShape v) noexcept {
  return encoding::raw_value(kTerminalCursorShapeCases, v);
}
constexpr std::string_view rawValue(TerminalOptionAsMeta v) noexcept {
  return encoding::raw_value(kTerminalOptionAsMetaCases, v);
}
constexpr std::string_view rawValue(TerminalThemeMode v) noexcept {
  return encoding::raw_value(kTerminalThemeModeCases, v);
}
constexpr std::optional<TerminalBellBehavior> terminalBellBehavior(std::string_view raw) noexcept {
  return encoding::case_named(kTerminalBellBehaviorCases, raw);
}
constexpr std::optional<TerminalCursorShape> terminalCursorShape(std::string_view raw) noexcept {
  return encoding::case_named(kTerminalCursorShapeCases, raw);
}
constexpr std::optional<TerminalOptionAsMeta> terminalOptionAsMeta(std::string_view raw) noexcept {
  return encoding::case_named(kTerminalOptionAsMetaCases, raw);
}
constexpr std::optional<TerminalThemeMode> terminalThemeMode(std::string_view raw) noexcept {
  return encoding::case_named(kTerminalThemeModeCases, raw);
}

/// The terminal settings. A default-made value holds the defaults
/// (defaults.hpp) under an empty id.
struct TerminalConfiguration {
  TerminalBellBehavior bellBehavior = TerminalBellBehavior::Visual;
  bool copyOnSelect = defaults::copyOnSelect;
  bool cursorBlink = defaults::cursorBlink;
  TerminalCursorShape cursorShape = TerminalCursorShape::Block;
  std::string fontFamily{defaults::fontFamily};
  double fontSize = defaults::fontSize.value;  ///< points
  std::string id;
  std::int64_t imageStorageLimitBytes = defaults::imageStorageLimitBytes.value;
  double keyRepeatDelay = defaults::keyRepeatDelay.value;    ///< seconds before a held key repeats
  double keyRepeatRate = defaults::keyRepeatRate.value;      ///< repeats per second
  double minimumContrast = defaults::minimumContrast.value;  ///< contrast ratio; 1 enforces none
  TerminalOptionAsMeta optionAsMeta = TerminalOptionAsMeta::Left;
  bool fontLigatures = defaults::fontLigatures;
  double lineHeight = defaults::lineHeight.value;  ///< a multiple of the font's own line height
  bool fontThicken = defaults::fontThicken;
  double padding = defaults::padding.value;  ///< points around the text area
  bool boldIsBright = defaults::boldIsBright;
  bool generatesPalette = defaults::generatesPalette;  ///< derive the palette entries a theme leaves out
  std::int64_t scrollbackLimit = defaults::scrollbackLimit.value;  ///< lines
  bool scrollToBottomOnInput = defaults::scrollToBottomOnInput;
  bool scrollToBottomOnOutput = defaults::scrollToBottomOnOutput;
  bool selectionClearOnCopy = defaults::selectionClearOnCopy;
  bool selectionClearOnTyping = defaults::selectionClearOnTyping;
  bool terminalNotificationsEnabled = defaults::terminalNotificationsEnabled;
  TerminalThemeReference themeReference =
      TerminalThemeReference::catalog(std::string(defaults::singleCatalogThemeID));
  TerminalThemeMode themeMode = TerminalThemeMode::SystemPair;
  TerminalThemeReference lightThemeReference =
      TerminalThemeReference::catalog(std::string(defaults::lightCatalogThemeID));
  TerminalThemeReference darkThemeReference =
      TerminalThemeReference::catalog(std::string(defaults::darkCatalogThemeID));

  /// New settings: the defaults under `id`.
  static TerminalConfiguration initial(std::string id);
  /// The default reference of `slot`.
  static TerminalThemeReference default_reference(TerminalThemeReferenceSlot slot);

  /// Every field in declaration order; doubles as numbers (0 equals -0),
  /// texts as Unicode text. Identity is `id`.
  friend bool operator==(const TerminalConfiguration& a, const TerminalConfiguration& b);

  /// The reference stored in `slot`.
  TerminalThemeReference& reference(TerminalThemeReferenceSlot slot) noexcept;
  const TerminalThemeReference& reference(TerminalThemeReferenceSlot slot) const noexcept;
};

/// The settings as loaded: usable as they are, or with one stored reference
/// that could not be used (the value then holds a usable one in its place).
struct TerminalConfigurationLoadResult {
  enum class Case { Loaded, NeedsRepair };
  Case kind = Case::Loaded;
  TerminalConfiguration configuration;
  std::optional<TerminalThemeReferenceIssue> issue;  ///< present for needsRepair

  static TerminalConfigurationLoadResult loaded(TerminalConfiguration c) {
    return {Case::Loaded, std::move(c), {}};
  }
  static TerminalConfigurationLoadResult needsRepair(TerminalConfiguration c,
                                                     TerminalThemeReferenceIssue issue) {
    return {Case::NeedsRepair, std::move(c), std::move(issue)};
  }
  friend bool operator==(const TerminalConfigurationLoadResult&,
                         const TerminalConfigurationLoadResult&) = default;
};

enum class TerminalConfigurationValidationIssue {
  EmptyFontFamily,
  InvalidFontSize,
  InvalidID,
  InvalidKeyRepeat,
  InvalidRendererSetting,
  InvalidScrollbackLimit,
  MissingTheme
};

/// Whether a reference names a theme that exists (catalog or user).
using ThemeExists = std::function<bool(const TerminalThemeReference&)>;

/// The issues of `configuration` (see above); missingTheme only with `exists`.
std::vector<TerminalConfigurationValidationIssue> validate(const TerminalConfiguration& configuration,
                                                           const ThemeExists& exists = {});

}  // namespace terminal_configuration

template <>
struct std::hash<terminal_configuration::TerminalBellBehavior>
    : encoding::RawValueHash<terminal_configuration::TerminalBellBehavior> {};
template <>
struct std::hash<terminal_configuration::TerminalCursorShape>
    : encoding::RawValueHash<terminal_configuration::TerminalCursorShape> {};
template <>
struct std::hash<terminal_configuration::TerminalOptionAsMeta>
    : encoding::RawValueHash<terminal_configuration::TerminalOptionAsMeta> {};
template <>
struct std::hash<terminal_configuration::TerminalThemeMode>
    : encoding::RawValueHash<terminal_configuration::TerminalThemeMode> {};
