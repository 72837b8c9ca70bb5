/*
 * Applies one edit to a copy of the bar settings and returns the result: show or hide an item,
 * move an item or a whole group, set the label style, or reset. Order lives in arrangement and
 * visibility in hiddenItems, so hiding doesn't disturb the order. Both moves take the moving items
 * out and put them back through insert_before().
 */
#include "input_controls/input_control_settings.hpp"

#include <algorithm>

namespace input_controls {

std::string_view rawValue(InputControlLabelStyle s) noexcept {
  return s == InputControlLabelStyle::Text ? "text" : "symbols";
}

std::optional<InputControlLabelStyle> labelStyleNamed(std::string_view raw) noexcept {
  if (raw == "text") return InputControlLabelStyle::Text;
  if (raw == "symbols") return InputControlLabelStyle::Symbols;
  return std::nullopt;
}

InputControlSettings InputControlSettings::defaults() {
  return {allItems(), {}, InputControlLabelStyle::Symbols};
}

const std::vector<sync_runtime_models::AnyCasePath<InputControlSettingsMutation>>&
InputControlSettingsMutation::allCasePaths() {
  static const std::vector<sync_runtime_models::AnyCasePath<InputControlSettingsMutation>> paths{
      {"show", 0}, {"move", 1}, {"moveGroup", 2}, {"labelStyle", 3}, {"reset", 4}};
  return paths;
}

namespace {

using Items = std::vector<InputBarItem>;

// Puts `moved` (in order) before the first item that `is_target` picks in
// `rest`, or at the end when none does.
template <class Pick>
Items insert_before(Items rest, const Items& moved, Pick is_target) {
  auto at = std::find_if(rest.begin(), rest.end(), is_target);
  rest.insert(at, moved.begin(), moved.end());
  return rest;
}

}  // namespace

InputControlSettings InputControlSettingsMutation::applied(InputControlSettings s) const {
  switch (value.index()) {
    case 0: {
      const auto& [item, shown] = std::get<0>(value);
      if (!shown) {
        // The item stays in arrangement, so showing it again restores its place.
        s.hiddenItems.insert(item);
        break;
      }
      s.hiddenItems.erase(item);
      // Showing an item the arrangement lacks adds it at the end.
      if (std::find(s.arrangement.begin(), s.arrangement.end(), item) == s.arrangement.end())
        s.arrangement.push_back(item);
      break;
    }
    case 1: {
      const auto& [item, before] = std::get<1>(value);
      Items rest;
      for (const auto& i : s.arrangement)
        if (!(i == item)) rest.push_back(i);
      // No before, or one not in rest (such as the item itself), sends the item to the end.
      s.arrangement = insert_before(std::move(rest), {item}, [&](const InputBarItem& i) { return before && i == *before; });
      break;
    }
    case 2: {
      const auto& [group, before] = std::get<2>(value);
      Items moved, rest;
      for (const auto& i : s.arrangement) (i.group() == group ? moved : rest).push_back(i);
      if (moved.empty()) break;
      // The group moves as one block in its own order: for command, tilde, tab, pipe, Terminal
      // before Keys gives tilde, pipe, command, tab. Without a target, or with the group itself as
      // target, it goes to the end.
      s.arrangement = insert_before(std::move(rest), moved, [&](const InputBarItem& i) {
        return before && *before != group && i.group() == *before;
      });
      break;
    }
    case 3:
      s.labelStyle = std::get<3>(value);
      break;
    default:
      s = InputControlSettings::defaults();
      break;
  }
  return s;
}

}  // namespace input_controls
