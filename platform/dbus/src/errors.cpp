/*
 * Turns D-Bus failures into diagnostics::Error values and reads them back. Failures on this side
 * go through bus_error with a BusErrc code, error replies from a peer through remote_error, which
 * keeps the peer's error name as a field. remote_error_name reads that field again, and
 * is_service_missing decides by it.
 */
#include "dbus/errors.hpp"

#include <cstring>

#include <fmt/core.h>

namespace dbus {

// The unnamed parameter only selects this overload by its type.
const diagnostics::ErrorDomain& error_domain(BusErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "BusError",
      {{BusErrc::NoBus, "noBus", "There is no D-Bus bus to connect to."},
       {BusErrc::Disconnected, "disconnected", "The D-Bus connection was closed."},
       {BusErrc::TimedOut, "timedOut", "The D-Bus peer did not answer in time."},
       {BusErrc::RemoteError, "remoteError", "The D-Bus peer answered with an error."},
       {BusErrc::InvalidArgument, "invalidArgument", "D-Bus does not accept this name, path or value."},
       {BusErrc::UnexpectedReply, "unexpectedReply", "The D-Bus reply does not have the expected contents."},
       {BusErrc::MatchRefused, "matchRefused", "The bus refused the signal subscription."},
       {BusErrc::Io, "io", "Talking to the D-Bus bus failed."}}};
  return domain;
}

// Takes errno values negated, as sd-bus returns them: -EINVAL with "read" gives the detail "read:
// Invalid argument". For zero or a positive value, only a non-empty what becomes the detail.
diagnostics::Error bus_error(BusErrc code, int negative_errno, std::string_view what) {
  diagnostics::Error e(code);
  if (negative_errno < 0) {
    e.with_detail(fmt::format("{}: {}", what, std::strerror(-negative_errno)));
  } else if (!what.empty()) {
    e.with_detail(std::string(what));
  }
  return e;
}

diagnostics::Error remote_error(std::string_view name, std::string_view message) {
  diagnostics::Error e(BusErrc::RemoteError);
  // remote_error_name looks for the key "name", so the two must stay spelled alike.
  e.with_field("name", std::string(name)).with_field("message", std::string(message));
  e.with_detail(fmt::format("{}: {}", name, message));
  return e;
}

std::optional<std::string> remote_error_name(const diagnostics::Error& error) {
  if (!error.is(BusErrc::RemoteError)) return std::nullopt;
  for (const auto& [k, v] : error.fields())
    if (k == "name") return v;
  return std::nullopt;
}

bool is_service_missing(const diagnostics::Error& error) {
  auto name = remote_error_name(error);
  return name && (*name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                  *name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
                  *name == "org.freedesktop.DBus.Error.Spawn.ServiceNotFound");
}

}  // namespace dbus
