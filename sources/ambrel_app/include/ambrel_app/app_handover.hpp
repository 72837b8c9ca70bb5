#pragma once
// What a second start of the program hands to the copy that runs already
// (the owner of the instance's bus name, see ambrel_hosting/instance_lock.hpp):
//
//   ShowMenuBarItem()  show the tray icon again: no tray reports an icon the
//                      user removed, so starting the program again is how the
//                      user gets it back. Where no tray shows the icon the
//                      copy brings its window "Share This Computer" to the
//                      front instead. Answers (b) whether it does that.
//   Redeem(s link)     open the redeem window for an invitation link.
//
// Both go to that one name as method calls, never as broadcast signals: the
// link is a secret and must reach no other listener. Nothing here logs it.
//
// Threads: any executor. The handlers run on the serving connection's strand
// and must hand their work on (to the main thread) rather than block.

#include <functional>
#include <string>
#include <string_view>

#include "dbus/bus_connection.hpp"
#include "diagnostics/result.hpp"
#include "runtime/task.hpp"

namespace ambrel_app {

inline constexpr std::string_view kHandoverPath = "/com/brevanolt/kestrune/Ambrel";
inline constexpr std::string_view kHandoverInterface = "com.brevanolt.kestrune.Ambrel.App";

/// What the running copy shows for a second start.
enum class ShownAgain { TrayIcon, ShareWindow };

struct HandoverRequests {
  /// Shows the tray icon, or the share window in the tray's place, and says which.
  std::function<ShownAgain()> show_menu_bar_item;
  std::function<void(std::string link)> redeem;
};

/// Answers the requests on `connection`, which owns the instance's bus name.
runtime::Awaitable<diagnostics::Result<dbus::Export>> serve_handover(dbus::BusConnection& connection,
                                                                     HandoverRequests requests);

/// Asks the running copy on `bus` to show its tray icon again; what it shows.
runtime::Awaitable<diagnostics::Result<ShownAgain>> ask_to_show_menu_bar_item(dbus::BusAddress bus,
                                                                             runtime::Executor ex);

/// The second start's notice once the running copy showed `shown`.
std::string shown_again_notice(ShownAgain shown);

/// Hands `link` to the running copy on `bus`, which opens the redeem window.
runtime::Awaitable<diagnostics::Result<void>> hand_over_redeem(dbus::BusAddress bus, runtime::Executor ex,
                                                               std::string link);

/// The sentence that tells the user why hand_over_redeem failed with `error` and what to do: a
/// copy without windows (started with --headless, or without a display) serves no requests, and
/// a copy on another session bus (or none) cannot be reached.
std::string redeem_handover_failure(const diagnostics::Error& error);

/// The sentence, after "Kestrune Ambrel is already running.", that tells why
/// ask_to_show_menu_bar_item failed with `error`: the same cases as above.
std::string show_request_failure(const diagnostics::Error& error);

/// The sentences, after "Kestrune Ambrel is already running.", of a second start
/// that has no windows and so asks the running copy nothing: started with
/// --headless (`headless`), else without a display.
std::string no_windows_to_ask_for(bool headless);

}  // namespace ambrel_app
