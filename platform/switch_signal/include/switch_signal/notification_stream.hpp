#pragma once
// The program's cross-process notices on the session bus: payload-free
// signals that only say "read the shared value again" (the reach switch) or
// ask a running sharing helper to leave and hear that it has.
//
// Each notice is a signal of interface kInterface on path kPath whose member
// names it ("switch", "leave", "left"). Anyone on the user's session bus may
// post one; a listener reads the switch again on every delivery, so a stray
// post costs a reread and nothing else.
//
// Threads: every call may be made from any executor; the bus work runs on the
// connection's strand. A NotificationStream has one consumer at a time and may
// be dropped on any thread; dropping it removes its match from the bus.
//
// Failures are never errors here: a post that cannot reach the bus is dropped,
// and a stream whose registration fails has already ended.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dbus/bus_connection.hpp"
#include "runtime/task.hpp"

namespace switch_signal {

inline constexpr std::string_view kInterface = "Q4W7N2H8D5.com.brevanolt.kestrune.ambrel";
inline constexpr std::string_view kPath = "/com/brevanolt/kestrune/ambrel";

enum class Notification {
  Switch,  ///< "ambrelPaused" may have changed: read it again
  Leave,   ///< asks a running sharing helper to announce that it is leaving
  Left,    ///< the sharing helper has announced its leaving
};

/// The signal's member: "switch", "leave" or "left".
std::string_view member(Notification n) noexcept;

/// The deliveries of one notice, each consumer with a registration of its own.
class NotificationStream {
 public:
  /// A stream that has already ended.
  NotificationStream() = default;

  /// Waits for the next delivery: true for a delivery, false once the stream
  /// has ended (the bus went away, or it never registered). Deliveries made
  /// while nobody waits are kept (the newest 64).
  runtime::Awaitable<bool> next();
  /// As next(), with the unique bus name of the delivery's sender (":1.42");
  /// none once the stream has ended.
  runtime::Awaitable<std::optional<std::string>> next_from();

  /// Whether a registration is alive.
  bool registered() const noexcept { return connection_ != nullptr; }

 private:
  friend runtime::Awaitable<NotificationStream> notification_stream(dbus::BusAddress, runtime::Executor,
                                                                    Notification);
  std::shared_ptr<dbus::BusConnection> connection_;
  dbus::Subscription subscription_;  // dropped before the connection closes
};

/// Registers for `notice` on `bus` and returns once the bus has confirmed the
/// registration, so no post made after this returns is missed. When there is
/// no bus or the bus refuses, the stream has ended at once.
runtime::Awaitable<NotificationStream> notification_stream(dbus::BusAddress bus, runtime::Executor ex,
                                                           Notification notice);

/// Posts `notice` on `bus`. A failure is ignored; returns once the signal is
/// sent or has failed. `sending_as`, when given, learns the unique bus name
/// the signal will carry as its sender before it is sent.
runtime::Awaitable<void> post_notification(dbus::BusAddress bus, runtime::Executor ex, Notification notice,
                                           std::function<void(const std::string&)> sending_as = {});

}  // namespace switch_signal
