// The tables of terminal, appearance and input settings, themes and reset intents.
// Their row operations are compiled here, once, a few tables a unit so that builds spread them.

#include "records/terminal_configuration_record.hpp"
#include "records/terminal_theme_record.hpp"
#include "records/app_appearance_settings_record.hpp"
#include "records/input_control_settings_record.hpp"
#include "records/account_data_reset_intent_record.hpp"
#include "table_operations.hpp"

namespace records {

RECORDS_TABLE_OPERATIONS(TerminalConfigurationRecord);
RECORDS_TABLE_OPERATIONS(TerminalThemeRecord);
RECORDS_TABLE_OPERATIONS(AppAppearanceSettingsRecord);
RECORDS_TABLE_OPERATIONS(InputControlSettingsRecord);
RECORDS_TABLE_OPERATIONS(AccountDataResetIntentRecord);

}  // namespace records
