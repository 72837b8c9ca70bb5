#pragma once
// The application's appearance settings as values: the preferred colour
// scheme, the chosen icon, and the record of both.
//
// Raw values are what the appearance settings table stores: the colour schemes
// in lower case ("light"), the icons as capitalised words ("Light",
// "ScreenSharing"). A text names a case only when it equals its raw value
// exactly. New settings use the icon "Primary" and the scheme `system`.
//
// Threads: plain values; any thread.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/raw_value.hpp"

namespace terminal_configuration {

enum class AppColorSchemePreference { System, Light, Dark };

enum class AppIconChoice { Primary, Light, Original, Terminal, ScreenSharing, Files, Ambrel, Retro };

inline constexpr std::array kAppColorSchemePreferenceCases{
    encoding::RawCase<AppColorSchemePreference>{AppColorSchemePreference::System, "system"},
    encoding::RawCase<AppColorSchemePreference>{AppColorSchemePreference::Light, "light"},
    encoding::RawCase<AppColorSchemePreference>{AppColorSchemePreference::Dark, "dark"}};

inline constexpr std::array kAppIconChoiceCases{
    encoding::RawCase<AppIconChoice>{AppIconChoice::Primary, "Primary"},
    encoding::RawCase<AppIconChoice>{AppIconChoice::Light, "Light"},
    encoding::RawCase<AppIconChoice>{AppIconChoice::Original, "Original"},
    encoding::RawCase<AppIconChoice>{AppIconChoice::Terminal, "Terminal"},
    encoding::RawCase<AppIconChoice>{AppIconChoice::ScreenSharing, "ScreenSharing"},
    encoding::RawCase<AppIconChoice>{AppIconChoice::Files, "Files"},
    encoding::RawCase<AppIconChoice>{AppIconChoice::Ambrel, "Ambrel"},
    encoding::RawCase<AppIconChoice>{AppIconChoice::Retro, "Retro"}};

constexpr std::string_view rawValue(AppColorSchemePreference v) noexcept {
  return encoding::raw_value(kAppColorSchemePreferenceCases, v);
}
constexpr std::string_view rawValue(AppIconChoice v) noexcept {
  return encoding::raw_value(kAppIconChoiceCases, v);
}
/// An icon is identified by its raw value.
constexpr std::string_view id(AppIconChoice v) noexcept {
  return rawValue(v);
}

constexpr std::optional<AppColorSchemePreference> appColorSchemePreference(std::string_view raw) noexcept {
  return encoding::case_named(kAppColorSchemePreferenceCases, raw);
}
constexpr std::optional<AppIconChoice> appIconChoice(std::string_view raw) noexcept {
  return encoding::case_named(kAppIconChoiceCases, raw);
}

inline constexpr AppIconChoice kDefaultAppIcon = AppIconChoice::Primary;
inline constexpr AppColorSchemePreference kDefaultAppColorScheme = AppColorSchemePreference::System;

struct AppAppearanceSettings {
  std::string appIcon;  ///< the raw value of an AppIconChoice (kept as text)
  std::string id;
  AppColorSchemePreference colorScheme = kDefaultAppColorScheme;

  /// New settings: the default icon and scheme.
  static AppAppearanceSettings initial(std::string id);

  /// Every field, texts as Unicode text. Identity is `id`.
  friend bool operator==(const AppAppearanceSettings& a, const AppAppearanceSettings& b);
};

}  // namespace terminal_configuration

template <>
struct std::hash<terminal_configuration::AppColorSchemePreference>
    : encoding::RawValueHash<terminal_configuration::AppColorSchemePreference> {};
template <>
struct std::hash<terminal_configuration::AppIconChoice>
    : encoding::RawValueHash<terminal_configuration::AppIconChoice> {};
