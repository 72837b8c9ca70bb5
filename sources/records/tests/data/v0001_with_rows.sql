-- A schema-version-1 database with rows in every table, as SQL text. Tests of
-- later migrations load it, open it with the current schema and check that
-- every row below reads back unchanged.
PRAGMA user_version = 1;
CREATE TABLE "credentialRecords" (
  "id" TEXT NOT NULL PRIMARY KEY, "kind" TEXT NOT NULL, "keychainAccessPolicy" TEXT NOT NULL,
  "keychainAccount" TEXT NOT NULL, "keychainService" TEXT NOT NULL, "keychainStoragePolicy" TEXT NOT NULL,
  "label" TEXT NOT NULL, "publicKeyFingerprint" TEXT, "username" TEXT, "createdAt" TEXT NOT NULL,
  "updatedAt" TEXT NOT NULL, UNIQUE ("keychainAccount", "keychainService", "keychainStoragePolicy")) STRICT;
CREATE TABLE "credentialMutationIntentRecords" (
  "id" TEXT NOT NULL PRIMARY KEY, "credentialID" TEXT NOT NULL, "kind" TEXT NOT NULL, "phase" TEXT NOT NULL,
  "targetAccessPolicy" TEXT NOT NULL, "targetAccount" TEXT NOT NULL, "targetService" TEXT NOT NULL,
  "targetStoragePolicy" TEXT NOT NULL, "previousAccessPolicy" TEXT, "previousAccount" TEXT, "previousService" TEXT,
  "previousStoragePolicy" TEXT, "deletionReason" TEXT, "updatedAt" TEXT NOT NULL, "createdAt" TEXT NOT NULL) STRICT;
CREATE INDEX "credentialMutationIntentRecords_credentialID" ON "credentialMutationIntentRecords" ("credentialID");
CREATE TABLE "knownHostRecords" (
  "id" TEXT NOT NULL PRIMARY KEY, "fingerprintSHA256" TEXT NOT NULL, "firstSeenAt" TEXT NOT NULL, "host" TEXT NOT NULL,
  "keyType" TEXT NOT NULL, "lastSeenAt" TEXT NOT NULL, "port" INTEGER NOT NULL, "trust" TEXT NOT NULL,
  UNIQUE ("host", "port", "keyType")) STRICT;
CREATE TABLE "securitySettingsRecords" (
  "id" TEXT NOT NULL PRIMARY KEY, "clipboardReadAllowed" INTEGER NOT NULL, "clipboardWriteAllowed" INTEGER NOT NULL,
  "pasteProtectionEnabled" INTEGER NOT NULL, "requiresBiometricUnlock" INTEGER NOT NULL,
  "showsConnectionPreviews" INTEGER NOT NULL, "updatedAt" TEXT NOT NULL) STRICT;
CREATE TABLE "syncPolicyRecords" (
  "id" TEXT NOT NULL PRIMARY KEY, "icloudEnabled" INTEGER NOT NULL, "keychainSecretsEnabled" INTEGER NOT NULL,
  "updatedAt" TEXT NOT NULL) STRICT;
CREATE TABLE "syncCorpusAuthorizationRecords" ("id" TEXT NOT NULL PRIMARY KEY, "fingerprint" TEXT) STRICT;

INSERT INTO "credentialRecords" VALUES
  ('7b1f9a52-8d0e-4c1b-9f57-0c2a4e6d8b10', 'privateKey', 'userPresence', 'alice', 'kestrune.ssh', 'localDeviceOnly',
   'Work key', 'SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8', 'alice', '2024-03-05 14:07:09.250',
   '2024-03-06 08:00:00.000'),
  ('c3d1e0f2-1111-4a2b-8c3d-4e5f60718293', 'password', 'standard', 'bob', 'kestrune.ssh', 'iCloud', 'Bob', NULL, NULL,
   '2024-01-01 00:00:00', '2024-01-01 00:00:00');
INSERT INTO "credentialMutationIntentRecords" VALUES
  ('a0000000-0000-4000-8000-000000000001', '7b1f9a52-8d0e-4c1b-9f57-0c2a4e6d8b10', 'write', 'prepared', 'userPresence',
   'alice', 'kestrune.ssh', 'localDeviceOnly', 'standard', 'alice', 'kestrune.ssh', 'iCloud', NULL,
   '2024-03-05 14:07:09.250', '2024-03-05 14:07:09.250'),
  ('a0000000-0000-4000-8000-000000000002', 'c3d1e0f2-1111-4a2b-8c3d-4e5f60718293', 'deletion', 'prepared', 'standard',
   'bob', 'kestrune.ssh', 'iCloud', NULL, NULL, NULL, NULL, 'requested', '2024-02-01 10:00:00.000',
   '2024-02-01 10:00:00.000');
INSERT INTO "knownHostRecords" VALUES
  ('example.com:22:ssh-ed25519', 'SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s', '2024-03-01 12:00:00.000',
   'example.com', 'ssh-ed25519', '2024-03-05 12:00:00.000', 22, 'trusted'),
  ('fe80::1:2222:ecdsa-sha2-nistp256', 'SHA256:abc', '2024-03-01 12:00:00.000', 'fe80::1', 'ecdsa-sha2-nistp256',
   '2024-03-01 12:00:00.000', 2222, 'trusted');
INSERT INTO "securitySettingsRecords" VALUES ('security', 0, 1, 1, 0, 1, '2024-03-05 14:07:09.250');
INSERT INTO "syncPolicyRecords" VALUES ('policy', 1, 0, '2024-03-05 14:07:09.250');
INSERT INTO "syncCorpusAuthorizationRecords" VALUES ('corpus', NULL);
