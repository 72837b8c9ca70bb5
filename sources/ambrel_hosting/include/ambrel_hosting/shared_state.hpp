// The values the menu, the share window and the hosting service meet in. They
// never call each other: the hosting service publishes what it hosts and who
// is connected, the menu writes the reach switch, and each reads the others'
// values (the switch again after every switch signal, see ambrel_switch.hpp).
//
//   "ambrelPaused"        bool, default false: the owner switched hosting off
//   "ambrelHelperHost"    {"account","host"} or absent (sharing_clients.hpp)
//   "ambrelMenuBarItem"   bool, default true: the tray icon is shown
//   "ambrelConfirmedAccount"  text, absent until the first confirmation
//   "ambrelOpenSessions"  the open sessions, in this process's memory only
//
// The stored values live in the group defaults: in the stand-alone program
// the program's own settings file, `com.brevanolt.kestrune.Ambrel.json` in
// the settings folder; otherwise the shared group's suite.
//
// Threads: everything here may be used from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ambrel_directory_store/records.hpp"
#include "ambrel_hosting/helper_host.hpp"
#include "dependencies/observer_list.hpp"

namespace user_defaults {
class UserDefaults;
}

namespace ambrel_hosting {

inline constexpr const char* kPausedKey = "ambrelPaused";
inline constexpr const char* kMenuBarItemKey = "ambrelMenuBarItem";
inline constexpr const char* kConfirmedAccountKey = "ambrelConfirmedAccount";

/// The process's group defaults, made on first use.
std::shared_ptr<user_defaults::UserDefaults> group_defaults();

/// "ambrelPaused" as stored now (false when absent or not a bool).
bool paused(const user_defaults::UserDefaults& defaults);
/// "ambrelMenuBarItem" as stored now (true when absent or not a bool).
bool menu_bar_item(const user_defaults::UserDefaults& defaults);

/// Changes "ambrelHelperHost" as one step against every other change made
/// through here in this process: `change` gets the value now and returns the
/// value to store.
void update_helper_host(user_defaults::UserDefaults& defaults,
                        const std::function<std::optional<AmbrelHelperHost>(std::optional<AmbrelHelperHost>)>& change);

/// One session open on this computer now. Equal when both the guest (absent:
/// one of the owner's devices, never equal to an empty name) and the service
/// are equal.
struct AmbrelOpenSession {
  std::optional<std::string> guest;
  ambrel_directory_store::AmbrelService service = ambrel_directory_store::AmbrelService::Ssh;
  bool operator==(const AmbrelOpenSession&) const = default;
};

/// "ambrelOpenSessions": the process's list of open sessions, replaced whole
/// at each change; observers are called after each change, on the changing
/// thread, with no lock held.
class OpenSessions {
 public:
  /// The process's one list.
  static OpenSessions& shared();

  std::vector<AmbrelOpenSession> get() const;
  /// Replaces the list and returns the one it replaced.
  std::vector<AmbrelOpenSession> exchange(std::vector<AmbrelOpenSession> sessions);
  /// Calls `observer` after each change; the returned function ends it.
  std::function<void()> observe(std::function<void(const std::vector<AmbrelOpenSession>&)> observer);

 private:
  mutable std::mutex mutex_;
  std::vector<AmbrelOpenSession> sessions_;
  dependencies::ObserverList<std::vector<AmbrelOpenSession>> observers_;
};

}  // namespace ambrel_hosting

template <>
struct std::hash<ambrel_hosting::AmbrelOpenSession> {
  std::size_t operator()(const ambrel_hosting::AmbrelOpenSession& s) const noexcept;
};
