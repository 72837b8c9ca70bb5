/*
 * Turns failures of the storage layer into diagnostics errors of two domains, one for the database
 * itself and one for decoding its columns. The domain tables give each code a stable name and a
 * general message; the builders below them add what is particular to one failure, such as SQLite's
 * number or the column's name.
 */
#include "records/errors.hpp"

#include <string>

#include <sqlite3.h>

namespace records {

// The unnamed parameter only selects the overload by enumeration type. The static is built on the
// first call and lasts to the end of the program, so the reference stays valid.
const diagnostics::ErrorDomain& error_domain(DecodingErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "QueryDecodingError",
      {{DecodingErrc::MissingRequiredColumn, "missingRequiredColumn", "A required column holds no value."},
       {DecodingErrc::DataCorrupted, "dataCorrupted", "A column holds a value of the wrong form."}}};
  return domain;
}

const diagnostics::ErrorDomain& error_domain(DatabaseErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "DatabaseError",
      {{DatabaseErrc::Corrupt, "corrupt", "The database file is damaged."},
       {DatabaseErrc::NotADatabase, "notADatabase", "The file is not a database."},
       {DatabaseErrc::TooNew, "tooNew", "The database was written by a newer version."},
       {DatabaseErrc::Busy, "busy", "The database is in use by another connection."},
       {DatabaseErrc::Full, "full", "The disk is full."},
       {DatabaseErrc::Io, "io", "Reading or writing the database failed."},
       {DatabaseErrc::CannotOpen, "cannotOpen", "The database cannot be opened."},
       {DatabaseErrc::ReadOnly, "readOnly", "The database cannot be written."},
       {DatabaseErrc::Constraint, "constraint", "The change conflicts with a stored row."},
       {DatabaseErrc::InvalidValue, "invalidValue", "The value cannot be stored."},
       {DatabaseErrc::MigrationFailed, "migrationFailed", "The database could not be upgraded."},
       {DatabaseErrc::Closed, "closed", "The database is closed."},
       {DatabaseErrc::Other, "other", "The database failed."}}};
  return domain;
}

diagnostics::Error sqlite_error(int rc, std::string_view message) {
  DatabaseErrc code = DatabaseErrc::Other;
  // The low byte of an extended SQLite code is its primary code: SQLITE_IOERR_READ is 266, and 266
  // & 0xff gives 10, SQLITE_IOERR. Without the mask extended codes would fall through to Other.
  switch (rc & 0xff) {
    case SQLITE_CORRUPT:
      code = DatabaseErrc::Corrupt;
      break;
    case SQLITE_NOTADB:
      code = DatabaseErrc::NotADatabase;
      break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      code = DatabaseErrc::Busy;
      break;
    case SQLITE_FULL:
      code = DatabaseErrc::Full;
      break;
    case SQLITE_IOERR:
      code = DatabaseErrc::Io;
      break;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      code = DatabaseErrc::CannotOpen;
      break;
    case SQLITE_READONLY:
      code = DatabaseErrc::ReadOnly;
      break;
    case SQLITE_CONSTRAINT:
      code = DatabaseErrc::Constraint;
      break;
    default:
      break;
  }
  diagnostics::Error e(code);
  // The unmasked number is kept, since several SQLite codes share one DatabaseErrc.
  e.with_field("sqlite", std::to_string(rc));
  if (!message.empty()) e.with_detail(std::string(message));
  return e;
}

diagnostics::Error missing_column(std::string_view column) {
  return diagnostics::Error(DecodingErrc::MissingRequiredColumn).with_field("column", std::string(column));
}

// The column is given twice: as a field for programs and at the head of the detail for readers.
diagnostics::Error corrupted_column(std::string_view column, std::string_view why) {
  return diagnostics::Error(DecodingErrc::DataCorrupted)
      .with_field("column", std::string(column))
      .with_detail(std::string(column) + ": " + std::string(why));
}

}  // namespace records
