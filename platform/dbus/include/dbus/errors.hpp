#pragma once
// Errors of the D-Bus layer. A failure that the other side of the bus reported
// (an error reply) is `remoteError`; its D-Bus error name and message are kept
// in the fields "name" and "message" (see remote_error_name()).

#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/error.hpp"

namespace dbus {

enum class BusErrc {
  NoBus = 1,         ///< no bus to connect to (no address, no socket, refused)
  Disconnected,      ///< the connection was closed or lost while the operation was pending
  TimedOut,          ///< no reply within the time-out the caller gave
  RemoteError,       ///< the peer answered with an error reply
  InvalidArgument,   ///< a name, path, signature or value that D-Bus does not accept
  UnexpectedReply,   ///< a reply whose contents do not have the expected types
  MatchRefused,      ///< the bus refused to install a signal match (AddMatch failed)
  Io,                ///< an operating-system error while talking to the bus
};
const diagnostics::ErrorDomain& error_domain(BusErrc) noexcept;

/// An error of `code` carrying an errno-style result of sd-bus (negative) in its detail.
diagnostics::Error bus_error(BusErrc code, int negative_errno, std::string_view what);

/// An error reply turned into an error: `remoteError` with fields "name" and "message".
diagnostics::Error remote_error(std::string_view name, std::string_view message);

/// The D-Bus error name of a `remoteError` ("org.freedesktop.DBus.Error.ServiceUnknown");
/// nothing for any other error.
std::optional<std::string> remote_error_name(const diagnostics::Error& error);

/// Whether the error says that nobody owns the destination name, or that it cannot be started:
/// the service is not on this bus.
bool is_service_missing(const diagnostics::Error& error);

}  // namespace dbus
