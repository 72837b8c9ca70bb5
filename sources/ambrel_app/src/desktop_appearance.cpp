/*
 * Passes the desktop portal's appearance settings on to the design system for as long as the watch
 * delivers changes.
 */
#include "ambrel_app/desktop_appearance.hpp"

#include "ui_runtime/main_thread_executor.hpp"

namespace ambrel_app {

namespace {

runtime::Awaitable<void> follow(runtime::WatchReceiver<desktop_portal::Appearance> desktop) {
  for (;;) {
    // get_and_update() marks the value as seen, so the current setting is applied at once and
    // changed() then waits for a newer one.
    design_system::set_system_appearance(system_appearance_of(desktop.get_and_update()));
    const bool changed = co_await desktop.changed();
    if (!changed) break;
  }
}

}  // namespace

design_system::SystemAppearance system_appearance_of(const desktop_portal::Appearance& desktop) {
  return {desktop.prefers_dark ? design_system::ColorScheme::Dark : design_system::ColorScheme::Light,
          desktop.reduce_motion, desktop.text_scaling_factor};
}

runtime::Task<void> follow_desktop_appearance(runtime::WatchReceiver<desktop_portal::Appearance> desktop) {
  return runtime::spawn<void>(ui_runtime::main_thread_executor(), follow(std::move(desktop)));
}

}  // namespace ambrel_app
