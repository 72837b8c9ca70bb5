#pragma once
// Shows notices to the person at the computer through the desktop's
// notification server (org.freedesktop.Notifications on the session bus).
//
// Every notice is a notification of its own (replaces_id 0), so notices never
// replace one another. A notice with sound asks for the theme's
// "message-new-instant" sound; a silent one asks the server to suppress its
// own sound. Servers may read the body as markup, so anything a peer or a
// person chose (a guest's name) belongs in the title, which is plain text.
//
// Failures are not errors: no bus, no server or a refused notice is dropped,
// and the caller goes on with its next notice.
//
// Threads: post() from any executor; the bus work runs on a connection made
// for the notice on `ex`.

#include <string>

#include "dbus/bus_connection.hpp"
#include "runtime/task.hpp"

namespace desktop_notifications {

inline constexpr const char* kApplicationName = "Kestrune Ambrel";
inline constexpr const char* kSoundName = "message-new-instant";

struct Notice {
  std::string title;
  std::string body;
  bool sound = false;
};

class NotificationPoster {
 public:
  NotificationPoster(dbus::BusAddress bus, runtime::Executor ex) : bus_(std::move(bus)), ex_(std::move(ex)) {}

  /// Hands `notice` to the notification server and waits for its answer.
  runtime::Awaitable<void> post(Notice notice) const;

 private:
  dbus::BusAddress bus_;
  runtime::Executor ex_;
};

}  // namespace desktop_notifications
