#pragma once
// The two error domains of the record store.
//
// DecodingErrc: a stored row that cannot become a value (the query builder's
// two decoding errors). The field "column" names the column concerned.
//
// DatabaseErrc: the database itself failed or refused: a corrupt, foreign or
// too new file, a lock another connection holds, a full disk, an I/O error, a
// constraint, or a value the store refuses to write. The field "sqlite" holds
// SQLite's extended result code where there is one; the detail holds SQLite's
// message. A file that fails this way is never deleted, rebuilt or written.

#include <string_view>

#include "diagnostics/error.hpp"

namespace records {

enum class DecodingErrc {
  MissingRequiredColumn = 1,  ///< NULL in a column whose field is not optional
  DataCorrupted,              ///< a stored text that is no value of the column's type
};
const diagnostics::ErrorDomain& error_domain(DecodingErrc) noexcept;

enum class DatabaseErrc {
  Corrupt = 1,       ///< the file is damaged (a page, a truncation)
  NotADatabase,      ///< the file is not an SQLite database
  TooNew,            ///< the file was written by a newer version of the schema
  Busy,              ///< another connection holds the lock the operation needs
  Full,              ///< the disk (or the database's size limit) is Full
  Io,                ///< the operating system failed to read or write
  CannotOpen,        ///< the file cannot be opened or created
  ReadOnly,          ///< the file cannot be written
  Constraint,        ///< a write broke a Constraint (a key or a unique set taken)
  InvalidValue,      ///< a value the store does not write (non-finite, invalid UTF-8, a date out of range)
  MigrationFailed,   ///< a schema migration failed; the file was left as it was
  Closed,            ///< the database was Closed
  Other,             ///< any Other failure of SQLite
};
const diagnostics::ErrorDomain& error_domain(DatabaseErrc) noexcept;

/// The error for an SQLite result code `rc` (extended codes too), with SQLite's message.
diagnostics::Error sqlite_error(int rc, std::string_view message);

diagnostics::Error missing_column(std::string_view column);
diagnostics::Error corrupted_column(std::string_view column, std::string_view why);

}  // namespace records
