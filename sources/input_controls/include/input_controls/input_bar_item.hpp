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

enum class InputControlModifier { Command, Control, Option, Shift };
enum class InputBarKey { Tab, Escape, Backspace, Tilde, Pipe, Slash };
enum class MacShortcut { Spotlight, SwitchApps, MissionControl, ApplicationWindows, Apps, ShowDesktop };
enum class WindowsShortcut { Start, TaskView, ShowDesktop, Search, FileExplorer, ControlAltDelete };
enum class InputBarItemGroup { Controls, Keys, Terminal, Mac, Windows };
enum class InputControlKey { ArrowDown, ArrowLeft, ArrowRight, ArrowUp, Backspace, Escape, Tab };

inline constexpr std::array kAllModifiers{InputControlModifier::Command, InputControlModifier::Control,
                                          InputControlModifier::Option, InputControlModifier::Shift};
inline constexpr std::array kAllBarKeys{InputBarKey::Tab,   InputBarKey::Escape, InputBarKey::Backspace,
                                        InputBarKey::Tilde, InputBarKey::Pipe,   InputBarKey::Slash};
inline constexpr std::array kAllMacShortcuts{MacShortcut::Spotlight,          MacShortcut::SwitchApps,
                                             MacShortcut::MissionControl,     MacShortcut::ApplicationWindows,
                                             MacShortcut::Apps,               MacShortcut::ShowDesktop};
inline constexpr std::array kAllWindowsShortcuts{WindowsShortcut::Start,        WindowsShortcut::TaskView,
                                                 WindowsShortcut::ShowDesktop,  WindowsShortcut::Search,
                                                 WindowsShortcut::FileExplorer, WindowsShortcut::ControlAltDelete};
inline constexpr std::array kAllItemGroups{InputBarItemGroup::Controls, InputBarItemGroup::Keys,
                                           InputBarItemGroup::Terminal, InputBarItemGroup::Mac,
                                           InputBarItemGroup::Windows};
inline constexpr std::array kAllControlKeys{InputControlKey::ArrowDown, InputControlKey::ArrowLeft,
                                            InputControlKey::ArrowRight, InputControlKey::ArrowUp,
                                            InputControlKey::Backspace, InputControlKey::Escape,
                                            InputControlKey::Tab};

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
