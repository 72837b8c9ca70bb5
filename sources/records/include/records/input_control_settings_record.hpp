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

template <class Key>
struct InputControlSettingsRecordFields {
  Key id{};
  std::string labelStyle;
  std::string itemRawValues;
  Date updatedAt{};
  std::string hiddenItemRawValues;

  static constexpr auto columns() {
    using F = InputControlSettingsRecordFields;
    return std::tuple{column("id", &F::id), column("labelStyle", &F::labelStyle),
                      column("itemRawValues", &F::itemRawValues), column("updatedAt", &F::updatedAt),
                      column("hiddenItemRawValues", &F::hiddenItemRawValues)};
  }
};

struct InputControlSettingsRecord : InputControlSettingsRecordFields<std::string> {
  static constexpr std::string_view tableName = "inputControlSettingsRecords";
  static constexpr std::string_view primaryKey = "id";
  using Draft = RowDraft<InputControlSettingsRecord, InputControlSettingsRecordFields>;

  friend bool operator==(const InputControlSettingsRecord& a, const InputControlSettingsRecord& b) {
    return rowsEqual(a, b);
  }
};

}  // namespace records
