#pragma once
// Menu items over focused values: commands of a focused action set and
// toggles bound to a focused Boolean binding, as QActions.
//
// Menus refresh when they are about to show and on every change of the
// focused values (a publish, a focus or window change), because shortcuts act
// while the menu is closed:
//
// - a command is available while the focused value is present, its owner holds
//   a set and the set's field holds a closure. An unavailable command is
//   disabled and, unless its shortcut is kept always, has no shortcut at all,
//   so the keys reach the focused widget (a terminal gets its Ctrl+D).
//   Choosing it runs, on the main thread, the closure the owner holds at that
//   moment (SceneMenuActions::action), not the one seen when the menu was built;
// - a toggle (SceneMenuToggle) is checkable: on with the focused binding's
//   value, off and disabled when no binding is focused; choosing it writes the
//   new value through the binding.
//
// apply_settings_label_style shows an item's text and never its icon.
//
// Threads: main thread.

#include <QAction>
#include <QMenu>
#include <QObject>

#include <optional>
#include <vector>

#include "design_system/escaping.hpp"
#include "design_system/focused_values.hpp"
#include "design_system/menu_shortcuts.hpp"
#include "design_system/scene_menu_actions.hpp"
#include "ui_runtime/main_thread.hpp"

class QToolButton;

namespace design_system {

enum class ShortcutPolicy { WhileAvailable, Always };

/// Enables `action` and gives it its shortcut by availability and policy.
void apply_availability(QAction* action, bool available, const std::optional<QKeySequence>& shortcut,
                        ShortcutPolicy policy);

/// The commands of one action set shown in menus.
template <SceneMenuActionSet Set>
class SceneMenuCommands {
 public:
  SceneMenuCommands() = default;
  SceneMenuCommands(const SceneMenuCommands&) = delete;
  SceneMenuCommands& operator=(const SceneMenuCommands&) = delete;

  /// Adds an item titled `title` (shown verbatim) for `field` to `menu`.
  QAction* add(QMenu* menu, const QString& title, SceneMenuCommand Set::* field,
               std::optional<MenuShortcut> shortcut, ShortcutPolicy policy = ShortcutPolicy::WhileAvailable);
  /// Takes the focused value now and updates every item.
  void refresh(std::optional<SceneMenuActions<Set>> actions);
  bool available(SceneMenuCommand Set::* field) const {
    return actions_ && static_cast<bool>(actions_->action(field));
  }
  QAction* action(SceneMenuCommand Set::* field) const;
  const std::optional<SceneMenuActions<Set>>& actions() const { return actions_; }

 private:
  struct Item {
    QAction* action;
    SceneMenuCommand Set::* field;
    std::optional<QKeySequence> shortcut;
    ShortcutPolicy policy;
  };
  void run(SceneMenuCommand Set::* field) const;
  std::vector<Item> items_;
  std::optional<SceneMenuActions<Set>> actions_;
};

/// A menu toggle bound to a focused Boolean binding. A child of its action.
class SceneMenuToggle final : public QObject {
 public:
  SceneMenuToggle(const QString& title, const FocusedValueKey<Binding<bool>>& key, QObject* parent);
  QAction* action() const { return action_; }
  /// Reads the focused binding now.
  void refresh();
  const std::optional<Binding<bool>>& binding() const { return binding_; }

 private:
  QAction* action_;
  const FocusedValueKey<Binding<bool>>* key_;
  std::optional<Binding<bool>> binding_;
};

/// The refresh of a group of menu items: a child of its menu that calls
/// refresh() when the menu (or a submenu handed to follow()) is about to show
/// and whenever the focused values change.
class SceneMenuItems : public QObject {
 public:
  explicit SceneMenuItems(QMenu* menu);
  virtual void refresh() = 0;

 protected:
  /// Refreshes before `submenu` shows too.
  void follow(QMenu* submenu);
  /// Gives `action` the symbol `name`, drawn in the menu's text colour.
  void set_symbol(QAction* action, const QString& name);

 private:
  void about_to_show();
  QMenu* menu_;
  std::vector<std::pair<QAction*, QString>> symbols_;
  FocusedValuesObservation observation_;
};

void apply_settings_label_style(QAction* action);
void apply_settings_label_style(QToolButton* button);

template <SceneMenuActionSet Set>
QAction* SceneMenuCommands<Set>::add(QMenu* menu, const QString& title, SceneMenuCommand Set::* field,
                                     std::optional<MenuShortcut> shortcut, ShortcutPolicy policy) {
  QAction* action = menu->addAction(menu_text(title));
  std::optional<QKeySequence> sequence;
  if (shortcut) sequence = key_sequence(*shortcut);
  items_.push_back({action, field, sequence, policy});
  QObject::connect(action, &QAction::triggered, action, [this, field] { run(field); });
  apply_availability(action, available(field), sequence, policy);
  return action;
}

template <SceneMenuActionSet Set>
void SceneMenuCommands<Set>::refresh(std::optional<SceneMenuActions<Set>> actions) {
  actions_ = std::move(actions);
  for (const auto& item : items_) apply_availability(item.action, available(item.field), item.shortcut, item.policy);
}

template <SceneMenuActionSet Set>
QAction* SceneMenuCommands<Set>::action(SceneMenuCommand Set::* field) const {
  for (const auto& item : items_) {
    if (item.field == field) return item.action;
  }
  return nullptr;
}

template <SceneMenuActionSet Set>
void SceneMenuCommands<Set>::run(SceneMenuCommand Set::* field) const {
  if (!ui_runtime::check_main_thread("a menu command")) return;
  if (!actions_) return;
  if (SceneMenuCommand command = actions_->action(field)) command();
}

}  // namespace design_system
