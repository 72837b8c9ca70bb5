#pragma once
// The desktop's colour scheme, which terminal settings in mode systemPair follow
// while the app's colour scheme is `system` (theme_selection.hpp), as a
// watchable value.
//
// It is the colour scheme of the desktop portal's appearance
// (desktop_portal::AppearanceWatch: "color-scheme" 1 is dark; 2, 0 and no
// portal are light), followed through SettingChanged. Qt 6.4 gives no colour
// scheme of its own, so the portal is the one source.
//
//   desktop_portal::AppearanceWatch portal(dbus::BusAddress::session(), ex);
//   auto scheme = terminal_appearance::desktop_color_scheme(portal);
//   auto ref = applied_theme_reference(settings, app_scheme, scheme.get());
//
// Threads: as the watch it follows (any thread; each receiver used by one
// coroutine at a time). The receiver closes when the watch is dropped.

#include "desktop_portal/appearance_watch.hpp"
#include "runtime/watch.hpp"
#include "terminal_configuration/theme_selection.hpp"

namespace terminal_appearance {

/// The desktop's colour scheme now and its changes (only a change of scheme wakes it).
runtime::WatchReceiver<terminal_configuration::SystemColorScheme> desktop_color_scheme(
    const desktop_portal::AppearanceWatch& portal);

}  // namespace terminal_appearance
