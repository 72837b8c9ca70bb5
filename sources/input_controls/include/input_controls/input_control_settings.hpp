#pragma once
// The user's arrangement of the input bar and its edits.
//
// Defaults: every item in the bar's order (allItems()), none hidden, symbols.
// Applying an edit:
//   show(item, true)    unhides the item, appending it when the arrangement lacks it
//   show(item, false)   hides it (it keeps its place in the arrangement)
//   move(item, before)  takes the item out and puts it before `before`; at the
//                       end when `before` is absent, the item itself or not
//                       arranged; an item not arranged is added so
//   moveGroup(g, b)     the arranged items of group g, in their order, go
//                       before the first arranged item of group b (same rules)
//   labelStyle(style)   sets the style
//   reset               the defaults
//
// Threads: values; any thread.

#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "input_controls/input_bar_item.hpp"
#include "sync_runtime_models/case_path.hpp"

namespace input_controls {

enum class InputControlLabelStyle { Text, Symbols };
inline constexpr std::array kAllLabelStyles{InputControlLabelStyle::Text, InputControlLabelStyle::Symbols};
std::string_view rawValue(InputControlLabelStyle s) noexcept;
std::optional<InputControlLabelStyle> labelStyleNamed(std::string_view raw) noexcept;

struct InputControlSettings {
  std::vector<InputBarItem> arrangement;
  std::unordered_set<InputBarItem, InputBarItemHash> hiddenItems;
  InputControlLabelStyle labelStyle = InputControlLabelStyle::Symbols;

  static InputControlSettings defaults();
  /// Arrangements in order, hidden items as sets, and the style.
  friend bool operator==(const InputControlSettings&, const InputControlSettings&) = default;
};

struct InputControlSettingsMutation {
  using Value = std::variant<std::pair<InputBarItem, bool>,                                  // show
                             std::pair<InputBarItem, std::optional<InputBarItem>>,           // move
                             std::pair<InputBarItemGroup, std::optional<InputBarItemGroup>>,  // moveGroup
                             InputControlLabelStyle,                                          // labelStyle
                             std::monostate>;                                                 // reset
  Value value;

  explicit InputControlSettingsMutation(Value v) : value(std::move(v)) {}
  static InputControlSettingsMutation show(InputBarItem item, bool shown) {
    return InputControlSettingsMutation(Value(std::in_place_index<0>, std::move(item), shown));
  }
  static InputControlSettingsMutation move(InputBarItem item, std::optional<InputBarItem> before) {
    return InputControlSettingsMutation(Value(std::in_place_index<1>, std::move(item), std::move(before)));
  }
  static InputControlSettingsMutation moveGroup(InputBarItemGroup group, std::optional<InputBarItemGroup> before) {
    return InputControlSettingsMutation(Value(std::in_place_index<2>, group, before));
  }
  static InputControlSettingsMutation labelStyle(InputControlLabelStyle style) {
    return InputControlSettingsMutation(Value(std::in_place_index<3>, style));
  }
  static InputControlSettingsMutation reset() { return InputControlSettingsMutation(Value(std::in_place_index<4>)); }

  template <std::size_t I>
  using Path = sync_runtime_models::CasePath<InputControlSettingsMutation, I>;
  static const std::vector<sync_runtime_models::AnyCasePath<InputControlSettingsMutation>>& allCasePaths();

  /// `settings` with this edit applied.
  InputControlSettings applied(InputControlSettings settings) const;

  friend bool operator==(const InputControlSettingsMutation&, const InputControlSettingsMutation&) = default;
};

}  // namespace input_controls
