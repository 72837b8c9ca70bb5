#pragma once
// The tray menu's state machine. It owns no data: its state is the four
// shared values (menu_values.hpp), so the menu shows what the hosting service
// publishes and writes the reach switch that the hosting service obeys.
//
// The state holds the values' holders and what they held when the store last
// read them; that reading is what the store compares, so its observers hear of
// every change. The reducer reads the holders again after each of its own
// writes and on `sharedValuesChanged`, which the store's owner sends whenever
// the holders report a change (the hosting service writes from its threads).
//
// Dependencies: `ambrelSwitchSignal` (post, postings). The reducer runs on the
// store's thread; `task` starts the one long-running effect that turns every
// switch signal into `switchSignalled` until the signal's stream ends.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ambrel_menu_feature/menu_values.hpp"
#include "feature_store/effect.hpp"

namespace ambrel_menu_feature {

struct AmbrelMenuFeature {
  struct State {
    /// Attached to the process's shared values, and what they hold now.
    State();
    explicit State(std::shared_ptr<MenuValues> values);

    /// The holders: every write goes through them.
    std::shared_ptr<MenuValues> values;
    /// What the holders held when they were last read.
    MenuValues::Snapshot seen;

    /// Reads the holders again.
    void read() { seen = values->snapshot(); }

    const std::optional<AmbrelHelperHost>& host() const { return seen.host; }
    bool isPaused() const { return seen.paused; }
    const std::vector<AmbrelOpenSession>& sessions() const { return seen.sessions; }
    bool showsMenuBarItem() const { return seen.menu_bar_item; }

    bool isReachable() const { return !isPaused(); }
    bool isConnecting() const { return !isPaused() && !host(); }
    /// The sessions without repeats, first occurrence first.
    std::vector<AmbrelOpenSession> people() const;
    bool isInUse() const { return !sessions().empty(); }

    friend bool operator==(const State& a, const State& b) { return a.seen == b.seen; }
  };

  struct MenuBarItemInserted {
    bool inserted = false;
    friend bool operator==(MenuBarItemInserted, MenuBarItemInserted) = default;
  };
  struct ReachSwitchToggled {
    bool on = false;
    friend bool operator==(ReachSwitchToggled, ReachSwitchToggled) = default;
  };
  struct OpenKestruneButtonTapped {
    friend bool operator==(OpenKestruneButtonTapped, OpenKestruneButtonTapped) = default;
  };
  struct SwitchSignalled {
    friend bool operator==(SwitchSignalled, SwitchSignalled) = default;
  };
  struct Task {
    friend bool operator==(Task, Task) = default;
  };
  /// The shared values changed: read them again.
  struct SharedValuesChanged {
    friend bool operator==(SharedValuesChanged, SharedValuesChanged) = default;
  };
  using Action = std::variant<MenuBarItemInserted, ReachSwitchToggled, OpenKestruneButtonTapped, SwitchSignalled, Task,
                              SharedValuesChanged>;

  /// Opens a web address through the desktop.
  using OpenURL = std::function<runtime::Awaitable<void>(std::string)>;

  /// `kestrune`: the address that opens the main product (none in this
  /// application, where opening it does nothing).
  static feature_store::Reducer<State, Action> reducer(std::optional<std::string> kestrune = std::nullopt,
                                                       OpenURL open_url = {});
};

/// One entry of the tray menu, top to bottom.
struct MenuItem {
  enum class Kind { Toggle, Text, Divider, Header, Button };
  MenuItem(Kind k, std::string t, bool e, bool c = false, std::string p = {})
      : kind(k), title(std::move(t)), enabled(e), checked(c), person(std::move(p)) {}

  Kind kind = Kind::Text;
  std::string title;
  bool enabled = true;
  bool checked = false;  ///< toggles
  std::string person;    ///< session rows: the name part of the title, which views isolate
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

inline constexpr const char* kReachToggleTitle = "Reach This Computer from Anywhere";
inline constexpr const char* kShareWindowTitle = "Share This Computer\u2026";
inline constexpr const char* kQuitTitle = "Quit Kestrune Ambrel";

/// The menu for `state`; `share_window` false gives the main product's "Open Kestrune" instead.
std::vector<MenuItem> menu_items(const AmbrelMenuFeature::State& state, bool share_window = true);

/// "You", the guest's name, or "Guest", then " · " and the service.
std::string session_row(const AmbrelOpenSession& session);
/// The name part of a session row.
std::string session_person(const AmbrelOpenSession& session);

/// The tray icon: its symbol and accessible label.
struct MenuLabel {
  std::string symbol;
  std::string accessibility_label;
  friend bool operator==(const MenuLabel&, const MenuLabel&) = default;
};
MenuLabel menu_label(const AmbrelMenuFeature::State& state);

}  // namespace ambrel_menu_feature
