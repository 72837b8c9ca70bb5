/*
 * Generates the SQL text for the record tables from their column descriptions and reads SQLite's
 * change counters. Table and column names pass through quoted, while values are left as numbered
 * parameters to be bound later. The upsert extends the plain insert, so both number their
 * parameters alike.
 */
#include "records/table.hpp"

#include <sqlite3.h>

#include "table_operations.hpp"

namespace records {

// Makes an SQL identifier by doubling inner quotes, so a"b becomes "a""b". It is meant for names,
// not for string values.
std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

std::string ColumnDescriptor::fragment() const { return concat({quoted(table), ".", quoted(name)}); }

// Scans the columns in order and returns null for an unknown name.
const ColumnDescriptor* TableColumns::operator[](std::string_view name) const noexcept {
  for (const auto& c : allColumns)
    if (c.name == name) return &c;
  return nullptr;
}

std::string selectSql(const TableOperations& t, std::string_view clause) {
  std::string sql = concat({"SELECT ", t.columns.queryFragment, " FROM ", quoted(t.tableName)});
  if (!clause.empty()) sql.append(" ").append(clause);
  return sql;
}

std::string insertSql(const TableColumns& t, std::string_view table, std::string_view verb) {
  std::string names;
  std::string params;
  for (std::size_t i = 0; i < t.count(); ++i) {
    if (i > 0) {
      names += ", ";
      params += ", ";
    }
    names += quoted(t.allColumns[i].name);
    // SQLite numbers parameters from 1, so column 0 binds to ?1. Columns id and name give the list
    // (?1, ?2).
    params.append("?").append(std::to_string(i + 1));
  }
  return concat({verb, " INTO ", quoted(table), " (", names, ") VALUES (", params, ")"});
}

namespace detail {
std::string upsert_sql(const TableColumns& t, std::string_view table, std::string_view primaryKey) {
  std::string text =
      concat({insertSql(t, table, "INSERT"), " ON CONFLICT(", quoted(primaryKey), ") DO UPDATE SET "});
  bool first = true;
  for (const auto& col : t.allColumns) {
    // The key is what matched the existing row, so it is not assigned. The table needs at least
    // one other column, since DO UPDATE SET must assign something.
    if (col.name == primaryKey) continue;
    text.append(first ? "" : ", ").append(quoted(col.name)).append(" = excluded.").append(quoted(col.name));
    first = false;
  }
  return text;
}
}  // namespace detail

// Counts rows of the latest completed INSERT, UPDATE or DELETE on this connection, so read it
// before running another one.
std::int64_t changes(DatabaseConnection& c) noexcept {
  return sqlite3_changes64(c.native());
}

std::int64_t last_insert_rowid(DatabaseConnection& c) noexcept {
  return sqlite3_last_insert_rowid(c.native());
}

}  // namespace records
