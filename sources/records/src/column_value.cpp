/*
 * Turns one column of an SQLite result row into a typed value. NULL gives an empty optional, so
 * callers can tell it from zero or empty text. A value of another storage class is reported as an
 * issue but still read, while text that does not parse as a date or UUID is an error. Date and
 * Uuid build on the string reader and so share its NULL and class checks.
 */
#include "records/column_value.hpp"

#include <sqlite3.h>

#include <fmt/core.h>

#include "diagnostics/issue.hpp"

namespace records {

using diagnostics::Result;

namespace detail {

// Reports a mismatch at most once for each column of a statement, by way of flags kept on the
// Statement; a long scan over a badly typed column would otherwise report row after row. It
// returns nothing, so a mismatch cannot fail the read.
void check_storage_class(Statement& s, int column, int expected, std::string_view name) {
  int actual = s.column_type(column);
  if (actual == SQLITE_NULL || actual == expected) return;
  auto& reported = s.reported_columns();
  // The flags grow on demand: column 4 on an empty list makes five entries.
  if (reported.size() <= static_cast<std::size_t>(column)) reported.resize(static_cast<std::size_t>(column) + 1);
  if (reported[static_cast<std::size_t>(column)]) return;
  reported[static_cast<std::size_t>(column)] = true;
  // Indexed by SQLite's type codes, from 1 for INTEGER to 5 for NULL; a code outside that range
  // takes the empty entry 0.
  static constexpr const char* kClass[] = {"", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
  diagnostics::report_issue(fmt::format("Column \"{}\" holds {} where {} is expected", name,
                                        kClass[actual >= 1 && actual <= 5 ? actual : 0],
                                        kClass[expected >= 1 && expected <= 5 ? expected : 0]));
}

diagnostics::Error unwritable_date() {
  return diagnostics::Error(DatabaseErrc::InvalidValue).with_detail("a date outside the years 0001 to 9999");
}

}  // namespace detail

Result<std::optional<bool>> ColumnValue<bool>::read(Statement& s, int c, std::string_view name) {
  if (s.is_null(c)) return std::optional<bool>();
  detail::check_storage_class(s, c, SQLITE_INTEGER, name);
  // Any nonzero integer reads as true, so 2 counts as well as 1.
  return std::optional<bool>(s.column_int64(c) != 0);
}

Result<std::optional<std::int64_t>> ColumnValue<std::int64_t>::read(Statement& s, int c, std::string_view name) {
  if (s.is_null(c)) return std::optional<std::int64_t>();
  detail::check_storage_class(s, c, SQLITE_INTEGER, name);
  return std::optional<std::int64_t>(s.column_int64(c));
}

Result<std::optional<double>> ColumnValue<double>::read(Statement& s, int c, std::string_view name) {
  if (s.is_null(c)) return std::optional<double>();
  // Whole numbers written as REAL come back as INTEGER from an INTEGER-affine
  // expression; both are numbers.
  if (s.column_type(c) != SQLITE_INTEGER) detail::check_storage_class(s, c, SQLITE_FLOAT, name);
  return std::optional<double>(s.column_double(c));
}

Result<std::optional<std::string>> ColumnValue<std::string>::read(Statement& s, int c, std::string_view name) {
  if (s.is_null(c)) return std::optional<std::string>();
  detail::check_storage_class(s, c, SQLITE_TEXT, name);
  return std::optional<std::string>(s.column_text(c));
}

Result<std::optional<Date>> ColumnValue<Date>::read(Statement& s, int c, std::string_view name) {
  auto text = ColumnValue<std::string>::read(s, c, name);
  // A failed read leaves through the outer result, while NULL is a success with an empty optional.
  if (!text) return std::move(text).error();
  if (!*text) return std::optional<Date>();
  auto d = parse_date(**text);
  if (!d) return corrupted_column(name, "a text that is no date");
  return std::optional<Date>(*d);
}

Result<std::optional<Uuid>> ColumnValue<Uuid>::read(Statement& s, int c, std::string_view name) {
  auto text = ColumnValue<std::string>::read(s, c, name);
  if (!text) return std::move(text).error();
  if (!*text) return std::optional<Uuid>();
  auto u = parse_uuid(**text);
  if (!u) return corrupted_column(name, "a text that is no UUID");
  return std::optional<Uuid>(*u);
}

Result<std::optional<Bytes>> ColumnValue<Bytes>::read(Statement& s, int c, std::string_view name) {
  if (s.is_null(c)) return std::optional<Bytes>();
  detail::check_storage_class(s, c, SQLITE_BLOB, name);
  return std::optional<Bytes>(s.column_blob(c));
}

}  // namespace records
