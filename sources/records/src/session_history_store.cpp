/*
 * Keeps the session rows of each connection and removes them together with their transcripts. A
 * new session is stamped with its connection's current generation, and clear_history raises that
 * generation, so sessions started later carry a higher number than the cleared ones. Refusals by a
 * rule come back as StorageDomainError, and database failures are wrapped by failed. The functions
 * that change several tables begin no transaction here, so the steps stand or fall together only
 * if the caller runs them inside one.
 */
#include "records/session_history_store.hpp"

#include "diagnostics/log.hpp"
#include "records/transcript_records.hpp"

namespace records {

namespace {

using Case = StorageDomainError::Case;

const diagnostics::Logger& log() {
  static const diagnostics::Logger logger{"com.brevanolt.kestrune", "Records"};
  return logger;
}

StoreError failed(diagnostics::Error e) { return StoreError(std::move(e)); }
StoreError refused(Case c, std::string_view text) { return StoreError(StorageDomainError(c, std::string(text))); }

}  // namespace

StoreResult<std::int64_t> interrupt_abandoned_sessions(DatabaseConnection& c, Date now) {
  // Sessions still marked connecting or connected are closed in one statement. The coalesce keeps
  // an end time that is already set and uses now where there is none.
  auto s = c.prepare(
      R"(UPDATE "sessionRecords" SET "status" = ?1, "endedAt" = coalesce("endedAt", ?2) WHERE "status" IN (?3, ?4))");
  if (!s) return failed(std::move(s).error());
  if (auto b = detail::bind_all(**s, SessionStatus::Interrupted, now, SessionStatus::Connecting,
                                SessionStatus::Connected);
      !b)
    return failed(std::move(b).error());
  if (auto r = (*s)->run(); !r) return failed(std::move(r).error());
  // Must directly follow the update, since SQLite reports the count of the latest completed change
  // on the connection.
  return changes(c);
}

StoreResult<SessionHistoryGeneration> current_generation(DatabaseConnection& c,
                                                         std::string_view connectionID) {
  auto row = fetchOne<SessionHistoryEpochRecord>(c, R"(WHERE "id" = ?1)", connectionID);
  if (!row) return failed(std::move(row).error());
  // A connection without an epoch row is at generation 0, so nothing has to be stored before its
  // history is first cleared.
  return SessionHistoryGeneration{*row ? (*row)->epoch : 0};
}

StoreResult<SessionRecord> start_session(DatabaseConnection& c, std::string_view connectionID,
                                         TranscriptPersistencePolicy policy, Date now,
                                         std::optional<std::string> id) {
  auto generation = current_generation(c, connectionID);
  if (!generation) return std::move(generation).error();
  SessionRecord row;
  row.id = id ? *id : new_id();
  row.historyEpoch = generation->rawValue;
  row.startedAt = now;
  row.status = SessionStatus::Connecting;
  row.transcriptPolicy = policy;
  row.connectionID = std::string(connectionID);
  // Looking for the id first lets a repeated one be reported as DuplicateSession instead of as a
  // constraint failure from the insert.
  auto taken = countWhere<SessionRecord>(c, R"(WHERE "id" = ?1)", row.id);
  if (!taken) return failed(std::move(taken).error());
  if (*taken > 0) return refused(Case::DuplicateSession, row.id);
  if (auto r = insert(c, row); !r) return failed(std::move(r).error());
  return row;
}

StoreResult<std::optional<SessionRecord>> find_session(DatabaseConnection& c, std::string_view sessionID) {
  auto row = fetchOne<SessionRecord>(c, R"(WHERE "id" = ?1)", sessionID);
  if (!row) return failed(std::move(row).error());
  return std::move(*row);
}

StoreResult<SessionRecord> set_session_status(DatabaseConnection& c, std::string_view sessionID,
                                              SessionStatus status, Date now) {
  auto found = find_session(c, sessionID);
  if (!found) return std::move(found).error();
  if (!*found) return refused(Case::MissingSession, sessionID);
  SessionRecord row = std::move(**found);
  row.status = status;
  // The first end time stays: a session ended at 10 and given another inactive status at 12 still
  // says 10. Going back to an active status does not clear it.
  if (!isActive(status) && !row.endedAt) row.endedAt = now;
  if (auto r = upsert(c, row); !r) return failed(std::move(r).error());
  return row;
}

StoreResult<std::vector<SessionRecord>> list_sessions(DatabaseConnection& c, std::string_view connectionID) {
  // Row by row, so one row this version cannot read does not hide the others.
  auto s = c.prepare(selectSql<SessionRecord>(R"(WHERE "connectionID" = ?1 ORDER BY "startedAt" DESC, "id")"));
  if (!s) return failed(std::move(s).error());
  if (auto b = detail::bind_all(**s, connectionID); !b) return failed(std::move(b).error());
  std::vector<SessionRecord> out;
  // A failed step ends the whole listing with an error, while a row that steps but cannot be
  // decoded is logged and left out. Both exits reset the statement, which SQLite requires before
  // it can be bound again.
  for (;;) {
    auto step = (*s)->step();
    if (!step) {
      (*s)->reset();
      return failed(std::move(step).error());
    }
    if (!*step) break;
    auto row = decodeRow<SessionRecord>(**s);
    if (row) {
      out.push_back(std::move(*row));
    } else {
      log().warning("A session row of connection {} was skipped: {}", connectionID, row.error());
    }
  }
  (*s)->reset();
  return out;
}

namespace detail {

// Deletes the chunks matched by chunkClause along with their search entries. The clause is pasted
// into the SQL text, so it must be fixed text from the code that uses ?1 for the key; the key
// itself is bound.
diagnostics::Result<void> delete_transcripts(DatabaseConnection& c, std::string_view chunkClause,
                                             std::string_view key) {
  // Freed pages are zeroed, so the deleted text does not stay in the file.
  if (auto r = c.execute("PRAGMA secure_delete = ON"); !r) return r;
  // Search entries go first, because they are found through the ids of the chunk rows. Once the
  // chunks were deleted, the subquery would match nothing and the entries would stay behind.
  if (auto r = c.prepare(concat({R"(DELETE FROM "transcriptSearchRecords" WHERE rowid IN (SELECT "id" FROM "transcriptChunkRecords" )",
                                 chunkClause, ")"}));
      !r) {
    return std::move(r).error();
  } else {
    if (auto b = bind_all(**r, key); !b) return b;
    if (auto run = (*r)->run(); !run) return run;
  }
  if (auto removed = deleteWhere<TranscriptChunkRecord>(c, chunkClause, key); !removed)
    return std::move(removed).error();
  // Merging the index rewrites its segments without the deleted entries.
  return c.execute(R"(INSERT INTO "transcriptSearchRecords" ("transcriptSearchRecords") VALUES ('optimize'))");
}

}  // namespace detail

StoreResult<std::monostate> delete_session(DatabaseConnection& c, std::string_view sessionID) {
  auto found = find_session(c, sessionID);
  if (!found) return std::move(found).error();
  if (!*found) return refused(Case::MissingSession, sessionID);
  // An active session is refused before anything is removed, so its transcript stays whole.
  if (isActive((*found)->status)) return refused(Case::CannotDeleteActiveSession, sessionID);
  if (auto r = detail::delete_transcripts(c, R"(WHERE "sessionID" = ?1)", sessionID); !r)
    return failed(std::move(r).error());
  if (auto r = deleteWhere<SessionRecord>(c, R"(WHERE "id" = ?1)", sessionID); !r) return failed(std::move(r).error());
  return std::monostate{};
}

StoreResult<SessionHistoryDeletionRecord> clear_history(DatabaseConnection& c,
                                                        std::string_view connectionID) {
  auto active = countWhere<SessionRecord>(c, R"(WHERE "connectionID" = ?1 AND "status" IN (?2, ?3))", connectionID,
                                          SessionStatus::Connecting, SessionStatus::Connected);
  if (!active) return failed(std::move(active).error());
  // One active session blocks clearing the whole connection, and the check comes before the first
  // write.
  if (*active > 0) return refused(Case::CannotClearActiveConnectionHistory, connectionID);
  auto generation = current_generation(c, connectionID);
  if (!generation) return std::move(generation).error();
  // Raises the generation, creating the epoch row if there is none: a connection never cleared
  // goes from 0 to 1, and sessions started afterwards are stamped 1.
  if (auto r = upsert(c, SessionHistoryEpochRecord{generation->rawValue + 1, std::string(connectionID)}); !r)
    return failed(std::move(r).error());
  if (auto r = detail::delete_transcripts(c, R"(WHERE "connectionID" = ?1)", connectionID); !r)
    return failed(std::move(r).error());
  if (auto r = deleteWhere<SessionRecord>(c, R"(WHERE "connectionID" = ?1)", connectionID); !r)
    return failed(std::move(r).error());
  // The deletion record gets a new id each time, so clearing the same connection twice leaves two
  // distinct records.
  SessionHistoryDeletionRecord tombstone{std::string(connectionID), new_id()};
  if (auto r = insert(c, tombstone); !r) return failed(std::move(r).error());
  return tombstone;
}

// Copies the write-ahead log into the database file and cuts the log to zero length, since older
// page images with the deleted text can remain there. Run it after the deletion has been
// committed: it uses a connection of its own, and a checkpoint cannot move uncommitted changes.
diagnostics::Result<void> scrub_deleted_text(const Database& db) {
  auto c = DatabaseConnection::open(db.path());
  if (!c) return std::move(c).error();
  return (*c)->execute("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace records
