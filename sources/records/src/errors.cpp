#include "records/errors.hpp"

#include <string>

#include <sqlite3.h>

namespace records {

const diagnostics::ErrorDomain& error_domain(DecodingErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "QueryDecodingError",
      {{DecodingErrc::missingRequiredColumn, "missingRequiredColumn", "A required column holds no value."},
       {DecodingErrc::dataCorrupted, "dataCorrupted", "A column holds a value of the wrong form."}}};
  return domain;
}

const diagnostics::ErrorDomain& error_domain(DatabaseErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "DatabaseError",
      {{DatabaseErrc::corrupt, "corrupt", "The database file is damaged."},
       {DatabaseErrc::notADatabase, "notADatabase", "The file is not a database."},
       {DatabaseErrc::tooNew, "tooNew", "The database was written by a newer version."},
       {DatabaseErrc::busy, "busy", "The database is in use by another connection."},
       {DatabaseErrc::full, "full", "The disk is full."},
       {DatabaseErrc::io, "io", "Reading or writing the database failed."},
       {DatabaseErrc::cannotOpen, "cannotOpen", "The database cannot be opened."},
       {DatabaseErrc::readOnly, "readOnly", "The database cannot be written."},
       {DatabaseErrc::constraint, "constraint", "The change conflicts with a stored row."},
       {DatabaseErrc::invalidValue, "invalidValue", "The value cannot be stored."},
       {DatabaseErrc::migrationFailed, "migrationFailed", "The database could not be upgraded."},
       {DatabaseErrc::closed, "closed", "The database is closed."},
       {DatabaseErrc::other, "other", "The database failed."}}};
  return domain;
}

diagnostics::Error sqlite_error(int rc, std::string_view message) {
  DatabaseErrc code = DatabaseErrc::other;
  switch (rc & 0xff) {
    case SQLITE_CORRUPT:
      code = DatabaseErrc::corrupt;
      break;
    case SQLITE_NOTADB:
      code = DatabaseErrc::notADatabase;
      break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      code = DatabaseErrc::busy;
      break;
    case SQLITE_FULL:
      code = DatabaseErrc::full;
      break;
    case SQLITE_IOERR:
      code = DatabaseErrc::io;
      break;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      code = DatabaseErrc::cannotOpen;
      break;
    case SQLITE_READONLY:
      code = DatabaseErrc::readOnly;
      break;
    case SQLITE_CONSTRAINT:
      code = DatabaseErrc::constraint;
      break;
    default:
      break;
  }
  diagnostics::Error e(code);
  e.with_field("sqlite", std::to_string(rc));
  if (!message.empty()) e.with_detail(std::string(message));
  return e;
}

diagnostics::Error missing_column(std::string_view column) {
  return diagnostics::Error(DecodingErrc::missingRequiredColumn).with_field("column", std::string(column));
}

diagnostics::Error corrupted_column(std::string_view column, std::string_view why) {
  return diagnostics::Error(DecodingErrc::dataCorrupted)
      .with_field("column", std::string(column))
      .with_detail(std::string(column) + ": " + std::string(why));
}

}  // namespace records
