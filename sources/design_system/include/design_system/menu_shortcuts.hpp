#pragma once
// Keyboard shortcuts of menu commands, written with the product's modifier
// names and turned into Qt's by one table:
//
//   command → Ctrl, option → Alt, control → Meta, shift → Shift
//
// Plain values; any thread.

#include <QKeySequence>

namespace design_system {

enum class MenuModifier : unsigned { Command = 1u << 0, Option = 1u << 1, Control = 1u << 2, Shift = 1u << 3 };

struct MenuModifiers {
  unsigned bits = 0;
  constexpr MenuModifiers() = default;
  constexpr MenuModifiers(MenuModifier m) : bits(static_cast<unsigned>(m)) {}  // NOLINT: one modifier is a set
  constexpr bool contains(MenuModifier m) const { return (bits & static_cast<unsigned>(m)) != 0; }
  friend constexpr MenuModifiers operator|(MenuModifiers a, MenuModifiers b) {
    MenuModifiers out;
    out.bits = a.bits | b.bits;
    return out;
  }
  friend constexpr bool operator==(MenuModifiers, MenuModifiers) = default;
};

constexpr MenuModifiers operator|(MenuModifier a, MenuModifier b) {
  return MenuModifiers(a) | MenuModifiers(b);
}

struct MenuShortcut {
  Qt::Key key;
  MenuModifiers modifiers;
  friend constexpr bool operator==(const MenuShortcut&, const MenuShortcut&) = default;
};

/// The Qt modifiers of `modifiers`, by the table above.
Qt::KeyboardModifiers qt_modifiers(MenuModifiers modifiers);
/// The key sequence Qt matches for `shortcut`.
QKeySequence key_sequence(const MenuShortcut& shortcut);

}  // namespace design_system
