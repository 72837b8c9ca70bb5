#pragma once
// Modal command scopes: while modal content (a sheet, a dialog) has focus, the
// menus must not reach the window behind it. Applied to that content, the
// scopes publish explicit absences, which the menus find before the window's
// own values (focused_values.hpp):
//
// - modal_command_scope: the five command sets (connection, terminal, terminal
//   pane, remote desktop, file transfer), then everything of the toggle scope;
// - modal_menu_toggle_scope: the seven toggle bindings (mouse reporting,
//   curtain, pane zoom, system shortcuts, keyboard language, shared clipboard,
//   shell integration).
//
// The remote-display entries pass through both. Once the content is gone its
// absences go with it and the window's values are seen again.
//
// Threads: main thread.

class QWidget;

namespace design_system {

/// Returns `content`, which now hides the window's commands and toggles.
QWidget* modal_command_scope(QWidget* content);
/// Returns `content`, which now hides the window's toggle bindings only.
QWidget* modal_menu_toggle_scope(QWidget* content);

}  // namespace design_system
