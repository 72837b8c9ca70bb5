// Schema version 1: credentials and their keychain journal, known hosts,
// security settings and the sync policy.
//
// Every table is STRICT, its "id" TEXT NOT NULL PRIMARY KEY (without NOT NULL
// SQLite would take NULL keys), required columns NOT NULL. Enumeration columns
// have no CHECK: newer versions may store texts this one does not know.
// Credentials are unique by their keychain item (account, service, storage
// policy: no two credentials share a secret); known hosts by host, port and
// key type, which is how they are looked up.

#include "migration.hpp"

namespace records::migrations {

Migration v0001() {
  return {1, "credentials, known hosts, security settings, sync policy", [](DatabaseConnection& c) {
            return c.execute(R"SQL(
CREATE TABLE "credentialRecords" (
  "id" TEXT NOT NULL PRIMARY KEY,
  "kind" TEXT NOT NULL,
  "keychainAccessPolicy" TEXT NOT NULL,
  "keychainAccount" TEXT NOT NULL,
  "keychainService" TEXT NOT NULL,
  "keychainStoragePolicy" TEXT NOT NULL,
  "label" TEXT NOT NULL,
  "publicKeyFingerprint" TEXT,
  "username" TEXT,
  "createdAt" TEXT NOT NULL,
  "updatedAt" TEXT NOT NULL,
  UNIQUE ("keychainAccount", "keychainService", "keychainStoragePolicy")
) STRICT;

CREATE TABLE "credentialMutationIntentRecords" (
  "id" TEXT NOT NULL PRIMARY KEY,
  "credentialID" TEXT NOT NULL,
  "kind" TEXT NOT NULL,
  "phase" TEXT NOT NULL,
  "targetAccessPolicy" TEXT NOT NULL,
  "targetAccount" TEXT NOT NULL,
  "targetService" TEXT NOT NULL,
  "targetStoragePolicy" TEXT NOT NULL,
  "previousAccessPolicy" TEXT,
  "previousAccount" TEXT,
  "previousService" TEXT,
  "previousStoragePolicy" TEXT,
  "deletionReason" TEXT,
  "updatedAt" TEXT NOT NULL,
  "createdAt" TEXT NOT NULL
) STRICT;
CREATE INDEX "credentialMutationIntentRecords_credentialID"
  ON "credentialMutationIntentRecords" ("credentialID");

CREATE TABLE "knownHostRecords" (
  "id" TEXT NOT NULL PRIMARY KEY,
  "fingerprintSHA256" TEXT NOT NULL,
  "firstSeenAt" TEXT NOT NULL,
  "host" TEXT NOT NULL,
  "keyType" TEXT NOT NULL,
  "lastSeenAt" TEXT NOT NULL,
  "port" INTEGER NOT NULL,
  "trust" TEXT NOT NULL,
  UNIQUE ("host", "port", "keyType")
) STRICT;

CREATE TABLE "securitySettingsRecords" (
  "id" TEXT NOT NULL PRIMARY KEY,
  "clipboardReadAllowed" INTEGER NOT NULL,
  "clipboardWriteAllowed" INTEGER NOT NULL,
  "pasteProtectionEnabled" INTEGER NOT NULL,
  "requiresBiometricUnlock" INTEGER NOT NULL,
  "showsConnectionPreviews" INTEGER NOT NULL,
  "updatedAt" TEXT NOT NULL
) STRICT;

CREATE TABLE "syncPolicyRecords" (
  "id" TEXT NOT NULL PRIMARY KEY,
  "icloudEnabled" INTEGER NOT NULL,
  "keychainSecretsEnabled" INTEGER NOT NULL,
  "updatedAt" TEXT NOT NULL
) STRICT;

CREATE TABLE "syncCorpusAuthorizationRecords" (
  "id" TEXT NOT NULL PRIMARY KEY,
  "fingerprint" TEXT
) STRICT;
)SQL");
          }};
}

}  // namespace records::migrations
