/*
 * Carries requests from a second start of the program to the copy already running, over D-Bus, and
 * words the outcome for the user. The running copy exports serve_handover(); the second start
 * calls ask_to_show_menu_bar_item() or hand_over_redeem(), which both go through
 * call_running_copy(). A failure comes back as an error that show_request_failure() or
 * redeem_handover_failure() turns into advice. Both sort errors in the same order: a copy without
 * windows, a copy not found on this bus, then whatever else went wrong.
 */
#include "ambrel_app/app_handover.hpp"

#include <optional>
#include <utility>

#include "ambrel_hosting/instance_lock.hpp"
#include "dbus/errors.hpp"

namespace ambrel_app {

namespace {

// The running copy's reply to `member`.
runtime::Awaitable<diagnostics::Result<dbus::Message>> call_running_copy(
    dbus::BusAddress bus, runtime::Executor ex, std::string member,
    std::function<void(dbus::MessageWriter&)> arguments) {
  // Each request opens a connection of its own and closes it once the reply or error is in, so
  // nothing stays open between requests.
  auto opening = dbus::BusConnection::open(std::move(bus), std::move(ex));
  auto connection = co_await std::move(opening);
  if (!connection) co_return std::move(connection).error();
  dbus::MethodCall call{std::string(ambrel_hosting::InstanceLock::kBusName), std::string(kHandoverPath),
                        std::string(kHandoverInterface), std::move(member), std::move(arguments)};
  auto calling = (*connection)->call(std::move(call));
  auto reply = co_await std::move(calling);
  (*connection)->close();
  co_return reply;
}

}  // namespace

runtime::Awaitable<diagnostics::Result<dbus::Export>> serve_handover(dbus::BusConnection& connection,
                                                                     HandoverRequests requests) {
  return connection.serve(
      std::string(kHandoverPath), std::string(kHandoverInterface),
      [requests = std::move(requests)](dbus::Message& call,
                                       dbus::MessageWriter& reply) -> std::optional<dbus::CallRefusal> {
        if (call.member() == "ShowMenuBarItem") {
          // Without a handler the answer is TrayIcon, sent as false; true goes out only for
          // ShareWindow. ask_to_show_menu_bar_item() reads the same boolean back.
          const auto shown = requests.show_menu_bar_item ? requests.show_menu_bar_item() : ShownAgain::TrayIcon;
          reply.append_bool(shown == ShownAgain::ShareWindow);
          return std::nullopt;
        }
        if (call.member() == "Redeem") {
          auto link = call.read_string();
          if (!link) return dbus::CallRefusal{"org.freedesktop.DBus.Error.InvalidArgs", "Redeem takes one link"};
          // The reply carries no result, so the sender learns that the link was taken, not whether
          // it is a valid invitation.
          if (requests.redeem) requests.redeem(std::move(*link));
          return std::nullopt;
        }
        return dbus::CallRefusal{"org.freedesktop.DBus.Error.UnknownMethod", "no such request"};
      });
}

runtime::Awaitable<diagnostics::Result<ShownAgain>> ask_to_show_menu_bar_item(dbus::BusAddress bus,
                                                                             runtime::Executor ex) {
  auto calling = call_running_copy(std::move(bus), std::move(ex), "ShowMenuBarItem", {});
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::move(reply).error();
  // A reply without the answer (a copy that does not give it) is taken as the icon it was asked for.
  const auto window = reply->read_bool();
  co_return window && *window ? ShownAgain::ShareWindow : ShownAgain::TrayIcon;
}

std::string shown_again_notice(ShownAgain shown) {
  if (shown == ShownAgain::ShareWindow) {
    return "Kestrune Ambrel is already running; this start only brought its window \u201cShare This Computer\u201d "
           "to the front.";
  }
  return "Kestrune Ambrel is already running; this start only asked it to show its tray icon.";
}

runtime::Awaitable<diagnostics::Result<void>> hand_over_redeem(dbus::BusAddress bus, runtime::Executor ex,
                                                               std::string link) {
  // The link is moved into the writer, because the call is only made after the connection has
  // opened and the writer must still have it then.
  auto calling = call_running_copy(std::move(bus), std::move(ex), "Redeem",
                                   [link = std::move(link)](dbus::MessageWriter& w) { w.append_string(link); });
  auto reply = co_await std::move(calling);
  // Only success or failure matters here; the reply's body is not read.
  if (!reply) co_return std::move(reply).error();
  co_return diagnostics::Result<void>{};
}

namespace {

// The running copy owns the name but serves no requests: it has no windows.
bool serves_no_requests(const diagnostics::Error& error) {
  // An error without a remote name is not counted, so a failure to connect falls through to the
  // later checks of both callers.
  const auto name = dbus::remote_error_name(error);
  return name && (*name == "org.freedesktop.DBus.Error.UnknownObject" ||
                  *name == "org.freedesktop.DBus.Error.UnknownInterface" ||
                  *name == "org.freedesktop.DBus.Error.UnknownMethod");
}

}  // namespace

std::string show_request_failure(const diagnostics::Error& error) {
  if (serves_no_requests(error)) {
    return "It runs without windows (--headless or without a display), so it shows none. Quit it, then start "
           "kestrune-ambrel again on the desktop.";
  }
  // A missing bus and a missing service get one text, since in both cases the running copy cannot
  // be reached from this desktop session.
  if (error.is(dbus::BusErrc::NoBus) || dbus::is_service_missing(error)) {
    return "It runs, but not on this desktop\u2019s session bus, so it cannot be asked to show its tray icon or "
           "its window here.";
  }
  return "It did not answer the request to show its tray icon: " + error.to_string();
}

std::string no_windows_to_ask_for(bool headless) {
  // With --headless set, that is the reason given even if there is no display either.
  const std::string start = headless
                                ? "This start (--headless) shows no windows"
                                : "This start has no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
  return start +
         ", so it does not ask the running copy to show its tray icon or window. One copy runs per user: "
         "quit that one first to start another.";
}

std::string redeem_handover_failure(const diagnostics::Error& error) {
  // Has to come before the last return, which would show the bare error where quitting the
  // windowless copy is the useful advice.
  if (serves_no_requests(error)) {
    return "Kestrune Ambrel already runs without windows (--headless or without a display), so it cannot open "
           "the invitation. Quit it, then start kestrune-ambrel --redeem again on the desktop.";
  }
  if (error.is(dbus::BusErrc::NoBus) || dbus::is_service_missing(error)) {
    return "Kestrune Ambrel already runs, but not on this desktop's session bus, so the invitation cannot be "
           "handed to it. Open the link on the desktop where it runs, or quit it and start kestrune-ambrel "
           "--redeem again.";
  }
  return "Kestrune Ambrel already runs and did not take the invitation: " + error.report();
}

}  // namespace ambrel_app
