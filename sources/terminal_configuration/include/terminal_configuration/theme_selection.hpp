#pragma once
// Which theme applies, and where selecting a theme for a colour scheme puts it.
//
// Selecting for a scheme: `system` sets the single slot and mode single (one
// theme whatever the appearance); `light` and `dark` set their slot of the
// pair and mode systemPair.
//
// Applying: in mode single the single reference; in mode systemPair the app's
// colour scheme decides when it is light or dark, and the desktop's colour
// scheme when it is `system`.
//
// Threads: pure functions; any thread.

#include "terminal_configuration/app_appearance.hpp"
#include "terminal_configuration/terminal_configuration.hpp"

namespace terminal_configuration {

/// The desktop's colour scheme (what `system` follows).
enum class SystemColorScheme { Light, Dark };

/// The slot that selecting a theme for `scheme` writes.
constexpr TerminalThemeReferenceSlot selection_slot(AppColorSchemePreference scheme) noexcept {
  switch (scheme) {
    case AppColorSchemePreference::Light:
      return TerminalThemeReferenceSlot::Light;
    case AppColorSchemePreference::Dark:
      return TerminalThemeReferenceSlot::Dark;
    case AppColorSchemePreference::System:
      break;
  }
  return TerminalThemeReferenceSlot::Single;
}

/// The theme mode that selecting a theme for `scheme` sets.
constexpr TerminalThemeMode selection_mode(AppColorSchemePreference scheme) noexcept {
  return scheme == AppColorSchemePreference::System ? TerminalThemeMode::Single
                                                    : TerminalThemeMode::SystemPair;
}

/// The slot whose theme applies.
constexpr TerminalThemeReferenceSlot applied_slot(TerminalThemeMode mode, AppColorSchemePreference app,
                                                  SystemColorScheme system) noexcept {
  if (mode == TerminalThemeMode::Single) return TerminalThemeReferenceSlot::Single;
  if (app == AppColorSchemePreference::System)
    return system == SystemColorScheme::Dark ? TerminalThemeReferenceSlot::Dark
                                             : TerminalThemeReferenceSlot::Light;
  return selection_slot(app);
}

/// The reference whose theme applies.
inline const TerminalThemeReference& applied_theme_reference(const TerminalConfiguration& c,
                                                             AppColorSchemePreference app,
                                                             SystemColorScheme system) {
  return c.reference(applied_slot(c.themeMode, app, system));
}

}  // namespace terminal_configuration
