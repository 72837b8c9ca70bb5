#pragma once
// The items of the input bar and the commands it produces.
//
// Raw values are stored data (the settings table keeps items by them) and are
// fixed: modifier and key items are their payload's raw value, Mac and Windows
// shortcuts "mac." and "windows." followed by theirs, the rest their case
// name. A text names an item only when it equals its raw value exactly.
//
// allItems() is the bar's list of every item, 28 in a fixed order that is not
// the declaration order; it also defines the groups the bar moves as units:
// keys (the modifiers, tab, escape, backspace), controls (keyboard through
// saveFromMac), terminal (snippets, tilde, pipe, slash), mac and windows.
//
// Threads: values and constants; any thread.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sync_runtime_models/case_path.hpp"

namespace input_controls {

enum class InputControlModifier { command, control, option, shift };
enum class InputBarKey { tab, escape, backspace, tilde, pipe, slash };
enum class MacShortcut { spotlight, switchApps, missionControl, applicationWindows, apps, showDesktop };
enum class WindowsShortcut { start, taskView, showDesktop, search, fileExplorer, controlAltDelete };
enum class InputBarItemGroup { controls, keys, terminal, mac, windows };
enum class InputControlKey { arrowDown, arrowLeft, arrowRight, arrowUp, backspace, escape, tab };

inline constexpr std::array kAllModifiers{InputControlModifier::command, InputControlModifier::control,
                                          InputControlModifier::option, InputControlModifier::shift};
inline constexpr std::array kAllBarKeys{InputBarKey::tab,   InputBarKey::escape, InputBarKey::backspace,
                                        InputBarKey::tilde, InputBarKey::pipe,   InputBarKey::slash};
inline constexpr std::array kAllMacShortcuts{MacShortcut::spotlight,          MacShortcut::switchApps,
                                             MacShortcut::missionControl,     MacShortcut::applicationWindows,
                                             MacShortcut::apps,               MacShortcut::showDesktop};
inline constexpr std::array kAllWindowsShortcuts{WindowsShortcut::start,        WindowsShortcut::taskView,
                                                 WindowsShortcut::showDesktop,  WindowsShortcut::search,
                                                 WindowsShortcut::fileExplorer, WindowsShortcut::controlAltDelete};
inline constexpr std::array kAllItemGroups{InputBarItemGroup::controls, InputBarItemGroup::keys,
                                           InputBarItemGroup::terminal, InputBarItemGroup::mac,
                                           InputBarItemGroup::windows};
inline constexpr std::array kAllControlKeys{InputControlKey::arrowDown, InputControlKey::arrowLeft,
                                            InputControlKey::arrowRight, InputControlKey::arrowUp,
                                            InputControlKey::backspace, InputControlKey::escape,
                                            InputControlKey::tab};

std::string_view rawValue(InputControlModifier m) noexcept;
std::string_view rawValue(InputBarKey k) noexcept;
std::string_view rawValue(MacShortcut s) noexcept;
std::string_view rawValue(WindowsShortcut s) noexcept;
std::optional<InputControlModifier> modifierNamed(std::string_view raw) noexcept;
std::optional<InputBarKey> barKeyNamed(std::string_view raw) noexcept;
std::optional<MacShortcut> macShortcutNamed(std::string_view raw) noexcept;
std::optional<WindowsShortcut> windowsShortcutNamed(std::string_view raw) noexcept;

/// A shortcut button's label and the name of its symbol (a bundled icon).
std::string_view title(MacShortcut s) noexcept;
std::string_view systemImage(MacShortcut s) noexcept;
std::string_view title(WindowsShortcut s) noexcept;
std::string_view systemImage(WindowsShortcut s) noexcept;

/// One item of the bar. Cases, in declaration order: modifier, key, mac,
/// windows (with payloads), keyboard, joystick, transferFiles, saveFromMac,
/// clipboard, snippets.
struct InputBarItem {
  using Value = std::variant<InputControlModifier, InputBarKey, MacShortcut, WindowsShortcut, std::monostate,
                             std::monostate, std::monostate, std::monostate, std::monostate, std::monostate>;
  Value value;

  explicit InputBarItem(Value v) : value(std::move(v)) {}
  static InputBarItem modifier(InputControlModifier m) { return InputBarItem(Value(std::in_place_index<0>, m)); }
  static InputBarItem key(InputBarKey k) { return InputBarItem(Value(std::in_place_index<1>, k)); }
  static InputBarItem mac(MacShortcut s) { return InputBarItem(Value(std::in_place_index<2>, s)); }
  static InputBarItem windows(WindowsShortcut s) { return InputBarItem(Value(std::in_place_index<3>, s)); }
  static InputBarItem keyboard() { return InputBarItem(Value(std::in_place_index<4>)); }
  static InputBarItem joystick() { return InputBarItem(Value(std::in_place_index<5>)); }
  static InputBarItem transferFiles() { return InputBarItem(Value(std::in_place_index<6>)); }
  static InputBarItem saveFromMac() { return InputBarItem(Value(std::in_place_index<7>)); }
  static InputBarItem clipboard() { return InputBarItem(Value(std::in_place_index<8>)); }
  static InputBarItem snippets() { return InputBarItem(Value(std::in_place_index<9>)); }

  /// Computed from the case each time.
  std::string rawValue() const;
  /// The first item of allItems() whose raw value is exactly `raw`.
  static std::optional<InputBarItem> named(std::string_view raw);
  /// The group the bar moves this item with.
  InputBarItemGroup group() const noexcept;

  /// Equal exactly when the raw values are.
  friend bool operator==(const InputBarItem& a, const InputBarItem& b) noexcept { return a.value == b.value; }

  template <std::size_t I>
  using Path = sync_runtime_models::CasePath<InputBarItem, I>;
  static const std::vector<sync_runtime_models::AnyCasePath<InputBarItem>>& allCasePaths();
};

/// Hashes an item by its raw value.
struct InputBarItemHash {
  std::size_t operator()(const InputBarItem& item) const;
};

/// The 28 items in the bar's order, made once.
const std::vector<InputBarItem>& allItems();

/// A command the bar produces: key, modifier or keyboardToggle.
struct InputControlCommand {
  using Value = std::variant<InputControlKey, InputControlModifier, std::monostate>;
  Value value;
  explicit InputControlCommand(Value v) : value(std::move(v)) {}
  static InputControlCommand key(InputControlKey k) { return InputControlCommand(Value(std::in_place_index<0>, k)); }
  static InputControlCommand modifier(InputControlModifier m) {
    return InputControlCommand(Value(std::in_place_index<1>, m));
  }
  static InputControlCommand keyboardToggle() { return InputControlCommand(Value(std::in_place_index<2>)); }
  friend bool operator==(const InputControlCommand&, const InputControlCommand&) = default;
};

}  // namespace input_controls
