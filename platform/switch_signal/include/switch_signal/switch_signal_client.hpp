#pragma once
// The reach switch's signal. Whoever changes "ambrelPaused" writes it first
// and then calls post(); whoever waits for the switch holds postings() and
// reads "ambrelPaused" again on every delivery. Open postings() before the
// first read, so a change between the read and the registration is not lost.
//
// Threads: any executor; see notification_stream.hpp.

#include "dbus/bus_connection.hpp"
#include "runtime/task.hpp"
#include "switch_signal/notification_stream.hpp"

namespace switch_signal {

class AmbrelSwitchSignalClient {
 public:
  /// Signals on `bus` (the user's session bus in the program); bus work runs on `ex`.
  AmbrelSwitchSignalClient(dbus::BusAddress bus, runtime::Executor ex) : bus_(std::move(bus)), ex_(std::move(ex)) {}

  /// Tells every listener to read the switch again. A failure is ignored.
  runtime::Awaitable<void> post() const { return post_notification(bus_, ex_, Notification::Switch); }

  /// A new registration for the switch signal; see notification_stream().
  runtime::Awaitable<NotificationStream> postings() const {
    return notification_stream(bus_, ex_, Notification::Switch);
  }

 private:
  dbus::BusAddress bus_;
  runtime::Executor ex_;
};

}  // namespace switch_signal
