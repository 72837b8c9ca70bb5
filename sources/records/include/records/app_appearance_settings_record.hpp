#pragma once
// "appAppearanceSettingsRecords": the application's icon and colour scheme,
// one row (kAppAppearanceSettingsID), and an edit of either.
//
// Both setting columns are plain text: a row may hold a text that names no
// case (written by a newer version of the product). Such a text reads as the
// setting's default and stays in the row until that setting is edited.

#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "records/table.hpp"
#include "terminal_configuration/app_appearance.hpp"

namespace records {

/// The `id` of the one appearance settings row.
inline constexpr std::string_view kAppAppearanceSettingsID = "appAppearanceSettings";

template <class Key>
struct AppAppearanceSettingsRecordFields {
  Key id{};
  std::string appIcon;      ///< raw value of an AppIconChoice
  std::string colorScheme;  ///< raw value of an AppColorSchemePreference
  Date updatedAt{};

  static constexpr auto columns() {
    using F = AppAppearanceSettingsRecordFields;
    return std::tuple{column("id", &F::id), column("appIcon", &F::appIcon),
                      column("colorScheme", &F::colorScheme), column("updatedAt", &F::updatedAt)};
  }
};

struct AppAppearanceSettingsRecord : AppAppearanceSettingsRecordFields<std::string> {
  static constexpr std::string_view tableName = "appAppearanceSettingsRecords";
  static constexpr std::string_view primaryKey = "id";
  using Draft = RowDraft<AppAppearanceSettingsRecord, AppAppearanceSettingsRecordFields>;

  /// The settings the row holds (a text naming no case reads as the default).
  terminal_configuration::AppAppearanceSettings settings() const;

  friend bool operator==(const AppAppearanceSettingsRecord& a, const AppAppearanceSettingsRecord& b) {
    return rowsEqual(a, b);
  }
};

/// One edit of the app appearance: the case names the setting, the payload its value.
struct AppAppearanceMutation {
  using Value =
      std::variant<terminal_configuration::AppColorSchemePreference, terminal_configuration::AppIconChoice>;
  Value value;
  explicit AppAppearanceMutation(Value v) : value(v) {}

  static AppAppearanceMutation colorScheme(terminal_configuration::AppColorSchemePreference v) {
    return AppAppearanceMutation(Value(std::in_place_index<0>, v));
  }
  static AppAppearanceMutation appIcon(terminal_configuration::AppIconChoice v) {
    return AppAppearanceMutation(Value(std::in_place_index<1>, v));
  }

  /// The row with the edit applied: its column set to the raw value (the date is the caller's).
  void apply(AppAppearanceSettingsRecord& row) const;

  friend bool operator==(const AppAppearanceMutation& a, const AppAppearanceMutation& b) {
    return a.value == b.value;
  }
};

}  // namespace records
