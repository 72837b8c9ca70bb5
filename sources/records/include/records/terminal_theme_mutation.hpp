#pragma once
// TerminalThemeMutation: saving a theme row, selecting a theme for a colour
// scheme, or repairing a stored reference (terminal_settings_store.hpp applies
// them).

#include <optional>
#include <variant>

#include "records/terminal_theme_record.hpp"
#include "terminal_configuration/app_appearance.hpp"
#include "terminal_configuration/theme_reference.hpp"

namespace records {

struct TerminalThemeMutation {
  /// Put `reference` into `slot` in place of the stored reference.
  struct RepairReference {
    terminal_configuration::TerminalThemeReference reference;
    terminal_configuration::TerminalThemeReferenceSlot slot =
        terminal_configuration::TerminalThemeReferenceSlot::Single;
    Date updatedAt{};
    friend bool operator==(const RepairReference&, const RepairReference&) = default;
  };
  /// Store `theme`; with a colour scheme, also select it for that scheme.
  struct Save {
    TerminalThemeRecord theme;
    std::optional<terminal_configuration::AppColorSchemePreference> selectionColorScheme;
    Date updatedAt{};
    friend bool operator==(const Save&, const Save&) = default;
  };
  /// Make `reference` the theme of `colorScheme`.
  struct SelectReference {
    terminal_configuration::TerminalThemeReference reference;
    terminal_configuration::AppColorSchemePreference colorScheme =
        terminal_configuration::AppColorSchemePreference::System;
    Date updatedAt{};
    friend bool operator==(const SelectReference&, const SelectReference&) = default;
  };

  using Value = std::variant<RepairReference, Save, SelectReference>;
  Value value;

  static TerminalThemeMutation repairReference(terminal_configuration::TerminalThemeReference reference,
                                               terminal_configuration::TerminalThemeReferenceSlot slot,
                                               Date updatedAt) {
    return {RepairReference{std::move(reference), slot, updatedAt}};
  }
  static TerminalThemeMutation save(
      TerminalThemeRecord theme,
      std::optional<terminal_configuration::AppColorSchemePreference> selectionColorScheme, Date updatedAt) {
    return {Save{std::move(theme), selectionColorScheme, updatedAt}};
  }
  static TerminalThemeMutation selectReference(terminal_configuration::TerminalThemeReference reference,
                                               terminal_configuration::AppColorSchemePreference colorScheme,
                                               Date updatedAt) {
    return {SelectReference{std::move(reference), colorScheme, updatedAt}};
  }

  friend bool operator==(const TerminalThemeMutation&, const TerminalThemeMutation&) = default;
};

}  // namespace records
