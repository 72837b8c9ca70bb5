/*
 * Wraps SQLite connections and prepared statements, and reports failures as Result values. A
 * connection caches its statements by SQL text and owns them; callers bind, step and read through
 * the raw pointer from prepare(). Preparing the same text again hands out the same statement after
 * a reset, so two uses of one text must not overlap. Connections are opened without SQLite's own
 * mutex, so a connection and its statements must be used by one thread at a time.
 */
#include "records/database_connection.hpp"

#include <cmath>
#include <utility>

#include <sqlite3.h>

#include "encoding/utf8.hpp"
#include "records/values.hpp"

namespace records {

using diagnostics::Error;
using diagnostics::Result;

namespace {
Error invalid(std::string_view why) {
  return Error(DatabaseErrc::InvalidValue).with_detail(std::string(why));
}
}  // namespace

Statement::~Statement() {
  if (s_) sqlite3_finalize(s_);
}
Statement::Statement(Statement&& o) noexcept
    : s_(std::exchange(o.s_, nullptr)), reported_(std::move(o.reported_)) {}

// As in all bind methods, parameters count from 1, while columns count from 0.
Result<void> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(s_, index);
  if (rc != SQLITE_OK) return sqlite_error(rc, sqlite3_errstr(rc));
  return {};
}
Result<void> Statement::bind_int64(int index, std::int64_t v) {
  int rc = sqlite3_bind_int64(s_, index, v);
  if (rc != SQLITE_OK) return sqlite_error(rc, sqlite3_errstr(rc));
  return {};
}
Result<void> Statement::bind_double(int index, double v) {
  // SQLite would store NaN as NULL without an error, so such values are refused up front.
  if (!std::isfinite(v)) return invalid("a number that is not finite");
  int rc = sqlite3_bind_double(s_, index, v);
  if (rc != SQLITE_OK) return sqlite_error(rc, sqlite3_errstr(rc));
  return {};
}
Result<void> Statement::bind_text(int index, std::string_view v) {
  if (!encoding::is_valid_utf8(v)) return invalid("text that is not valid UTF-8");
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so v need not outlive the call. The explicit
  // size means no terminator is needed.
  int rc = sqlite3_bind_text64(s_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return sqlite_error(rc, sqlite3_errstr(rc));
  return {};
}
Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> v) {
  // A zero-length blob, not NULL, for empty bytes.
  static const std::uint8_t kEmpty = 0;
  // An empty span may have a null data(), which SQLite would bind as NULL; hence the address of a
  // dummy byte with length 0.
  int rc = sqlite3_bind_blob64(s_, index, v.empty() ? &kEmpty : v.data(), v.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return sqlite_error(rc, sqlite3_errstr(rc));
  return {};
}

// True means a row is ready to read, false that the statement is done. The error details sit on
// the connection and must be read before another call replaces them.
Result<bool> Statement::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3* db = sqlite3_db_handle(s_);
  return sqlite_error(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// Steps to the end and drops any rows.
Result<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::move(r).error();
    if (!*r) return {};
  }
}

void Statement::reset() noexcept {
  sqlite3_reset(s_);
  // sqlite3_reset keeps the bindings; without this an old value could slip into the next use of
  // the cached statement.
  sqlite3_clear_bindings(s_);
  reported_.clear();
}

int Statement::column_type(int column) const noexcept { return sqlite3_column_type(s_, column); }
bool Statement::is_null(int column) const noexcept { return column_type(column) == SQLITE_NULL; }
std::int64_t Statement::column_int64(int column) const noexcept { return sqlite3_column_int64(s_, column); }
double Statement::column_double(int column) const noexcept { return sqlite3_column_double(s_, column); }
std::string Statement::column_text(int column) const {
  const auto* p = sqlite3_column_text(s_, column);
  // Asked for after the text, since sqlite3_column_text may convert the value and so change its
  // length. NULL gives an empty string; use is_null() to tell them apart.
  int n = sqlite3_column_bytes(s_, column);
  if (p == nullptr) return {};
  return replace_invalid_utf8(
      std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)));
}
Bytes Statement::column_blob(int column) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, column));
  int n = sqlite3_column_bytes(s_, column);
  // NULL and a zero-length blob both come back empty.
  if (p == nullptr || n <= 0) return {};
  return Bytes(p, p + n);
}
std::string_view Statement::sql() const noexcept {
  const char* s = sqlite3_sql(s_);
  return s ? s : "";
}

Result<std::unique_ptr<DatabaseConnection>> DatabaseConnection::open(const std::filesystem::path& path,
                                                                     OpenOptions options) {
  sqlite3* db = nullptr;
  // Without the CREATE flag a missing file is an error, and NOFOLLOW refuses a symbolic link.
  int flags = (options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX |
              SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even on failure. Its message must be read before the
    // handle is closed; closing null does nothing.
    Error e = sqlite_error(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return e;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
  return std::unique_ptr<DatabaseConnection>(new DatabaseConnection(db));
}

DatabaseConnection::~DatabaseConnection() {
  // Finalizes the statements first; otherwise sqlite3_close_v2 would keep the connection open
  // until they were gone.
  statements_.clear();
  sqlite3_close_v2(db_);
}

Error DatabaseConnection::last_error(int rc) const {
  int ext = sqlite3_extended_errcode(db_);
  return sqlite_error(ext != 0 ? ext : rc, sqlite3_errmsg(db_));
}

Result<void> DatabaseConnection::execute(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a view does not promise. It runs several
  // statements separated by semicolons and drops their rows.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error e = sqlite_error(sqlite3_extended_errcode(db_), message ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return e;
  }
  return {};
}

Result<Statement*> DatabaseConnection::prepare(const std::string& sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) {
    // Clears the last use's position and bindings before the statement is handed out again.
    it->second->reset();
    return it->second.get();
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s,
                              nullptr);
  if (rc != SQLITE_OK) return last_error(rc);
  auto owned = std::make_unique<Statement>(s);
  // The map holds unique_ptrs, so this address stays valid while the cache grows, until the
  // connection is destroyed.
  Statement* raw = owned.get();
  statements_.emplace(sql, std::move(owned));
  return raw;
}

Result<std::int64_t> DatabaseConnection::pragma_int(std::string_view name) {
  auto s = prepare(std::string("PRAGMA ").append(name));
  if (!s) return std::move(s).error();
  auto row = (*s)->step();
  if (!row) return std::move(row).error();
  std::int64_t v = *row ? (*s)->column_int64(0) : 0;
  (*s)->reset();
  return v;
}

bool DatabaseConnection::in_transaction() const noexcept {
  // SQLite turns autocommit off between BEGIN and the end of the transaction.
  return sqlite3_get_autocommit(db_) == 0;
}

Result<void> DatabaseConnection::begin() {
  // IMMEDIATE takes the write lock at once, so a wait for another writer happens here and not
  // halfway through the work.
  return execute("BEGIN IMMEDIATE");
}
Result<void> DatabaseConnection::commit() {
  return execute("COMMIT");
}
void DatabaseConnection::rollback() noexcept {
  // Some errors make SQLite roll back by itself; the test avoids a ROLLBACK with no transaction
  // open.
  if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace records
