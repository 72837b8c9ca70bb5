// Schema version 4: saved connections. The common row of every connection,
// the four protocol tables keyed by the same id, and the defaults rows of new
// remote-desktop and screen-sharing connections.
//
// As in version 1: STRICT tables, "id" TEXT NOT NULL PRIMARY KEY, required
// columns NOT NULL, no CHECK on enumeration columns. No foreign key ties a
// protocol row to its common row (the store writes and reads them together).
// Connections are listed by name and by kind, and every column naming a
// credential is indexed: asking which connections use a credential, and moving
// them to another, must not scan the tables.

#include "migration.hpp"

namespace records::migrations {

// Building the Migration touches no database; the SQL runs when its function is called. In
// contrast to version 3, this step creates tables and indexes only and writes no rows, so both
// defaults tables start empty and code that reads them has to cope with a missing row. The
// statements have no IF NOT EXISTS, so a table or index of the same name that is already there
// makes the migration fail instead of being taken over with columns that may differ.
Migration v0004() {
  // The number is the schema version the database holds once this step has succeeded, so it must
  // be unique and agree with the function's name. The lambda captures nothing and works only on
  // the connection it is handed, which keeps its statements inside the transaction opened for the
  // migration. It returns the result of execute unchanged, so an SQL error reaches the caller.
  return {4, "saved connections and their defaults", [](DatabaseConnection& c) {
            // The primary key allows one row per id in each table, so a connection has at most one
            // row of a given protocol. The index on name and id also settles ties: two connections
            // called "web" come out in id order, so a list sorted by both columns is stable.
            // Screen sharing has two credential columns, each with its own index, and a search for
            // a credential's users must look at both. A NULL there means that no credential is
            // set. The defaults tables have no host or credential columns, so these always come
            // from the connection itself.
            return c.execute(R"SQL(
CREATE TABLE "connectionRecords" (
  "id" TEXT NOT NULL PRIMARY KEY,
  "lastOpenedAt" TEXT,
  "name" TEXT NOT NULL,
  "kind" TEXT NOT NULL,
  "seedPolicy" TEXT NOT NULL,
  "seedSource" TEXT,
  "createdAt" TEXT NOT NULL,
  "updatedAt" TEXT NOT NULL,
  "wakeOnLANAddress" TEXT NOT NULL,
  "wakesBeforeConnecting" INTEGER NOT NULL,
  "jumpHostID" TEXT
) STRICT;
CREATE INDEX "connectionRecords_kind" ON "connectionRecords" ("kind");
CREATE INDEX "connectionRecords_name" ON "connectionRecords" ("name", "id");

CREATE TABLE "sshConnectionRecords" (
  "id" TEXT NOT NULL PRIMARY KEY,
  "compatibilityUpdatedAt" TEXT,
  "credentialID" TEXT,
  "createdAt" TEXT NOT NULL,
  "deviceKeySignIn" TEXT NOT NULL,
  "forwardedEnvironmentJSON" TEXT NOT NULL,
  "forwardsAgent" INTEGER NOT NULL,
  "host" TEXT NOT NULL,
  "moshServerPath" TEXT,
  "moshUDPPortRange" TEXT,
  "port" INTEGER NOT NULL,
  "portForwards" TEXT NOT NULL,
  "startupCommand" TEXT,
  "timeoutSeconds" REAL NOT NULL,
  "transcriptPolicy" TEXT NOT NULL,
  "transcriptRetentionDays" INTEGER,
  "transportMode" TEXT NOT NULL,
  "updatedAt" TEXT NOT NULL,
  "username" TEXT NOT NULL
) STRICT;
CREATE INDEX "sshConnectionRecords_credentialID" ON "sshConnectionRecords" ("credentialID");

CREATE TABLE "sftpConnectionRecords" (
  "id" TEXT NOT NULL PRIMARY KEY,
  "browserSortKey" TEXT NOT NULL,
  "browserSortsDescending" INTEGER NOT NULL,
  "browserViewStyle" TEXT NOT NULL,
  "credentialID" TEXT,
  "createdAt" TEXT NOT NULL,
  "defaultRemotePath" TEXT NOT NULL,
  "host" TEXT NOT NULL,
  "port" INTEGER NOT NULL,
  "showsHiddenFiles" INTEGER NOT NULL,
  "timeoutSeconds" REAL NOT NULL,
  "updatedAt" TEXT NOT NULL,
  "username" TEXT NOT NULL
) STRICT;
CREATE INDEX "sftpConnectionRecords_credentialID" ON "sftpConnectionRecords" ("credentialID");

CREATE TABLE "rdpConnectionRecords" (
  "id" TEXT NOT NULL PRIMARY KEY,
  "audioPlaybackEnabled" INTEGER NOT NULL,
  "certificatePolicy" TEXT NOT NULL,
  "usesSharedClipboard" INTEGER NOT NULL,
  "colorDepth" TEXT NOT NULL,
  "connectsToAdminSession" INTEGER NOT NULL,
  "connectTimeoutSeconds" REAL NOT NULL,
  "createdAt" TEXT NOT NULL,
  "credentialID" TEXT,
  "gatewayAddress" TEXT NOT NULL,
  "host" TEXT NOT NULL,
  "isViewOnly" INTEGER NOT NULL,
  "keyboardMode" TEXT NOT NULL,
  "microphoneEnabled" INTEGER NOT NULL,
  "pinnedCertificateFingerprint" TEXT,
  "port" INTEGER NOT NULL,
  "resolution" TEXT NOT NULL,
  "textSize" TEXT NOT NULL,
  "securityMode" TEXT NOT NULL,
  "sharesFiles" INTEGER NOT NULL,
  "updatedAt" TEXT NOT NULL,
  "username" TEXT NOT NULL,
  "usesWindowsTouch" INTEGER NOT NULL
) STRICT;
CREATE INDEX "rdpConnectionRecords_credentialID" ON "rdpConnectionRecords" ("credentialID");

CREATE TABLE "rdpDefaultsRecords" (
  "id" TEXT NOT NULL PRIMARY KEY,
  "certificatePolicy" TEXT NOT NULL,
  "usesSharedClipboard" INTEGER NOT NULL,
  "colorDepth" TEXT NOT NULL,
  "connectTimeoutSeconds" REAL NOT NULL,
  "keyboardMode" TEXT NOT NULL,
  "port" INTEGER NOT NULL,
  "resolution" TEXT NOT NULL,
  "textSize" TEXT NOT NULL,
  "updatedAt" TEXT NOT NULL
) STRICT;

CREATE TABLE "vncConnectionRecords" (
  "id" TEXT NOT NULL PRIMARY KEY,
  "allowsNoAuthentication" INTEGER NOT NULL,
  "authenticationPolicy" TEXT NOT NULL,
  "deviceModel" TEXT NOT NULL,
  "usesSharedClipboard" INTEGER NOT NULL,
  "createdAt" TEXT NOT NULL,
  "cursorOverlayEnabled" INTEGER NOT NULL,
  "displaySelectionIndex" INTEGER NOT NULL,
  "displaySelectionMode" TEXT NOT NULL,
  "displayRegionsJSON" TEXT NOT NULL,
  "textSize" TEXT NOT NULL,
  "highPerformanceDesktop" TEXT NOT NULL,
  "highPerformanceHDR" INTEGER NOT NULL,
  "highPerformanceAudio" INTEGER NOT NULL,
  "fullAccessCredentialID" TEXT,
  "host" TEXT NOT NULL,
  "isViewOnly" INTEGER NOT NULL,
  "naturalScrollDirection" INTEGER NOT NULL,
  "orientationSyncEnabled" INTEGER NOT NULL,
  "port" INTEGER NOT NULL,
  "resolution" TEXT NOT NULL,
  "highPerformanceMode" TEXT NOT NULL,
  "quality" TEXT NOT NULL,
  "scalingMode" TEXT NOT NULL,
  "scrollWheelSensitivity" REAL NOT NULL,
  "updatedAt" TEXT NOT NULL,
  "viewOnlyCredentialID" TEXT,
  "syncsKeyboardLanguage" INTEGER NOT NULL
) STRICT;
CREATE INDEX "vncConnectionRecords_fullAccessCredentialID" ON "vncConnectionRecords" ("fullAccessCredentialID");
CREATE INDEX "vncConnectionRecords_viewOnlyCredentialID" ON "vncConnectionRecords" ("viewOnlyCredentialID");

CREATE TABLE "vncDefaultsRecords" (
  "id" TEXT NOT NULL PRIMARY KEY,
  "usesSharedClipboard" INTEGER NOT NULL,
  "cursorOverlayEnabled" INTEGER NOT NULL,
  "highPerformanceDesktop" TEXT NOT NULL,
  "textSize" TEXT NOT NULL,
  "highPerformanceHDR" INTEGER NOT NULL,
  "highPerformanceAudio" INTEGER NOT NULL,
  "isViewOnly" INTEGER NOT NULL,
  "naturalScrollDirection" INTEGER NOT NULL,
  "quality" TEXT NOT NULL,
  "scalingMode" TEXT NOT NULL,
  "scrollWheelSensitivity" REAL NOT NULL,
  "updatedAt" TEXT NOT NULL
) STRICT;
)SQL");
          }};
}

}  // namespace records::migrations
