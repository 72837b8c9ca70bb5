/*
 * Fills a menu with terminal pane commands, a submenu for moving between panes and a zoom toggle.
 * Each command is tied to a member of the focused actions object, and refresh() passes that object
 * on so the entries match what the focused pane offers. The constructor adds entries in the order
 * they appear and refreshes once at the end.
 */
#include "design_system/terminal_pane_menu.hpp"

#include "design_system/escaping.hpp"

namespace design_system {

namespace {

using Pane = TerminalPaneMenuActions;
using M = MenuModifier;

}  // namespace

TerminalPaneMenuItems::TerminalPaneMenuItems(QMenu* menu) : SceneMenuItems(menu) {
  set_symbol(commands_.add(menu, QStringLiteral("Split Right"), &Pane::split_right,
                           MenuShortcut{Qt::Key_D, M::Command}),
             QStringLiteral("rectangle.split.2x1"));
  set_symbol(commands_.add(menu, QStringLiteral("Split Down"), &Pane::split_down,
                           MenuShortcut{Qt::Key_D, M::Command | M::Shift}),
             QStringLiteral("rectangle.split.1x2"));
  set_symbol(commands_.add(menu, QStringLiteral("Close Pane"), &Pane::close_pane,
                           MenuShortcut{Qt::Key_W, M::Command}),
             QStringLiteral("xmark.rectangle"));

  select_pane_ = menu->addMenu(menu_text(QStringLiteral("Select Pane")));
  // A submenu is represented in its parent by menuAction(), so that is where its icon goes.
  set_symbol(select_pane_->menuAction(), QStringLiteral("rectangle.2.swap"));
  // The base constructor follows only the outer menu; without this, opening the submenu itself
  // would not trigger a refresh.
  follow(select_pane_);
  commands_.add(select_pane_, QStringLiteral("Next Pane"), &Pane::select_next_pane,
                MenuShortcut{Qt::Key_BracketRight, M::Command});
  commands_.add(select_pane_, QStringLiteral("Previous Pane"), &Pane::select_previous_pane,
                MenuShortcut{Qt::Key_BracketLeft, M::Command});
  select_pane_->addSeparator();
  commands_.add(select_pane_, QStringLiteral("Pane Above"), &Pane::select_pane_up,
                MenuShortcut{Qt::Key_Up, M::Command | M::Option});
  commands_.add(select_pane_, QStringLiteral("Pane Below"), &Pane::select_pane_down,
                MenuShortcut{Qt::Key_Down, M::Command | M::Option});
  commands_.add(select_pane_, QStringLiteral("Pane on Left"), &Pane::select_pane_left,
                MenuShortcut{Qt::Key_Left, M::Command | M::Option});
  commands_.add(select_pane_, QStringLiteral("Pane on Right"), &Pane::select_pane_right,
                MenuShortcut{Qt::Key_Right, M::Command | M::Option});

  zoom_ = new SceneMenuToggle(QStringLiteral("Zoom Pane"), is_pane_zoomed, menu);
  // The toggle is not part of commands_, and its own refresh leaves shortcuts alone, so this one
  // stays set even while the action is disabled.
  zoom_->action()->setShortcut(key_sequence({Qt::Key_Return, M::Command | M::Shift}));
  // Being the action's parent does not make the menu list it; it has to be added as well.
  menu->addAction(zoom_->action());

  set_symbol(commands_.add(menu, QStringLiteral("Make Panes Equal Size"), &Pane::equalize_panes,
                           MenuShortcut{Qt::Key_Equal, M::Command | M::Control}),
             QStringLiteral("equal.square"));
  // Must come last, since refresh() uses select_pane_ and zoom_.
  refresh();
}

void TerminalPaneMenuItems::refresh() {
  commands_.refresh(focused_value(terminal_pane_menu_actions));
  // The next-pane command stands for the whole submenu: without it the submenu cannot be opened.
  // commands_ has to be refreshed first for the answer to be current.
  select_pane_->menuAction()->setEnabled(commands_.available(&Pane::select_next_pane));
  zoom_->refresh();
}

}  // namespace design_system
