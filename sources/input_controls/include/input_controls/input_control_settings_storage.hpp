#pragma once
// The input bar's settings in their stored form ("inputControlSettingsRecords")
// and the store operations that read and edit them.
//
// itemRawValues and hiddenItemRawValues are JSON arrays of item raw values.
// Reading a row:
//   a text that is not an array of strings, or names one item twice  invalidItems
//   an empty id                                                      invalidID
//   an item or a label style this version does not know is skipped (the style
//   reads as symbols) and kept: writing the settings back stores it again, so
//   a newer version's items survive an older one's edit.
// The issues come as StorageDomainError::invalidInputControlSettings.
//
// The settings live in one row, kInputControlSettingsID; without it they are
// the defaults.
//
// Threads: values and functions over a DatabaseConnection; run them in the store's
// transactions (records/store_result.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/result.hpp"
#include "input_controls/input_control_settings.hpp"
#include "records/input_control_settings_record.hpp"
#include "records/storage_domain_error.hpp"
#include "records/store_result.hpp"

namespace input_controls {

inline constexpr std::string_view kInputControlSettingsID = "inputControlSettings";

/// Settings with the stored texts this version does not know.
struct StoredInputControlSettings {
  InputControlSettings settings = InputControlSettings::defaults();
  std::vector<std::string> unknownItems;
  std::vector<std::string> unknownHiddenItems;
  std::optional<std::string> unknownLabelStyle;
  friend bool operator==(const StoredInputControlSettings&, const StoredInputControlSettings&) = default;
};

/// The raw values of a stored JSON array, in order: known items and unknown texts.
struct StoredItemList {
  std::vector<InputBarItem> items;
  std::vector<std::string> unknown;
};
diagnostics::Result<StoredItemList, records::InputControlSettingsValidationIssue> decodeItemRawValues(
    std::string_view json);
/// The JSON array of the items' raw values followed by the kept unknown texts.
std::string encodeItemRawValues(const std::vector<InputBarItem>& items, const std::vector<std::string>& unknown);

diagnostics::Result<StoredInputControlSettings, records::StorageDomainError> settingsFromRecord(
    const records::InputControlSettingsRecord& row);
records::InputControlSettingsRecord recordFromSettings(const StoredInputControlSettings& stored, std::string id,
                                                       records::Date updatedAt);

/// The stored settings, or the defaults when there are none.
records::StoreResult<StoredInputControlSettings> loadInputControlSettings(records::DatabaseConnection& c);
/// Applies `edit` to the stored settings and writes them; the result.
records::StoreResult<StoredInputControlSettings> applyInputControlSettings(
    records::DatabaseConnection& c, const InputControlSettingsMutation& edit, records::Date now);

}  // namespace input_controls
