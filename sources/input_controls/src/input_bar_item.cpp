/*
 * Gives input bar items their text names, groups and order. Names come from constant tables, read
 * either by matching enum values or by using an enum or variant index as the position, so the
 * order of several tables is part of their meaning. InputBarItem::rawValue() builds the name,
 * named() finds an item by comparing that name over allItems(), and the hash is taken from it too.
 * The lists behind allItems() and allCasePaths() are built once, on first use, and then shared.
 */
#include "input_controls/input_bar_item.hpp"

#include <functional>
#include <utility>

namespace input_controls {

namespace {

template <class E, std::size_t N>
using Table = std::array<std::pair<E, std::string_view>, N>;

constexpr Table<InputControlModifier, 4> kModifierNames{{{InputControlModifier::Command, "command"},
                                                        {InputControlModifier::Control, "control"},
                                                        {InputControlModifier::Option, "option"},
                                                        {InputControlModifier::Shift, "shift"}}};
constexpr Table<InputBarKey, 6> kKeyNames{{{InputBarKey::Tab, "tab"},
                                           {InputBarKey::Escape, "escape"},
                                           {InputBarKey::Backspace, "backspace"},
                                           {InputBarKey::Tilde, "tilde"},
                                           {InputBarKey::Pipe, "pipe"},
                                           {InputBarKey::Slash, "slash"}}};

struct Shortcut {
  std::string_view raw;
  std::string_view title;
  std::string_view symbol;
};
// Rows must stand in the order of MacShortcut: the enum value is the index when reading, and
// shortcut_named() casts a row's index back to the enum. Swapping two rows would give each
// shortcut the other's name, title and image.
constexpr std::array<Shortcut, 6> kMac{{{"spotlight", "Spotlight", "magnifyingglass"},
                                        {"switchApps", "Switch Apps", "square.on.square"},
                                        {"missionControl", "Mission Control", "rectangle.3.group"},
                                        {"applicationWindows", "App Windows", "uiwindow.split.2x1"},
                                        {"apps", "Apps", "square.grid.3x3"},
                                        {"showDesktop", "Show Desktop", "macwindow"}}};
// Follows the order of WindowsShortcut in the same way. showDesktop is in both tables; only the
// prefix tells the two items apart.
constexpr std::array<Shortcut, 6> kWindows{{{"start", "Start", "square.grid.2x2"},
                                            {"taskView", "Task View", "rectangle.3.group"},
                                            {"showDesktop", "Show Desktop", "macwindow"},
                                            {"search", "Search", "magnifyingglass"},
                                            {"fileExplorer", "File Explorer", "folder"},
                                            {"controlAltDelete", "Control-Alt-Delete", "keyboard.badge.ellipsis"}}};

// An enum value without a row gives an empty name rather than an error.
template <class E, std::size_t N>
std::string_view name_in(const Table<E, N>& table, E e) noexcept {
  for (const auto& [value, raw] : table)
    if (value == e) return raw;
  return {};
}
template <class E, std::size_t N>
std::optional<E> named_in(const Table<E, N>& table, std::string_view raw) noexcept {
  for (const auto& [value, name] : table)
    if (name == raw) return value;
  return std::nullopt;
}
// E can't be deduced from the table, so callers name it; its values must run from 0 in row order,
// as with start at 0 and taskView at 1.
template <class E>
std::optional<E> shortcut_named(const std::array<Shortcut, 6>& table, std::string_view raw) noexcept {
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].raw == raw) return static_cast<E>(i);
  return std::nullopt;
}

// Names of the alternatives from index 4 on, in variant order: keyboard is index 4 and entry 0,
// snippets index 9 and entry 5.
constexpr std::string_view kPlainNames[] = {"keyboard", "joystick", "transferFiles", "saveFromMac", "clipboard",
                                            "snippets"};
constexpr std::string_view kMacPrefix = "mac.";
constexpr std::string_view kWindowsPrefix = "windows.";

}  // namespace

std::string_view rawValue(InputControlModifier m) noexcept { return name_in(kModifierNames, m); }
std::string_view rawValue(InputBarKey k) noexcept { return name_in(kKeyNames, k); }
std::string_view rawValue(MacShortcut s) noexcept { return kMac[static_cast<std::size_t>(s)].raw; }
std::string_view rawValue(WindowsShortcut s) noexcept { return kWindows[static_cast<std::size_t>(s)].raw; }
std::optional<InputControlModifier> modifierNamed(std::string_view raw) noexcept {
  return named_in(kModifierNames, raw);
}
std::optional<InputBarKey> barKeyNamed(std::string_view raw) noexcept { return named_in(kKeyNames, raw); }
std::optional<MacShortcut> macShortcutNamed(std::string_view raw) noexcept {
  return shortcut_named<MacShortcut>(kMac, raw);
}
std::optional<WindowsShortcut> windowsShortcutNamed(std::string_view raw) noexcept {
  return shortcut_named<WindowsShortcut>(kWindows, raw);
}
std::string_view title(MacShortcut s) noexcept { return kMac[static_cast<std::size_t>(s)].title; }
std::string_view systemImage(MacShortcut s) noexcept { return kMac[static_cast<std::size_t>(s)].symbol; }
std::string_view title(WindowsShortcut s) noexcept { return kWindows[static_cast<std::size_t>(s)].title; }
std::string_view systemImage(WindowsShortcut s) noexcept { return kWindows[static_cast<std::size_t>(s)].symbol; }

std::string InputBarItem::rawValue() const {
  switch (value.index()) {
    case 0:
      // Qualified, because the member rawValue() hides the free functions here.
      return std::string(input_controls::rawValue(std::get<0>(value)));
    case 1:
      return std::string(input_controls::rawValue(std::get<1>(value)));
    case 2: {
      std::string out(kMacPrefix);
      return out.append(input_controls::rawValue(std::get<2>(value)));
    }
    case 3: {
      std::string out(kWindowsPrefix);
      return out.append(input_controls::rawValue(std::get<3>(value)));
    }
    default:
      return std::string(kPlainNames[value.index() - 4]);
  }
}

// Only items listed by allItems() can be found, so an item left out there has a name that doesn't
// read back. mac.apps finds the Mac shortcut, while apps alone gives nullopt.
std::optional<InputBarItem> InputBarItem::named(std::string_view raw) {
  for (const auto& item : allItems())
    if (item.rawValue() == raw) return item;
  return std::nullopt;
}

InputBarItemGroup InputBarItem::group() const noexcept {
  switch (value.index()) {
    case 0:
      return InputBarItemGroup::Keys;
    case 1: {
      auto k = std::get<1>(value);
      // These three keys sit with the snippets in the Terminal group; the other keys share Keys
      // with the modifiers.
      bool terminal = k == InputBarKey::Tilde || k == InputBarKey::Pipe || k == InputBarKey::Slash;
      return terminal ? InputBarItemGroup::Terminal : InputBarItemGroup::Keys;
    }
    case 2:
      return InputBarItemGroup::Mac;
    case 3:
      return InputBarItemGroup::Windows;
    // Index 9 is snippets, the one plain item outside Controls.
    case 9:
      return InputBarItemGroup::Terminal;
    default:
      return InputBarItemGroup::Controls;
  }
}

// Each number is the alternative's index in the variant and must change with its order, as must
// the cases in rawValue() and group().
const std::vector<sync_runtime_models::AnyCasePath<InputBarItem>>& InputBarItem::allCasePaths() {
  static const std::vector<sync_runtime_models::AnyCasePath<InputBarItem>> paths{
      {"modifier", 0},      {"key", 1},         {"mac", 2},         {"windows", 3},    {"keyboard", 4},
      {"joystick", 5},      {"transferFiles", 6}, {"saveFromMac", 7}, {"clipboard", 8}, {"snippets", 9}};
  return paths;
}

// Hashes the full name, prefix included, so the two showDesktop shortcuts are hashed from
// different text.
std::size_t InputBarItemHash::operator()(const InputBarItem& item) const {
  return std::hash<std::string>{}(item.rawValue());
}

// This order is also the default arrangement and the order in which hidden items are stored, so
// changing it changes both. Tilde, Pipe and Slash come after the snippets rather than with the
// other keys, which keeps the Terminal group together.
const std::vector<InputBarItem>& allItems() {
  static const std::vector<InputBarItem> items = [] {
    std::vector<InputBarItem> out;
    for (auto m : kAllModifiers) out.push_back(InputBarItem::modifier(m));
    for (auto k : {InputBarKey::Tab, InputBarKey::Escape, InputBarKey::Backspace}) out.push_back(InputBarItem::key(k));
    out.push_back(InputBarItem::keyboard());
    out.push_back(InputBarItem::joystick());
    out.push_back(InputBarItem::clipboard());
    out.push_back(InputBarItem::transferFiles());
    out.push_back(InputBarItem::saveFromMac());
    out.push_back(InputBarItem::snippets());
    for (auto k : {InputBarKey::Tilde, InputBarKey::Pipe, InputBarKey::Slash}) out.push_back(InputBarItem::key(k));
    for (auto s : kAllMacShortcuts) out.push_back(InputBarItem::mac(s));
    for (auto s : kAllWindowsShortcuts) out.push_back(InputBarItem::windows(s));
    return out;
  }();
  return items;
}

}  // namespace input_controls
