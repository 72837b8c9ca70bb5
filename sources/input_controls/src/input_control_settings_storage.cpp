/*
 * Reads and writes the input bar settings as one database row, with the two item lists held as
 * JSON arrays of names. Loading passes the row through settingsFromRecord(); an edit loads,
 * applies the mutation and upserts the row again. Names this code doesn't know are carried beside
 * the settings and written back, so saving an ordinary edit doesn't lose them.
 */
#include "input_controls/input_control_settings_storage.hpp"

#include <algorithm>
#include <unordered_set>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "strict_json/strict_json.hpp"

namespace input_controls {

namespace {

using Issue = records::InputControlSettingsValidationIssue;

}  // namespace

// Fails as a whole on text that doesn't parse, a value that isn't an array or an element that
// isn't a string; an unknown name isn't an error.
diagnostics::Result<StoredItemList, Issue> decodeItemRawValues(std::string_view json) {
  auto parsed = strict_json::parse(json);
  if (!parsed || !parsed->is_array()) return Issue::InvalidItems;
  StoredItemList out;
  std::unordered_set<std::string> seen;
  for (const auto& element : parsed->as_array()) {
    if (!element.is_string()) return Issue::InvalidItems;
    std::string raw(element.as_string());
    // A repeated name fails too, known or not. insert() copies raw, which is still needed further
    // down.
    if (!seen.insert(raw).second) return Issue::InvalidItems;
    if (auto item = InputBarItem::named(raw)) {
      out.items.push_back(*item);
    } else {
      out.unknown.push_back(std::move(raw));
    }
  }
  return out;
}

// Unknown names go last, so tab, foo, escape is written back as tab, escape, foo.
std::string encodeItemRawValues(const std::vector<InputBarItem>& items, const std::vector<std::string>& unknown) {
  boost::json::array array;
  for (const auto& item : items) array.emplace_back(item.rawValue());
  for (const auto& text : unknown) array.emplace_back(text);
  return boost::json::serialize(array);
}

diagnostics::Result<StoredInputControlSettings, records::StorageDomainError> settingsFromRecord(
    const records::InputControlSettingsRecord& row) {
  std::vector<Issue> issues;
  if (row.id.empty()) issues.push_back(Issue::InvalidID);
  auto arranged = decodeItemRawValues(row.itemRawValues);
  auto hidden = decodeItemRawValues(row.hiddenItemRawValues);
  // One issue stands for either list or both, so InvalidItems appears at most once.
  if (!arranged || !hidden) issues.push_back(Issue::InvalidItems);
  if (!issues.empty())
    return records::StorageDomainError::invalidInputControlSettings(row.id, std::move(issues));
  StoredInputControlSettings out;
  out.settings.arrangement = std::move(arranged->items);
  out.settings.hiddenItems = {hidden->items.begin(), hidden->items.end()};
  out.unknownItems = std::move(arranged->unknown);
  out.unknownHiddenItems = std::move(hidden->unknown);
  if (auto style = labelStyleNamed(row.labelStyle)) {
    out.settings.labelStyle = *style;
  } else {
    out.settings.labelStyle = InputControlLabelStyle::Symbols;
    // The unknown text is kept beside the fallback, so recordFromSettings() can write it back
    // unchanged.
    out.unknownLabelStyle = row.labelStyle;
  }
  return out;
}

records::InputControlSettingsRecord recordFromSettings(const StoredInputControlSettings& stored, std::string id,
                                                       records::Date updatedAt) {
  // Hidden items in the bar's order, so equal settings are stored alike.
  std::vector<InputBarItem> hidden;
  for (const auto& item : allItems())
    if (stored.settings.hiddenItems.contains(item)) hidden.push_back(item);
  records::InputControlSettingsRecord row;
  row.id = std::move(id);
  // A kept unknown style wins over the one in settings, which is then only the fallback.
  row.labelStyle = stored.unknownLabelStyle ? *stored.unknownLabelStyle
                                            : std::string(rawValue(stored.settings.labelStyle));
  row.itemRawValues = encodeItemRawValues(stored.settings.arrangement, stored.unknownItems);
  row.updatedAt = updatedAt;
  row.hiddenItemRawValues = encodeItemRawValues(hidden, stored.unknownHiddenItems);
  return row;
}

records::StoreResult<StoredInputControlSettings> loadInputControlSettings(records::DatabaseConnection& c) {
  auto row = records::fetchOne<records::InputControlSettingsRecord>(c, R"(WHERE "id" = ?1)", kInputControlSettingsID);
  if (!row) return records::StoreError(std::move(row).error());
  // A row that doesn't exist is not an error; it gives default-constructed settings.
  if (!*row) return StoredInputControlSettings{};
  auto settings = settingsFromRecord(**row);
  if (!settings) return records::StoreError(std::move(settings).error());
  return std::move(*settings);
}

records::StoreResult<StoredInputControlSettings> applyInputControlSettings(
    records::DatabaseConnection& c, const InputControlSettingsMutation& edit, records::Date now) {
  auto stored = loadInputControlSettings(c);
  if (!stored) return stored;
  // monostate is the reset; it also drops the unknown names and style, which applied() can't see.
  if (std::holds_alternative<std::monostate>(edit.value)) {
    *stored = StoredInputControlSettings{};
  } else {
    // Without this, the kept unknown style would be written instead of the one just chosen.
    if (std::holds_alternative<InputControlLabelStyle>(edit.value)) stored->unknownLabelStyle.reset();
    stored->settings = edit.applied(std::move(stored->settings));
  }
  auto row = recordFromSettings(*stored, std::string(kInputControlSettingsID), now);
  // The new settings are returned only once the row is written.
  if (auto r = records::upsert(c, row); !r) return records::StoreError(std::move(r).error());
  return stored;
}

}  // namespace input_controls
