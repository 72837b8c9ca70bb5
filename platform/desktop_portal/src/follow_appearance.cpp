/*
 * Copies a watched appearance into the design system from a coroutine on the main thread's
 * executor.
 */
#include "desktop_portal/follow_appearance.hpp"

#include "ui_runtime/main_thread_executor.hpp"

namespace desktop_portal {

namespace {

runtime::Awaitable<void> follow(runtime::WatchReceiver<design_system::SystemAppearance> appearance) {
  for (;;) {
    // Set before the first wait, so the current value counts at once; reading it marks it seen,
    // and changed() waits for a newer one.
    design_system::set_system_appearance(appearance.get_and_update());
    const bool changed = co_await appearance.changed();
    if (!changed) break;
  }
}

}  // namespace

runtime::Task<void> follow_system_appearance(runtime::WatchReceiver<design_system::SystemAppearance> appearance) {
  return runtime::spawn<void>(ui_runtime::main_thread_executor(), follow(std::move(appearance)));
}

}  // namespace desktop_portal
