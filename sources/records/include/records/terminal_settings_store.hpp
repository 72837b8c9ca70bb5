#pragma once
// The terminal settings and the user's themes in the store: loading the
// settings, applying their edits, and applying theme edits.
//
// Loading (the load step):
//   - No settings row: missingConfiguration.
//   - An enumeration text that names no case reads as the setting's default;
//     the row keeps the text until that setting is edited. (Loading never
//     refuses a cursor shape: that would lock every setting.)
//   - The three references are judged in slot order single, light, dark: a
//     text that does not parse is malformed, a catalog identifier the catalog
//     lacks missingCatalog, a user identifier without a theme row missingUser.
//     Every unusable slot holds the slot's default catalog theme in the value;
//     the first one found is the needsRepair issue; the row keeps its texts.
//
// Editing the settings: the edit is applied to the loaded value, the value is
// validated (invalidConfiguration with its issues, each once, in declaration
// order, the row unchanged), then only the edited columns and updatedAt are
// written. No number that is not finite is ever bound.
//
// Theme edits:
//   - save: the row is validated (invalidTheme with its issues), then inserted
//     or replaced by id keeping the stored createdAt, updatedAt set to the
//     edit's. With a colour scheme it is then selected as below.
//   - selectReference: scheme system sets the single slot and mode single;
//     light and dark set their slot and mode systemPair.
//   - repairReference: sets the slot only.
//   A reference must print to text that reads back as itself
//   (unresolvedThemeReference, malformed), a user reference must name a theme
//   row (missingTheme) and a catalog one a catalog theme
//   (unresolvedThemeReference, missingCatalog). Selecting and repairing stamp
//   the settings row's updatedAt with the edit's; without a settings row they
//   refuse with missingConfiguration. A refused edit writes nothing.
//
// Each function runs inside the caller's transaction (store_result.hpp).

#include <functional>
#include <string_view>

#include "records/store_result.hpp"
#include "records/terminal_configuration_mutation.hpp"
#include "records/terminal_configuration_record.hpp"
#include "records/terminal_theme_mutation.hpp"
#include "terminal_configuration/terminal_configuration.hpp"

namespace records {

/// The load step over one row; `user_theme_exists` says whether a theme row has that id.
terminal_configuration::TerminalConfigurationLoadResult load_terminal_configuration(
    const TerminalConfigurationRecord& row,
    const std::function<bool(std::string_view id)>& user_theme_exists);

/// Loads the stored settings.
StoreResult<terminal_configuration::TerminalConfigurationLoadResult> load_terminal_configuration(
    DatabaseConnection& c);

/// Applies `mutation`, stamping the row with `now`; the settings after it.
StoreResult<terminal_configuration::TerminalConfiguration> apply_terminal_configuration_mutation(
    DatabaseConnection& c, const TerminalConfigurationMutation& mutation, Date now);

/// Applies a theme edit.
StoreResult<std::monostate> apply_terminal_theme_mutation(DatabaseConnection& c,
                                                          const TerminalThemeMutation& mutation);

}  // namespace records
