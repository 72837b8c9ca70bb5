#pragma once
// One SQLite connection and its prepared statements. Used by one thread at a
// time (the database hands each connection to one task at a time); blocking.
//
// Every value reaches SQL as a bound parameter; the SQL texts are the store's
// own. Errors are DatabaseErrc (see errors.hpp).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "diagnostics/result.hpp"
#include "records/errors.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace records {

using Bytes = std::vector<std::uint8_t>;

/// A prepared statement. Columns are counted from 0, parameters from 1.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* s) noexcept : s_(s) {}
  ~Statement();
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  diagnostics::Result<void> bind_null(int index);
  diagnostics::Result<void> bind_int64(int index, std::int64_t v);
  /// Refuses NaN and infinities (SQLite would store NaN as NULL).
  diagnostics::Result<void> bind_double(int index, double v);
  /// Bound with its length; refuses text that is not valid UTF-8.
  diagnostics::Result<void> bind_text(int index, std::string_view v);
  diagnostics::Result<void> bind_blob(int index, std::span<const std::uint8_t> v);

  /// Runs to the next row: true when there is one, false when done.
  diagnostics::Result<bool> step();
  /// Runs a statement that returns no rows.
  diagnostics::Result<void> run();
  /// Ready to run again; bindings cleared.
  void reset() noexcept;

  /// SQLite's storage class of a column of the current row (SQLITE_INTEGER, ...).
  int column_type(int column) const noexcept;
  bool is_null(int column) const noexcept;
  std::int64_t column_int64(int column) const noexcept;
  double column_double(int column) const noexcept;
  /// The text, with invalid UTF-8 replaced.
  std::string column_text(int column) const;
  Bytes column_blob(int column) const;
  std::string_view sql() const noexcept;

  sqlite3_stmt* native() const noexcept { return s_; }

  /// Columns already reported for holding another storage class than expected.
  std::vector<bool>& reported_columns() noexcept { return reported_; }

 private:
  sqlite3_stmt* s_;
  std::vector<bool> reported_;
};

struct OpenOptions {
  bool read_only = false;
  /// How long a statement waits for another connection's lock before `busy`.
  std::chrono::milliseconds busy_timeout{5000};
};

class DatabaseConnection {
 public:
  /// Opens (never creates) the file at `path`.
  static diagnostics::Result<std::unique_ptr<DatabaseConnection>> open(const std::filesystem::path& path,
                                                                       OpenOptions options = {});
  ~DatabaseConnection();
  DatabaseConnection(const DatabaseConnection&) = delete;
  DatabaseConnection& operator=(const DatabaseConnection&) = delete;

  /// Runs SQL text of the store's own (one or more statements, no parameters).
  diagnostics::Result<void> execute(std::string_view sql);
  /// A prepared statement for `sql`, kept and reused; reset before it is handed out.
  diagnostics::Result<Statement*> prepare(const std::string& sql);
  /// The value of a pragma that returns one integer ("user_version", "data_version").
  diagnostics::Result<std::int64_t> pragma_int(std::string_view name);

  /// Runs `body` in one write transaction (BEGIN IMMEDIATE): committed when it
  /// succeeds, rolled back when it fails or throws.
  template <class T>
  diagnostics::Result<T> transaction(const std::function<diagnostics::Result<T>(DatabaseConnection&)>& body);

  /// The error of the last failed call, as a DatabaseErrc.
  diagnostics::Error last_error(int rc) const;
  sqlite3* native() const noexcept { return db_; }
  bool in_transaction() const noexcept;

 private:
  explicit DatabaseConnection(sqlite3* db) noexcept : db_(db) {}
  diagnostics::Result<void> begin();
  diagnostics::Result<void> commit();
  void rollback() noexcept;
  sqlite3* db_;
  std::unordered_map<std::string, std::unique_ptr<Statement>> statements_;
};

template <class T>
diagnostics::Result<T> DatabaseConnection::transaction(
    const std::function<diagnostics::Result<T>(DatabaseConnection&)>& body) {
  if (auto b = begin(); !b) return std::move(b).error();
  try {
    auto r = body(*this);
    if (!r) {
      rollback();
      return r;
    }
    if (auto c = commit(); !c) {
      rollback();
      return std::move(c).error();
    }
    return r;
  } catch (...) {
    rollback();
    throw;
  }
}

}  // namespace records
