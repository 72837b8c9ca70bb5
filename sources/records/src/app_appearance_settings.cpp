/*
 * Reads and changes the one stored appearance row, which is found by a fixed id. Both entry points
 * fetch through stored_row and both return the row as settings() sees it, with stored values that
 * are not known choices replaced by fallbacks. A change is a read, an edit of the fetched row and
 * an upsert, so columns the mutation does not carry keep what was stored.
 */
#include "records/app_appearance_settings_record.hpp"
#include "records/app_appearance_store.hpp"

namespace records {

namespace tc = terminal_configuration;

tc::AppAppearanceSettings AppAppearanceSettingsRecord::settings() const {
  auto s = tc::AppAppearanceSettings::initial(id);
  // An unknown stored icon leaves the one from initial() in place; the row itself keeps its text.
  if (tc::appIconChoice(appIcon)) s.appIcon = appIcon;
  s.colorScheme = tc::appColorSchemePreference(colorScheme).value_or(tc::kDefaultAppColorScheme);
  return s;
}

void AppAppearanceMutation::apply(AppAppearanceSettingsRecord& row) const {
  if (const auto* scheme = std::get_if<0>(&value)) row.colorScheme = rawValue(*scheme);
  if (const auto* icon = std::get_if<1>(&value)) row.appIcon = rawValue(*icon);
}

namespace {

StoreResult<AppAppearanceSettingsRecord> stored_row(DatabaseConnection& c) {
  auto row = fetchOne<AppAppearanceSettingsRecord>(c, "WHERE \"id\" = ?1", kAppAppearanceSettingsID);
  if (!row) return StoreError(std::move(row).error());
  // A missing row is an error here, not a reason to create one.
  if (!*row)
    return StoreError(StorageDomainError(StorageDomainError::Case::InvalidAppAppearanceSettings,
                                         std::string(kAppAppearanceSettingsID)));
  return std::move(**row);
}

}  // namespace

StoreResult<tc::AppAppearanceSettings> load_app_appearance(DatabaseConnection& c) {
  auto row = stored_row(c);
  if (!row) return std::move(row).error();
  return row->settings();
}

StoreResult<tc::AppAppearanceSettings> apply_app_appearance_mutation(DatabaseConnection& c,
                                                                     const AppAppearanceMutation& mutation,
                                                                     Date now) {
  auto row = stored_row(c);
  if (!row) return std::move(row).error();
  mutation.apply(*row);
  row->updatedAt = now;
  if (auto ok = upsert(c, *row); !ok) return StoreError(std::move(ok).error());
  return row->settings();
}

}  // namespace records
