/*
 * Fills a menu with a terminal reset command and two toggles for session settings, all kept
 * current from the focused values.
 */
#include "design_system/terminal_session_menu.hpp"

namespace design_system {

TerminalSessionMenuItems::TerminalSessionMenuItems(QMenu* menu) : SceneMenuItems(menu) {
  // The Always policy is for keeping the shortcut assigned while the command is unavailable.
  set_symbol(commands_.add(menu, QStringLiteral("Reset Terminal"), &TerminalMenuActions::reset_terminal,
                           MenuShortcut{Qt::Key_R, MenuModifier::Command | MenuModifier::Option},
                           ShortcutPolicy::Always),
             QStringLiteral("arrow.counterclockwise"));
  mouse_ = new SceneMenuToggle(QStringLiteral("Allow Mouse Reporting"), allows_mouse_reporting, menu);
  menu->addAction(mouse_->action());
  shell_ = new SceneMenuToggle(QStringLiteral("Shell Integration"), uses_shell_integration, menu);
  menu->addAction(shell_->action());
  // Both toggles must exist by now, because refresh() uses them.
  refresh();
}

void TerminalSessionMenuItems::refresh() {
  commands_.refresh(focused_value(terminal_menu_actions));
  mouse_->refresh();
  shell_->refresh();
}

}  // namespace design_system
