#pragma once
// The sharing helper as a login item: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/com.brevanolt.kestrune.AmbrelHelper.desktop,
// else ~/.config/autostart/...) that the desktop starts at login.
//
// status(): no entry (or one marked Hidden, which the desktop treats as
// deleted) is NotRegistered; an entry whose program is there is Enabled; an
// entry whose program is gone is NotFound. RequiresApproval has no Linux
// counterpart and is never reported.
//
// unregister() first asks a running helper to leave: it registers for "left"
// on the session bus, posts "leave", and waits for the first "left" or
// kLeaveWait (on the runtime clock), whichever comes first; an unanswered
// request is not an error. Then the entry is removed.
//
// Threads: status() and register_item() are synchronous file operations, from
// any thread. unregister() on any executor. Only this client writes the entry;
// two clients racing on one entry leave one of their versions whole.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "dbus/bus_connection.hpp"
#include "diagnostics/result.hpp"
#include "login_item/errors.hpp"
#include "runtime/task.hpp"

namespace login_item {

inline constexpr std::string_view kHelperIdentifier = "com.brevanolt.kestrune.AmbrelHelper";
inline constexpr std::chrono::seconds kLeaveWait{3};

enum class LoginItemStatus { NotRegistered, Enabled, RequiresApproval, NotFound };

class AmbrelLoginItemClient {
 public:
  /// `helper` is the absolute path of the helper program; `autostart_dir`
  /// empty means the user's (default_autostart_dir()). The leave handshake
  /// runs on `bus` (the session bus in the program) on `ex`.
  AmbrelLoginItemClient(std::filesystem::path helper, dbus::BusAddress bus, runtime::Executor ex,
                        std::filesystem::path autostart_dir = {});

  LoginItemStatus status() const;

  /// Writes the autostart entry. HelperMissing when the helper program is not
  /// there; InvalidHelperPath; Io.
  diagnostics::Result<void> register_item() const;

  /// The leave handshake, then removes the entry (an entry already gone is
  /// fine). Io when it cannot be removed.
  runtime::Awaitable<diagnostics::Result<void>> unregister() const;

  /// The autostart entry's path.
  std::filesystem::path entry_path() const;

  /// $XDG_CONFIG_HOME/autostart when that is an absolute path, else $HOME/.config/autostart.
  static std::filesystem::path default_autostart_dir();

 private:
  std::filesystem::path helper_;
  dbus::BusAddress bus_;
  runtime::Executor ex_;
  std::filesystem::path dir_;
};

}  // namespace login_item
