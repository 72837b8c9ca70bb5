#pragma once
// The focused-value entries of the design system (focused_values.hpp): what the
// product's windows publish for the menus.
//
// - four command sets, each published by SceneMenuActionsPublisher:
//   terminal_menu_actions, connection_menu_actions, remote_desktop_menu_actions,
//   sftp_menu_actions; and the terminal's pane commands, terminal_pane_menu_actions;
// - seven bindings of menu toggles: allows_mouse_reporting, curtains_remote_screen,
//   is_pane_zoomed, sends_system_shortcuts, syncs_keyboard_language,
//   uses_shared_clipboard, uses_shell_integration;
// - the displays of a remote desktop: remote_display_selection (a binding to
//   the index of the chosen display) and remote_display_names.
//
// Threads: main thread (as every focused value).

#include <QString>

#include <vector>

#include "design_system/focused_values.hpp"
#include "design_system/menu_action_sets.hpp"
#include "design_system/scene_menu_actions.hpp"

namespace design_system {

struct TerminalMenuActionsKey : FocusedValueKey<SceneMenuActions<TerminalMenuActions>> {
  constexpr TerminalMenuActionsKey() : FocusedValueKey("terminalMenuActions") {}
};
struct ConnectionMenuActionsKey : FocusedValueKey<SceneMenuActions<ConnectionMenuActions>> {
  constexpr ConnectionMenuActionsKey() : FocusedValueKey("connectionMenuActions") {}
};
struct RemoteDesktopMenuActionsKey : FocusedValueKey<SceneMenuActions<RemoteDesktopMenuActions>> {
  constexpr RemoteDesktopMenuActionsKey() : FocusedValueKey("remoteDesktopMenuActions") {}
};
struct SFTPMenuActionsKey : FocusedValueKey<SceneMenuActions<SFTPMenuActions>> {
  constexpr SFTPMenuActionsKey() : FocusedValueKey("sftpMenuActions") {}
};
struct TerminalPaneMenuActionsKey : FocusedValueKey<SceneMenuActions<TerminalPaneMenuActions>> {
  constexpr TerminalPaneMenuActionsKey() : FocusedValueKey("terminalPaneMenuActions") {}
};
struct RemoteDisplaySelectionKey : FocusedValueKey<Binding<int>> {
  constexpr RemoteDisplaySelectionKey() : FocusedValueKey("remoteDisplaySelection") {}
};
struct RemoteDisplayNamesKey : FocusedValueKey<std::vector<QString>> {
  constexpr RemoteDisplayNamesKey() : FocusedValueKey("remoteDisplayNames") {}
};

inline constexpr TerminalMenuActionsKey terminal_menu_actions;
inline constexpr ConnectionMenuActionsKey connection_menu_actions;
inline constexpr RemoteDesktopMenuActionsKey remote_desktop_menu_actions;
inline constexpr SFTPMenuActionsKey sftp_menu_actions;
inline constexpr TerminalPaneMenuActionsKey terminal_pane_menu_actions;

inline constexpr FocusedValueKey<Binding<bool>> allows_mouse_reporting{"allowsMouseReporting"};
inline constexpr FocusedValueKey<Binding<bool>> curtains_remote_screen{"curtainsRemoteScreen"};
inline constexpr FocusedValueKey<Binding<bool>> is_pane_zoomed{"isPaneZoomed"};
inline constexpr FocusedValueKey<Binding<bool>> sends_system_shortcuts{"sendsSystemShortcuts"};
inline constexpr FocusedValueKey<Binding<bool>> syncs_keyboard_language{"syncsKeyboardLanguage"};
inline constexpr FocusedValueKey<Binding<bool>> uses_shared_clipboard{"usesSharedClipboard"};
inline constexpr FocusedValueKey<Binding<bool>> uses_shell_integration{"usesShellIntegration"};

inline constexpr RemoteDisplaySelectionKey remote_display_selection;
inline constexpr RemoteDisplayNamesKey remote_display_names;

}  // namespace design_system
