// Schema version 2: session history and sessions, transcripts and their search
// table, snippets and the input bar's settings.
//
// A chunk is unique by (sessionID, sequence): two appends racing for a number
// cannot both write it. The search table indexes the text only; its rowid is
// the chunk's id. Dates are looked up by capturedAt for retention purges.

#include "migration.hpp"

namespace records::migrations {

Migration v0002() {
  return {2, "sessions, transcripts, snippets, input settings", [](DatabaseConnection& c) {
            return c.execute(R"SQL(
CREATE TABLE "sessionHistoryEpochRecords" (
  "epoch" INTEGER NOT NULL,
  "id" TEXT NOT NULL PRIMARY KEY
) STRICT;

CREATE TABLE "sessionHistoryDeletionRecords" (
  "connectionID" TEXT NOT NULL,
  "id" TEXT NOT NULL PRIMARY KEY
) STRICT;
CREATE INDEX "sessionHistoryDeletionRecords_connectionID" ON "sessionHistoryDeletionRecords" ("connectionID");

CREATE TABLE "sessionRecords" (
  "id" TEXT NOT NULL PRIMARY KEY,
  "endedAt" TEXT,
  "historyEpoch" INTEGER NOT NULL,
  "startedAt" TEXT NOT NULL,
  "status" TEXT NOT NULL,
  "transcriptPolicy" TEXT NOT NULL,
  "connectionID" TEXT NOT NULL
) STRICT;
CREATE INDEX "sessionRecords_connectionID" ON "sessionRecords" ("connectionID", "startedAt");
CREATE INDEX "sessionRecords_status" ON "sessionRecords" ("status");

CREATE TABLE "transcriptChunkRecords" (
  "id" INTEGER PRIMARY KEY,
  "bytes" BLOB NOT NULL,
  "byteCount" INTEGER NOT NULL,
  "capturedAt" TEXT NOT NULL,
  "direction" TEXT NOT NULL,
  "sequence" INTEGER NOT NULL,
  "sessionID" TEXT NOT NULL,
  "connectionID" TEXT NOT NULL,
  UNIQUE ("sessionID", "sequence")
) STRICT;
CREATE INDEX "transcriptChunkRecords_connectionID" ON "transcriptChunkRecords" ("connectionID", "capturedAt");
CREATE INDEX "transcriptChunkRecords_capturedAt" ON "transcriptChunkRecords" ("capturedAt");

CREATE VIRTUAL TABLE "transcriptSearchRecords" USING fts5(
  "chunkID" UNINDEXED,
  "sessionID" UNINDEXED,
  "text",
  "connectionID" UNINDEXED,
  tokenize = 'unicode61 remove_diacritics 2'
);

CREATE TABLE "snippetRecords" (
  "id" TEXT NOT NULL PRIMARY KEY,
  "name" TEXT NOT NULL,
  "command" TEXT NOT NULL,
  "runsImmediately" INTEGER NOT NULL,
  "createdAt" TEXT NOT NULL,
  "updatedAt" TEXT NOT NULL
) STRICT;

CREATE TABLE "inputControlSettingsRecords" (
  "id" TEXT NOT NULL PRIMARY KEY,
  "labelStyle" TEXT NOT NULL,
  "itemRawValues" TEXT NOT NULL,
  "updatedAt" TEXT NOT NULL,
  "hiddenItemRawValues" TEXT NOT NULL
) STRICT;
)SQL");
          }};
}

}  // namespace records::migrations
