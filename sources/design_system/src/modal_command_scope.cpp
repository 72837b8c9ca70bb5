/*
 * Publishes empty values for menu actions and toggles on a modal's content widget, and returns
 * that same widget so calls can be nested.
 */
#include "design_system/modal_command_scope.hpp"

#include "design_system/focused_entries.hpp"

namespace design_system {

namespace {

template <class T>
void hide(QWidget* content, const FocusedValueKey<T>& key) {
  publish_focused_value<T>(content, key, std::nullopt);
}

}  // namespace

// Covers the toggles as well, through the call at the end; modal_menu_toggle_scope() alone leaves
// the action keys untouched.
QWidget* modal_command_scope(QWidget* content) {
  hide(content, connection_menu_actions);
  hide(content, terminal_menu_actions);
  hide(content, terminal_pane_menu_actions);
  hide(content, remote_desktop_menu_actions);
  hide(content, sftp_menu_actions);
  return modal_menu_toggle_scope(content);
}

QWidget* modal_menu_toggle_scope(QWidget* content) {
  // The keys are held by pointer in one list, which compiles only while they all share the same
  // value type.
  for (const auto* key : {&allows_mouse_reporting, &curtains_remote_screen, &is_pane_zoomed,
                          &sends_system_shortcuts, &syncs_keyboard_language, &uses_shared_clipboard,
                          &uses_shell_integration}) {
    hide(content, *key);
  }
  return content;
}

}  // namespace design_system
