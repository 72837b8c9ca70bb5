#pragma once
// "snippetRecords": one row per named command the user keeps for sessions.
// A snippet whose runsImmediately is false is typed but never submitted.

#include <optional>
#include <string>
#include <tuple>

#include "records/table.hpp"

namespace records {

template <class Key>
struct SnippetRecordFields {
  Key id{};
  std::string name;
  std::string command;
  bool runsImmediately = false;
  Date createdAt{};
  Date updatedAt{};

  static constexpr auto columns() {
    using F = SnippetRecordFields;
    return std::tuple{column("id", &F::id),           column("name", &F::name),
                      column("command", &F::command), column("runsImmediately", &F::runsImmediately),
                      column("createdAt", &F::createdAt), column("updatedAt", &F::updatedAt)};
  }
};

struct SnippetRecord : SnippetRecordFields<std::string> {
  static constexpr std::string_view tableName = "snippetRecords";
  static constexpr std::string_view primaryKey = "id";
  using Draft = RowDraft<SnippetRecord, SnippetRecordFields>;

  friend bool operator==(const SnippetRecord& a, const SnippetRecord& b) { return rowsEqual(a, b); }
};

}  // namespace records
