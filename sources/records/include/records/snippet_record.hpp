#pragma once
// "snippetRecords": one row per named command the user keeps for sessions.
// A snippet whose runsImmediately is false is typed but never submitted.

#include <optional>
#include <string>
#include <tuple>

#include "records/table.hpp"

namespace records {

struct SnippetRecord {
  std::string id;
  std::string name;
  std::string command;
  bool runsImmediately = false;
  Date createdAt{};
  Date updatedAt{};

  static constexpr std::string_view tableName = "snippetRecords";
  static constexpr std::string_view primaryKey = "id";
  template <class R>
  static constexpr auto columnsOf() {
    return std::tuple{column("id", &R::id),           column("name", &R::name),
                      column("command", &R::command), column("runsImmediately", &R::runsImmediately),
                      column("createdAt", &R::createdAt), column("updatedAt", &R::updatedAt)};
  }
  static constexpr auto columns() { return columnsOf<SnippetRecord>(); }

  struct Draft {
    std::optional<std::string> id;
    std::string name;
    std::string command;
    bool runsImmediately = false;
    Date createdAt{};
    Date updatedAt{};
    Draft() = default;
    explicit Draft(const SnippetRecord& r)
        : id(r.id),
          name(r.name),
          command(r.command),
          runsImmediately(r.runsImmediately),
          createdAt(r.createdAt),
          updatedAt(r.updatedAt) {}
    static constexpr std::string_view tableName = SnippetRecord::tableName;
    static constexpr auto columns() { return SnippetRecord::columnsOf<Draft>(); }
  };

  friend bool operator==(const SnippetRecord& a, const SnippetRecord& b) { return rowsEqual(a, b); }
};

}  // namespace records
