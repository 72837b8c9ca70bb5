#pragma once
// The command sets the product's windows publish to the menus (see
// scene_menu_actions.hpp): the terminal, connection, remote-desktop and
// file-transfer sets, and the terminal's pane commands (terminal_pane_menu.hpp
// shows those). Every field is an optional command; a window fills
// those available now. Fields are declared, and listed by action_key_paths(),
// in one fixed order per set, the order of the availability flags; a name two
// sets share can sit at different places (actual_size is 0 in the terminal set
// and 2 in the remote-desktop set). Copying a set copies its closures.
//
// Plain values; the menus use them on the main thread.

#include <vector>

#include "design_system/scene_menu_actions.hpp"

namespace design_system {

/// The commands of a terminal window (20).
struct TerminalMenuActions {
  SceneMenuCommand actual_size;
  SceneMenuCommand clear_to_start;
  SceneMenuCommand copy_selection;
  SceneMenuCommand customize_input_bar;
  SceneMenuCommand disconnect;
  SceneMenuCommand find;
  SceneMenuCommand find_next;
  SceneMenuCommand find_previous;
  SceneMenuCommand jump_to_selection;
  SceneMenuCommand paste;
  SceneMenuCommand next_prompt;
  SceneMenuCommand previous_prompt;
  SceneMenuCommand scroll_to_bottom;
  SceneMenuCommand scroll_to_top;
  SceneMenuCommand toggle_software_keyboard;
  SceneMenuCommand zoom_in;
  SceneMenuCommand zoom_out;
  SceneMenuCommand reset_terminal;
  SceneMenuCommand export_output;
  SceneMenuCommand session_settings;

  static std::vector<SceneMenuCommand TerminalMenuActions::*> action_key_paths() {
    return {&TerminalMenuActions::actual_size,
            &TerminalMenuActions::clear_to_start,
            &TerminalMenuActions::copy_selection,
            &TerminalMenuActions::customize_input_bar,
            &TerminalMenuActions::disconnect,
            &TerminalMenuActions::find,
            &TerminalMenuActions::find_next,
            &TerminalMenuActions::find_previous,
            &TerminalMenuActions::jump_to_selection,
            &TerminalMenuActions::paste,
            &TerminalMenuActions::next_prompt,
            &TerminalMenuActions::previous_prompt,
            &TerminalMenuActions::scroll_to_bottom,
            &TerminalMenuActions::scroll_to_top,
            &TerminalMenuActions::toggle_software_keyboard,
            &TerminalMenuActions::zoom_in,
            &TerminalMenuActions::zoom_out,
            &TerminalMenuActions::reset_terminal,
            &TerminalMenuActions::export_output,
            &TerminalMenuActions::session_settings};
  }
};

/// The commands of the commands that create, edit and end connections (6).
struct ConnectionMenuActions {
  SceneMenuCommand new_ssh_connection;
  SceneMenuCommand new_sftp_connection;
  SceneMenuCommand new_screen_sharing_connection;
  SceneMenuCommand new_remote_desktop_connection;
  SceneMenuCommand disconnect;
  SceneMenuCommand edit_connection;

  static std::vector<SceneMenuCommand ConnectionMenuActions::*> action_key_paths() {
    return {&ConnectionMenuActions::new_ssh_connection,
            &ConnectionMenuActions::new_sftp_connection,
            &ConnectionMenuActions::new_screen_sharing_connection,
            &ConnectionMenuActions::new_remote_desktop_connection,
            &ConnectionMenuActions::disconnect,
            &ConnectionMenuActions::edit_connection};
  }
};

/// The commands of a remote-desktop window (19).
struct RemoteDesktopMenuActions {
  SceneMenuCommand zoom_in;
  SceneMenuCommand zoom_out;
  SceneMenuCommand actual_size;
  SceneMenuCommand configure_displays;
  SceneMenuCommand reset_displays;
  SceneMenuCommand zoom_to_fit;
  SceneMenuCommand retry;
  SceneMenuCommand get_clipboard;
  SceneMenuCommand send_clipboard;
  SceneMenuCommand send_files;
  SceneMenuCommand save_from_mac;
  SceneMenuCommand show_file_transfers;
  SceneMenuCommand send_control_alt_delete;
  SceneMenuCommand send_escape;
  SceneMenuCommand send_tab;
  SceneMenuCommand send_windows;
  SceneMenuCommand session_settings;
  SceneMenuCommand toggle_software_keyboard;
  SceneMenuCommand customize_input_bar;

  static std::vector<SceneMenuCommand RemoteDesktopMenuActions::*> action_key_paths() {
    return {&RemoteDesktopMenuActions::zoom_in,
            &RemoteDesktopMenuActions::zoom_out,
            &RemoteDesktopMenuActions::actual_size,
            &RemoteDesktopMenuActions::configure_displays,
            &RemoteDesktopMenuActions::reset_displays,
            &RemoteDesktopMenuActions::zoom_to_fit,
            &RemoteDesktopMenuActions::retry,
            &RemoteDesktopMenuActions::get_clipboard,
            &RemoteDesktopMenuActions::send_clipboard,
            &RemoteDesktopMenuActions::send_files,
            &RemoteDesktopMenuActions::save_from_mac,
            &RemoteDesktopMenuActions::show_file_transfers,
            &RemoteDesktopMenuActions::send_control_alt_delete,
            &RemoteDesktopMenuActions::send_escape,
            &RemoteDesktopMenuActions::send_tab,
            &RemoteDesktopMenuActions::send_windows,
            &RemoteDesktopMenuActions::session_settings,
            &RemoteDesktopMenuActions::toggle_software_keyboard,
            &RemoteDesktopMenuActions::customize_input_bar};
  }
};

/// The commands of a file-transfer browser (15).
struct SFTPMenuActions {
  SceneMenuCommand back;
  SceneMenuCommand cancel_transfer;
  SceneMenuCommand create_folder;
  SceneMenuCommand download_selected_entry;
  SceneMenuCommand enclosing_folder;
  SceneMenuCommand forward;
  SceneMenuCommand open_selected_entry;
  SceneMenuCommand refresh;
  SceneMenuCommand remove_selected_entry;
  SceneMenuCommand rename_selected_entry;
  SceneMenuCommand save_selected_entry_as;
  SceneMenuCommand show_as_columns;
  SceneMenuCommand show_as_icons;
  SceneMenuCommand show_as_list;
  SceneMenuCommand upload;

  static std::vector<SceneMenuCommand SFTPMenuActions::*> action_key_paths() {
    return {&SFTPMenuActions::back,
            &SFTPMenuActions::cancel_transfer,
            &SFTPMenuActions::create_folder,
            &SFTPMenuActions::download_selected_entry,
            &SFTPMenuActions::enclosing_folder,
            &SFTPMenuActions::forward,
            &SFTPMenuActions::open_selected_entry,
            &SFTPMenuActions::refresh,
            &SFTPMenuActions::remove_selected_entry,
            &SFTPMenuActions::rename_selected_entry,
            &SFTPMenuActions::save_selected_entry_as,
            &SFTPMenuActions::show_as_columns,
            &SFTPMenuActions::show_as_icons,
            &SFTPMenuActions::show_as_list,
            &SFTPMenuActions::upload};
  }
};

/// The pane commands of a terminal window with split panes (10).
struct TerminalPaneMenuActions {
  SceneMenuCommand split_right;
  SceneMenuCommand split_down;
  SceneMenuCommand close_pane;
  SceneMenuCommand select_next_pane;
  SceneMenuCommand select_previous_pane;
  SceneMenuCommand select_pane_left;
  SceneMenuCommand select_pane_right;
  SceneMenuCommand select_pane_up;
  SceneMenuCommand select_pane_down;
  SceneMenuCommand equalize_panes;

  static std::vector<SceneMenuCommand TerminalPaneMenuActions::*> action_key_paths() {
    return {&TerminalPaneMenuActions::split_right,          &TerminalPaneMenuActions::split_down,
            &TerminalPaneMenuActions::close_pane,           &TerminalPaneMenuActions::select_next_pane,
            &TerminalPaneMenuActions::select_previous_pane, &TerminalPaneMenuActions::select_pane_left,
            &TerminalPaneMenuActions::select_pane_right,    &TerminalPaneMenuActions::select_pane_up,
            &TerminalPaneMenuActions::select_pane_down,     &TerminalPaneMenuActions::equalize_panes};
  }
};

}  // namespace design_system
