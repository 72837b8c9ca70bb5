#pragma once
// The application's appearance settings in the store: loading them and
// applying an edit. The row (kAppAppearanceSettingsID) is written with the
// defaults when the schema is made; without it both operations refuse with
// invalidAppAppearanceSettings.
//
// A stored text that names no icon or scheme reads as the default and stays in
// the row until that setting is edited (an edit of the other setting keeps it).
//
// Each function runs inside the caller's transaction (store_result.hpp).

#include "records/app_appearance_settings_record.hpp"
#include "records/store_result.hpp"

namespace records {

/// The settings as stored.
StoreResult<terminal_configuration::AppAppearanceSettings> load_app_appearance(DatabaseConnection& c);

/// Applies `mutation`, stamping the row with `now`; the settings after it.
StoreResult<terminal_configuration::AppAppearanceSettings> apply_app_appearance_mutation(
    DatabaseConnection& c, const AppAppearanceMutation& mutation, Date now);

}  // namespace records
