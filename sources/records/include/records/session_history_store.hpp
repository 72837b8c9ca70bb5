#pragma once
// Sessions and their history, as store operations over a DatabaseConnection (run them
// in a write transaction: write_store(), store_result.hpp).
//
//   interrupt_abandoned_sessions  at opening: rows a crash left connecting or
//                                 connected become interrupted, ended `now`
//                                 (else they would block delete and replay)
//   current_generation            the connection's epoch (0 before any clear)
//   start_session                 a new row, connecting, with the current
//                                 epoch; duplicateSession when the id is taken
//   set_session_status            missingSession; a status that is not
//                                 connecting or connected ends the session
//   list_sessions                 a connection's sessions, newest first; rows
//                                 that do not decode (a status a newer version
//                                 wrote) are skipped and logged, never rewritten
//   delete_session                missingSession, cannotDeleteActiveSession;
//                                 its chunks and search rows go with it
//   clear_history                 cannotClearActiveConnectionHistory while a
//                                 session of the connection is active; else
//                                 the epoch moves on, the connection's
//                                 sessions, chunks and search rows are deleted
//                                 and a deletion row is written
//
// Deleted transcript text is overwritten in the file (secure_delete, then the
// search index is merged); call scrub_deleted_text() after the commit so the
// write-ahead log is emptied too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/session_history.hpp"
#include "records/session_record.hpp"
#include "records/store_result.hpp"

namespace records {

StoreResult<std::int64_t> interrupt_abandoned_sessions(DatabaseConnection& c, Date now);
StoreResult<SessionHistoryGeneration> current_generation(DatabaseConnection& c,
                                                         std::string_view connectionID);
/// A new session of `connectionID`; a new id when `id` is absent.
StoreResult<SessionRecord> start_session(DatabaseConnection& c, std::string_view connectionID,
                                         TranscriptPersistencePolicy policy, Date now,
                                         std::optional<std::string> id = std::nullopt);
StoreResult<SessionRecord> set_session_status(DatabaseConnection& c, std::string_view sessionID,
                                              SessionStatus status, Date now);
StoreResult<std::vector<SessionRecord>> list_sessions(DatabaseConnection& c, std::string_view connectionID);
StoreResult<std::optional<SessionRecord>> find_session(DatabaseConnection& c, std::string_view sessionID);
StoreResult<std::monostate> delete_session(DatabaseConnection& c, std::string_view sessionID);
/// The deletion row written.
StoreResult<SessionHistoryDeletionRecord> clear_history(DatabaseConnection& c, std::string_view connectionID);

/// Empties the write-ahead log into the file, so deleted text leaves it too.
/// Outside any transaction; readers that hold a snapshot make it partial.
diagnostics::Result<void> scrub_deleted_text(const Database& db);

namespace detail {
/// Deletes the chunks and search rows the clause selects (?1 bound to `key`),
/// overwriting freed pages.
diagnostics::Result<void> delete_transcripts(DatabaseConnection& c, std::string_view chunkClause,
                                             std::string_view key);
}  // namespace detail

}  // namespace records
