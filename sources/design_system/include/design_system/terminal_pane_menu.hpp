#pragma once
// The terminal's pane commands in a menu: the focused
// TerminalPaneMenuActions (menu_action_sets.hpp, published under
// terminal_pane_menu_actions) and the focused is_pane_zoomed binding.
//
//   Split Right             Ctrl+D                  split_right
//   Split Down              Ctrl+Shift+D            split_down
//   Close Pane              Ctrl+W                  close_pane
//   Select Pane ▸           (enabled by select_next_pane alone)
//     Next Pane             Ctrl+]                  select_next_pane
//     Previous Pane         Ctrl+[                  select_previous_pane
//     ──
//     Pane Above            Ctrl+Alt+Up             select_pane_up
//     Pane Below            Ctrl+Alt+Down           select_pane_down
//     Pane on Left          Ctrl+Alt+Left           select_pane_left
//     Pane on Right         Ctrl+Alt+Right          select_pane_right
//   Zoom Pane (toggle)      Ctrl+Shift+Return, kept while unavailable
//   Make Panes Equal Size   Ctrl+Meta+=             equalize_panes
//
// A command's shortcut is there only while it is available. On Linux desktops
// Ctrl+D is the terminal's end of input, Ctrl+W often closes windows and
// Ctrl+Alt+arrows switch workspaces: a window that publishes these commands
// takes those keys while they are available.
//
// Threads: main thread.

#include <QMenu>

#include "design_system/focused_entries.hpp"
#include "design_system/scene_menu_items.hpp"

namespace design_system {

class TerminalPaneMenuItems final : public SceneMenuItems {
 public:
  /// Adds the six entries to `menu`.
  explicit TerminalPaneMenuItems(QMenu* menu);

  void refresh() override;

  /// The item of `field` (in the menu or the submenu).
  QAction* command(SceneMenuCommand TerminalPaneMenuActions::* field) const { return commands_.action(field); }
  bool available(SceneMenuCommand TerminalPaneMenuActions::* field) const { return commands_.available(field); }
  QMenu* select_pane_menu() const { return select_pane_; }
  QAction* zoom_pane() const { return zoom_->action(); }

 private:
  SceneMenuCommands<TerminalPaneMenuActions> commands_;
  QMenu* select_pane_;
  SceneMenuToggle* zoom_;
};

}  // namespace design_system
