#pragma once
// Follows the desktop's appearance through the desktop portal
// (org.freedesktop.portal.Desktop, its Settings interface) on the session bus,
// as a watchable value that any part of the program may read or wait on:
//
//   desktop_portal::AppearanceWatch watch(dbus::BusAddress::session(),
//   runtime::application_pool().executor()); auto appearance = watch.appearance();          //
//   runtime::WatchReceiver<Appearance> co_await appearance.changed();
//
// It subscribes to SettingChanged (the bus confirms the match first, so no
// change is missed), then reads the followed namespaces once (ReadAll) and
// applies every later change (portal_settings.hpp). The value starts at light,
// motion and factor 1 and keeps it when there is no bus or no portal; when the
// bus goes away the last value stays. A signal whose value is unusable is
// logged and changes nothing.
//
// Threads: made and dropped on any thread; the work runs on `ex`. Dropping the
// watch ends the work; the receivers then see the watch closed.

#include <atomic>
#include <memory>

#include "dbus/bus_connection.hpp"
#include "desktop_portal/appearance.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace desktop_portal {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";

class AppearanceWatch {
 public:
  enum class State {
    Connecting,  ///< not yet heard from the portal
    Following,   ///< read the settings and follows their changes
    Absent,      ///< no bus or no portal on it: the defaults stay
    Ended,       ///< the bus went away or the portal failed: the last value stays
  };

  AppearanceWatch(dbus::BusAddress bus, runtime::Executor ex);
  ~AppearanceWatch();
  AppearanceWatch(const AppearanceWatch&) = delete;
  AppearanceWatch& operator=(const AppearanceWatch&) = delete;

  /// The desktop's appearance now, and its changes.
  runtime::WatchReceiver<Appearance> appearance() const { return receiver_; }
  /// Where the watch stands; also a watchable value.
  runtime::WatchReceiver<State> state() const { return state_receiver_; }

 private:
  runtime::WatchReceiver<Appearance> receiver_;
  runtime::WatchReceiver<State> state_receiver_;
  runtime::Task<void> task_;
};

}  // namespace desktop_portal
