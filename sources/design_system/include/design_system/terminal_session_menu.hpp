#pragma once
// The focused terminal session in a menu:
//
//   Reset Terminal            Ctrl+Alt+R, kept while unavailable   reset_terminal
//   Allow Mouse Reporting     toggle of allows_mouse_reporting
//   Shell Integration         toggle of uses_shell_integration
//
// Reset Terminal reads the focused TerminalMenuActions (terminal_menu_actions)
// and follows the command rules of scene_menu_items.hpp, except that its
// shortcut stays while it is unavailable.
//
// Threads: main thread.

#include <QMenu>

#include "design_system/focused_entries.hpp"
#include "design_system/scene_menu_items.hpp"

namespace design_system {

class TerminalSessionMenuItems final : public SceneMenuItems {
 public:
  /// Adds the three entries to `menu`.
  explicit TerminalSessionMenuItems(QMenu* menu);

  void refresh() override;

  QAction* reset_terminal() const { return commands_.action(&TerminalMenuActions::reset_terminal); }
  bool reset_available() const { return commands_.available(&TerminalMenuActions::reset_terminal); }
  QAction* allow_mouse_reporting() const { return mouse_->action(); }
  QAction* shell_integration() const { return shell_->action(); }

 private:
  SceneMenuCommands<TerminalMenuActions> commands_;
  SceneMenuToggle* mouse_;
  SceneMenuToggle* shell_;
};

}  // namespace design_system
