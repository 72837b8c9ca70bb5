#pragma once
// "inputControlSettingsRecords": the input bar's settings in stored form. The
// label style is its raw value; the arranged and the hidden items are JSON
// arrays of item raw values (hiddenItemRawValues last, after updatedAt, as the
// stored form fixes). Reading a row checks none of the texts: turning it into
// settings does (input_controls).

#include <optional>
#include <string>
#include <tuple>

#include "records/table.hpp"

namespace records {

struct InputControlSettingsRecord {
  std::string id;
  std::string labelStyle;
  std::string itemRawValues;
  Date updatedAt{};
  std::string hiddenItemRawValues;

  static constexpr std::string_view tableName = "inputControlSettingsRecords";
  static constexpr std::string_view primaryKey = "id";
  template <class R>
  static constexpr auto columnsOf() {
    return std::tuple{column("id", &R::id), column("labelStyle", &R::labelStyle),
                      column("itemRawValues", &R::itemRawValues), column("updatedAt", &R::updatedAt),
                      column("hiddenItemRawValues", &R::hiddenItemRawValues)};
  }
  static constexpr auto columns() { return columnsOf<InputControlSettingsRecord>(); }

  struct Draft {
    std::optional<std::string> id;
    std::string labelStyle;
    std::string itemRawValues;
    Date updatedAt{};
    std::string hiddenItemRawValues;
    Draft() = default;
    explicit Draft(const InputControlSettingsRecord& r)
        : id(r.id),
          labelStyle(r.labelStyle),
          itemRawValues(r.itemRawValues),
          updatedAt(r.updatedAt),
          hiddenItemRawValues(r.hiddenItemRawValues) {}
    static constexpr std::string_view tableName = InputControlSettingsRecord::tableName;
    static constexpr auto columns() { return InputControlSettingsRecord::columnsOf<Draft>(); }
  };

  friend bool operator==(const InputControlSettingsRecord& a, const InputControlSettingsRecord& b) {
    return rowsEqual(a, b);
  }
};

}  // namespace records
