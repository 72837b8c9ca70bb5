#pragma once
// Keeps the design system's system appearance
// (design_system::set_system_appearance) equal to a watched appearance, such
// as AppearanceWatch::appearance(): the current value at once, then every
// change, on the main thread.
//
// Threads: call on the main thread, after the QApplication exists. Dropping
// the task stops following; it ends by itself when the watch closes.

#include "design_system/environment.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace desktop_portal {

[[nodiscard]] runtime::Task<void> follow_system_appearance(
    runtime::WatchReceiver<design_system::SystemAppearance> appearance);

}  // namespace desktop_portal
