/*
 * Keeps menu actions in step with the focused values: whether they are enabled, their shortcuts
 * and their check marks. A refresh follows each focused value change and each opening of a
 * followed menu, and an opening also redraws the icons in the current text colour.
 */
#include "design_system/scene_menu_items.hpp"

#include <QToolButton>

#include "design_system/symbols.hpp"

namespace design_system {

void apply_availability(QAction* action, bool available, const std::optional<QKeySequence>& shortcut,
                        ShortcutPolicy policy) {
  action->setEnabled(available);
  // An unavailable action gives up its shortcut, leaving the keys free for others, unless the
  // policy is Always.
  const bool keep = shortcut && (available || policy == ShortcutPolicy::Always);
  const QKeySequence wanted = keep ? *shortcut : QKeySequence();
  if (action->shortcut() != wanted) action->setShortcut(wanted);
}

SceneMenuToggle::SceneMenuToggle(const QString& title, const FocusedValueKey<Binding<bool>>& key, QObject* parent)
    : QObject(nullptr), action_(new QAction(menu_text(title), parent)), key_(&key) {
  // The toggle becomes a child of its own action, so whoever deletes the action also ends the
  // toggle and its connection.
  setParent(action_);
  action_->setCheckable(true);
  QObject::connect(action_, &QAction::triggered, this, [this](bool checked) {
    if (!ui_runtime::check_main_thread("a menu toggle")) return;
    if (binding_ && binding_->set) binding_->set(checked);
    // Qt has already flipped the check mark by now; reading the binding again shows the value it
    // really holds.
    refresh();
  });
  refresh();
}

void SceneMenuToggle::refresh() {
  binding_ = focused_value(*key_);
  const bool on = binding_ && binding_->get && binding_->get();
  action_->setEnabled(binding_.has_value());
  // setChecked does not emit triggered, so a refresh cannot write back to the binding.
  action_->setChecked(on);
}

SceneMenuItems::SceneMenuItems(QMenu* menu) : QObject(menu), menu_(menu) {
  follow(menu);
  observation_ = on_focused_values_change([this] { refresh(); });
}

void SceneMenuItems::follow(QMenu* submenu) {
  QObject::connect(submenu, &QMenu::aboutToShow, this, [this] { about_to_show(); });
}

void SceneMenuItems::set_symbol(QAction* action, const QString& name) {
  symbols_.emplace_back(action, name);
  action->setIcon(symbol_icon(name, menu_->palette().color(QPalette::WindowText)));
}

void SceneMenuItems::about_to_show() {
  // The menu's colours may have changed with the scheme since the icons were made.
  const QColor text = menu_->palette().color(QPalette::WindowText);
  for (auto& [action, name] : symbols_) action->setIcon(symbol_icon(name, text));
  refresh();
}

void apply_settings_label_style(QAction* action) {
  action->setIconVisibleInMenu(false);
}

void apply_settings_label_style(QToolButton* button) {
  button->setToolButtonStyle(Qt::ToolButtonTextOnly);
}

}  // namespace design_system
