#pragma once
// Keeps the design system's system appearance
// (design_system::set_system_appearance) equal to the desktop's, as a watched
// portal appearance gives it (desktop_portal::AppearanceWatch::appearance()):
// the current value at once, then every change, on the main thread.
//
// Threads: call on the main thread, after the QApplication exists. Dropping
// the task stops following; it ends by itself when the watch closes.

#include "design_system/environment.hpp"
#include "desktop_portal/appearance.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace ambrel_app {

/// What the views adapt to, for the desktop's appearance.
design_system::SystemAppearance system_appearance_of(const desktop_portal::Appearance& desktop);

[[nodiscard]] runtime::Task<void> follow_desktop_appearance(
    runtime::WatchReceiver<desktop_portal::Appearance> desktop);

}  // namespace ambrel_app
