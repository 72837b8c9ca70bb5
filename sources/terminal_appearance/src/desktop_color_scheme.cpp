/*
 * Maps each appearance the portal watch delivers to Dark when prefers_dark is set and to Light
 * otherwise, keeping the result watchable.
 */
#include "terminal_appearance/desktop_color_scheme.hpp"

namespace terminal_appearance {

using terminal_configuration::SystemColorScheme;

runtime::WatchReceiver<SystemColorScheme> desktop_color_scheme(
    const desktop_portal::AppearanceWatch& portal) {
  return portal.appearance().map([](const desktop_portal::Appearance& a) {
    return a.prefers_dark ? SystemColorScheme::Dark : SystemColorScheme::Light;
  });
}

}  // namespace terminal_appearance
