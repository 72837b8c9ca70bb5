#pragma once
// The four shared values the menu shows and changes, held together:
// "ambrelHelperHost", "ambrelPaused" and "ambrelMenuBarItem" in the group
// defaults, and "ambrelOpenSessions" in this process's memory. Every holder in
// the process sees one value; a write through the holder writes the settings
// file at once. Values written by this process (the hosting service too) are
// seen at once; another process's writes are seen after reload_switch().
//
// Threads: any. Observers are called after each change, on the changing
// thread, with no lock held.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ambrel_hosting/shared_state.hpp"
#include "dependencies/observer_list.hpp"

namespace user_defaults {
class UserDefaults;
}

namespace ambrel_menu_feature {

using ambrel_hosting::AmbrelHelperHost;
using ambrel_hosting::AmbrelOpenSession;

class MenuValues {
 public:
  /// Over `defaults` and `sessions`. Hold it by shared_ptr.
  MenuValues(std::shared_ptr<user_defaults::UserDefaults> defaults, ambrel_hosting::OpenSessions& sessions);
  ~MenuValues();
  MenuValues(const MenuValues&) = delete;
  MenuValues& operator=(const MenuValues&) = delete;

  /// The process's values: the group defaults and the open sessions.
  static std::shared_ptr<MenuValues> shared();

  /// The four values at one moment.
  struct Snapshot {
    std::optional<AmbrelHelperHost> host;
    bool paused = false;
    std::vector<AmbrelOpenSession> sessions;
    bool menu_bar_item = true;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  Snapshot snapshot() const;

  std::optional<AmbrelHelperHost> host() const;
  bool paused() const;
  std::vector<AmbrelOpenSession> sessions() const;
  bool menu_bar_item() const;

  /// Writes "ambrelPaused" (also when it holds the value already).
  void set_paused(bool paused);
  /// Writes "ambrelMenuBarItem" only when it differs; whether it wrote.
  bool set_menu_bar_item(bool shown);
  /// Reads "ambrelPaused" and then "ambrelMenuBarItem" again from the settings file.
  void reload_switch();

  /// Calls `observer` after any of the four values changed; the returned function ends it.
  std::function<void()> observe(std::function<void()> observer);

 private:
  void refresh();

  std::shared_ptr<user_defaults::UserDefaults> defaults_;
  ambrel_hosting::OpenSessions& open_sessions_;
  mutable std::mutex mutex_;
  std::optional<AmbrelHelperHost> host_;
  bool paused_ = false;
  bool menu_bar_item_ = true;
  std::vector<AmbrelOpenSession> sessions_;
  dependencies::ObserverList<> observers_;
  std::function<void()> stop_defaults_;
  std::function<void()> stop_sessions_;
};

}  // namespace ambrel_menu_feature
