/*
 * Translates the program's own menu shortcuts into Qt key sequences through a table of modifier
 * pairs.
 */
#include "design_system/menu_shortcuts.hpp"

#include <array>
#include <utility>

namespace design_system {

namespace {

// On macOS Qt reports the Command key as ControlModifier and the Control key as MetaModifier,
// which is why these two look swapped.
constexpr std::array<std::pair<MenuModifier, Qt::KeyboardModifier>, 4> table{{
    {MenuModifier::Command, Qt::ControlModifier},
    {MenuModifier::Option, Qt::AltModifier},
    {MenuModifier::Control, Qt::MetaModifier},
    {MenuModifier::Shift, Qt::ShiftModifier},
}};

}  // namespace

Qt::KeyboardModifiers qt_modifiers(MenuModifiers modifiers) {
  Qt::KeyboardModifiers out;
  for (auto [ours, qt] : table) {
    if (modifiers.contains(ours)) out |= qt;
  }
  return out;
}

QKeySequence key_sequence(const MenuShortcut& shortcut) {
  return QKeySequence(QKeyCombination(qt_modifiers(shortcut.modifiers), shortcut.key));
}

}  // namespace design_system
