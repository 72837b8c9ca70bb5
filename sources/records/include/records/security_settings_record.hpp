/*
 * Pairs one stored row of five switches with a small value that describes a change to just one of
 * them. The row half lists its columns once, as name and member pairs, and fixes the key type to a
 * string in the concrete record. The edit half holds a single Boolean whose position in a variant
 * says which switch it is for, so a factory picks the position, and column() and apply() turn the
 * edit back into a column name or a changed row.
 */
#pragma once
// "securitySettingsRecords": the user's security switches, and an edit of one.

#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "records/table.hpp"
#include "sync_runtime_models/case_path.hpp"

namespace records {

template <class Key>
struct SecuritySettingsRecordFields {
  // Key is a parameter so that the field list can be handed to RowDraft as a template, apart from
  // the string-keyed record.
  Key id{};
  bool clipboardReadAllowed = false;
  bool clipboardWriteAllowed = false;
  bool pasteProtectionEnabled = false;
  bool requiresBiometricUnlock = false;
  bool showsConnectionPreviews = false;
  Date updatedAt{};

  static constexpr auto columns() {
    using F = SecuritySettingsRecordFields;
    // Each name is tied to its member by hand, so a new field needs its own entry here.
    return std::tuple{column("id", &F::id),
                      column("clipboardReadAllowed", &F::clipboardReadAllowed),
                      column("clipboardWriteAllowed", &F::clipboardWriteAllowed),
                      column("pasteProtectionEnabled", &F::pasteProtectionEnabled),
                      column("requiresBiometricUnlock", &F::requiresBiometricUnlock),
                      column("showsConnectionPreviews", &F::showsConnectionPreviews),
                      column("updatedAt", &F::updatedAt)};
  }
};

struct SecuritySettingsRecord : SecuritySettingsRecordFields<std::string> {
  static constexpr std::string_view tableName = "securitySettingsRecords";
  static constexpr std::string_view primaryKey = "id";
  using Draft = RowDraft<SecuritySettingsRecord, SecuritySettingsRecordFields>;

  friend bool operator==(const SecuritySettingsRecord& a, const SecuritySettingsRecord& b) { return rowsEqual(a, b); }
};

/// An edit of one switch: the case names the column, the Boolean its new value.
struct SecuritySettingsMutation {
  using Value = std::variant<bool, bool, bool, bool, bool>;
  // All five alternatives are bool, so index() alone tells the switches apart; the order must
  // match the factories below and allCasePaths().
  Value value;
  explicit SecuritySettingsMutation(Value v) : value(std::move(v)) {}

  // The explicit index is required: with five bool alternatives, a plain Value(b) does not
  // compile.
  static SecuritySettingsMutation clipboardReadAllowed(bool b) { return SecuritySettingsMutation(Value(std::in_place_index<0>, b)); }
  static SecuritySettingsMutation clipboardWriteAllowed(bool b) { return SecuritySettingsMutation(Value(std::in_place_index<1>, b)); }
  static SecuritySettingsMutation pasteProtectionEnabled(bool b) { return SecuritySettingsMutation(Value(std::in_place_index<2>, b)); }
  static SecuritySettingsMutation requiresBiometricUnlock(bool b) { return SecuritySettingsMutation(Value(std::in_place_index<3>, b)); }
  static SecuritySettingsMutation showsConnectionPreviews(bool b) { return SecuritySettingsMutation(Value(std::in_place_index<4>, b)); }

  /// The case paths, in column order.
  static const std::vector<sync_runtime_models::AnyCasePath<SecuritySettingsMutation>>& allCasePaths();
  /// The column the edit changes.
  std::string_view column() const noexcept;
  /// The row with the edit applied (the named column set; the date is the caller's).
  void apply(SecuritySettingsRecord& row) const noexcept;

  // Variants compare index first, so clipboardReadAllowed(true) at index 0 differs from
  // clipboardWriteAllowed(true) at index 1.
  friend bool operator==(const SecuritySettingsMutation& a, const SecuritySettingsMutation& b) { return a.value == b.value; }
};

}  // namespace records
