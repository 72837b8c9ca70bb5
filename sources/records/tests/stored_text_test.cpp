// What the tables and the connection forms store, byte for byte: every
// table's columns (name, order, NULL allowed) for the row and its draft, the
// stored text of a sample row of each saved-connection table, and each form's
// JSON. A file written by an earlier build must read the same, so these texts
// are fixed here rather than derived from the types they check.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "connection_samples.hpp"
#include "records/account_data_reset_intent_record.hpp"
#include "records/app_appearance_settings_record.hpp"
#include "records/connection_forms.hpp"
#include "records/credential_mutation_intent_record.hpp"
#include "records/credential_record.hpp"
#include "records/input_control_settings_record.hpp"
#include "records/known_host_record.hpp"
#include "records/security_settings_record.hpp"
#include "records/session_history.hpp"
#include "records/session_record.hpp"
#include "records/snippet_record.hpp"
#include "records/sync_policy_record.hpp"
#include "records/terminal_configuration_record.hpp"
#include "records/terminal_theme_record.hpp"
#include "records/transcript_records.hpp"
#include "test_support.hpp"

namespace {

using namespace records;
using namespace records_test;

// applyForm, whether it can fail or not.
template <class Row, class Form>
bool applied(Row& row, const Form& form) {
  // The choice is made at compile time from the return type of applyForm for this pair. It has to
  // be "if constexpr": the branch not taken is discarded, and casting a void result to bool in the
  // other branch would not compile for forms that cannot fail.
  if constexpr (std::is_void_v<decltype(applyForm(row, form))>) {
    applyForm(row, form);
    return true;
  } else {
    return static_cast<bool>(applyForm(row, form));
  }
}

// "table: a b? c" (? where NULL is allowed). The draft has the same columns,
// its key one that may be NULL (the insert makes it).
template <class R>
std::string columns_text() {
  // Writes one table in the notation above. Besides columns that are optional themselves, the
  // column whose name equals optional_key also gets a "?". Passing {} adds no such mark, so the
  // text then shows the columns just as they are declared.
  auto text = [](const TableColumns& t, std::string_view optional_key) {
    // The table name comes from the first column, so the list must hold at least one column;
    // front() on an empty list is undefined.
    std::string out(t.allColumns.front().table);
    out.append(":");
    // The columns are written in declared order, so moving a column changes the text just as
    // renaming it does. For SyncCorpusAuthorizationRecord the result is
    // "syncCorpusAuthorizationRecords: id fingerprint?".
    for (const auto& c : t.allColumns)
      out.append(" ").append(c.name).append(c.optional || c.name == optional_key ? "?" : "");
    return out;
  };
  // The draft is written as declared and the row with its key marked optional, so both sides
  // should read "syncPolicyRecords: id? icloudEnabled ..." for SyncPolicyRecord. A draft that
  // drops, adds or reorders a column fails here. EXPECT is needed because the function returns a
  // string, and a fatal ASSERT compiles only in functions returning void.
  EXPECT_EQ(text(tableColumns<typename R::Draft>(), {}), text(tableColumns<R>(), R::primaryKey));
  return text(tableColumns<R>(), {});
}

// Each call to columns_text does two checks: it compares the draft with its row inside the call,
// and returns the row's text for the comparison with the fixed list below.
TEST(StoredText, EveryTableKeepsItsColumns) {
  // Entries are matched with the list of actual texts by position alone, so a new table must go in
  // at the same place in both lists. A column added to a record has to be added here too, at its
  // exact place in the order and with a "?" if it may be NULL.
  const std::string expected[] = {
      "connectionRecords: id lastOpenedAt? name kind seedPolicy seedSource? createdAt updatedAt wakeOnLANAddress wakesBeforeConnecting jumpHostID?",
      "sshConnectionRecords: id compatibilityUpdatedAt? credentialID? createdAt deviceKeySignIn forwardedEnvironmentJSON forwardsAgent host moshServerPath? moshUDPPortRange? port portForwards startupCommand? timeoutSeconds transcriptPolicy transcriptRetentionDays? transportMode updatedAt username",
      "sftpConnectionRecords: id browserSortKey browserSortsDescending browserViewStyle credentialID? createdAt defaultRemotePath host port showsHiddenFiles timeoutSeconds updatedAt username",
      "rdpConnectionRecords: id audioPlaybackEnabled certificatePolicy usesSharedClipboard colorDepth connectsToAdminSession connectTimeoutSeconds createdAt credentialID? gatewayAddress host isViewOnly keyboardMode microphoneEnabled pinnedCertificateFingerprint? port resolution textSize securityMode sharesFiles updatedAt username usesWindowsTouch",
      "rdpDefaultsRecords: id certificatePolicy usesSharedClipboard colorDepth connectTimeoutSeconds keyboardMode port resolution textSize updatedAt",
      "vncConnectionRecords: id allowsNoAuthentication authenticationPolicy deviceModel usesSharedClipboard createdAt cursorOverlayEnabled displaySelectionIndex displaySelectionMode displayRegionsJSON textSize highPerformanceDesktop highPerformanceHDR highPerformanceAudio fullAccessCredentialID? host isViewOnly naturalScrollDirection orientationSyncEnabled port resolution highPerformanceMode quality scalingMode scrollWheelSensitivity updatedAt viewOnlyCredentialID? syncsKeyboardLanguage",
      "vncDefaultsRecords: id usesSharedClipboard cursorOverlayEnabled highPerformanceDesktop textSize highPerformanceHDR highPerformanceAudio isViewOnly naturalScrollDirection quality scalingMode scrollWheelSensitivity updatedAt",
      "credentialRecords: id kind keychainAccessPolicy keychainAccount keychainService keychainStoragePolicy label publicKeyFingerprint? username? createdAt updatedAt",
      "credentialMutationIntentRecords: id credentialID kind phase targetAccessPolicy targetAccount targetService targetStoragePolicy previousAccessPolicy? previousAccount? previousService? previousStoragePolicy? deletionReason? updatedAt createdAt",
      "knownHostRecords: id fingerprintSHA256 firstSeenAt host keyType lastSeenAt port trust",
      "securitySettingsRecords: id clipboardReadAllowed clipboardWriteAllowed pasteProtectionEnabled requiresBiometricUnlock showsConnectionPreviews updatedAt",
      "syncPolicyRecords: id icloudEnabled keychainSecretsEnabled updatedAt",
      "syncCorpusAuthorizationRecords: id fingerprint?",
      "sessionRecords: id endedAt? historyEpoch startedAt status transcriptPolicy connectionID",
      "sessionHistoryEpochRecords: epoch id",
      "sessionHistoryDeletionRecords: connectionID id",
      "transcriptChunkRecords: id bytes byteCount capturedAt direction sequence sessionID connectionID",
      "transcriptSearchRecords: rowid chunkID sessionID text connectionID",
      "snippetRecords: id name command runsImmediately createdAt updatedAt",
      "terminalConfigurationRecords: id bellBehavior copyOnSelect cursorBlink cursorShape darkThemeReference fontFamily fontSize imageStorageLimitBytes keyRepeatDelay keyRepeatRate lightThemeReference minimumContrast optionAsMeta fontLigatures lineHeight fontThicken padding boldIsBright generatesPalette scrollbackLimit scrollToBottomOnInput scrollToBottomOnOutput selectionClearOnCopy selectionClearOnTyping terminalNotificationsEnabled themeReference themeMode updatedAt",
      "terminalThemeRecords: id name foregroundHex backgroundHex cursorHex cursorTextHex selectionHex selectionForegroundHex? ansiPaletteJSON source provenanceCatalogID? provenanceName? provenanceSourceName? provenanceUpstreamCommit? createdAt updatedAt",
      "appAppearanceSettingsRecords: id appIcon colorScheme updatedAt",
      "inputControlSettingsRecords: id labelStyle itemRawValues updatedAt hiddenItemRawValues",
      "accountDataResetIntentRecords: id requestID kind phase retainedDataDigest?",
  };
  const std::string actual[] = {
      columns_text<ConnectionRecord>(),
      columns_text<SSHConnectionRecord>(),
      columns_text<SFTPConnectionRecord>(),
      columns_text<RDPConnectionRecord>(),
      columns_text<RDPDefaultsRecord>(),
      columns_text<VNCConnectionRecord>(),
      columns_text<VNCDefaultsRecord>(),
      columns_text<CredentialRecord>(),
      columns_text<CredentialMutationIntentRecord>(),
      columns_text<KnownHostRecord>(),
      columns_text<SecuritySettingsRecord>(),
      columns_text<SyncPolicyRecord>(),
      columns_text<SyncCorpusAuthorizationRecord>(),
      columns_text<SessionRecord>(),
      columns_text<SessionHistoryEpochRecord>(),
      columns_text<SessionHistoryDeletionRecord>(),
      columns_text<TranscriptChunkRecord>(),
      columns_text<TranscriptSearchRecord>(),
      columns_text<SnippetRecord>(),
      columns_text<TerminalConfigurationRecord>(),
      columns_text<TerminalThemeRecord>(),
      columns_text<AppAppearanceSettingsRecord>(),
      columns_text<InputControlSettingsRecord>(),
      columns_text<AccountDataResetIntentRecord>(),
  };
  // Checked before the loop because the loop runs to the size of one array and indexes both. With
  // a table added to just one list, it would otherwise pair the wrong entries or read past the
  // end.
  ASSERT_EQ(std::size(actual), std::size(expected));
  // EXPECT lets the loop go on after a mismatch, so one run reports each table that differs.
  for (std::size_t i = 0; i < std::size(actual); ++i) EXPECT_EQ(actual[i], expected[i]);
}

// Every row of `table` as stored: each value's storage class and text.
std::string stored(DatabaseConnection& c, const std::string& table) {
  sqlite3_stmt* s = nullptr;
  // An identifier cannot be bound as a parameter, so the table name is put into the SQL in quotes.
  // SELECT * returns the columns in the order the database table declares them, not the order of
  // the C++ type, so the expected texts also fix the schema's order. ORDER BY rowid gives the rows
  // a definite order.
  const std::string sql = "SELECT * FROM \"" + table + "\" ORDER BY rowid";
  // If preparing fails, SQLite leaves the statement null. The step below then returns an error
  // instead of a row, so the function goes on to return an empty text, which the caller's
  // comparison also rejects.
  EXPECT_EQ(sqlite3_prepare_v2(c.native(), sql.c_str(), -1, &s, nullptr), SQLITE_OK) << table;
  std::string out;
  while (sqlite3_step(s) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      // The number is SQLite's storage class: 1 integer, 2 real, 3 text, 5 NULL. A port of 2222
      // gives "1=2222" and a timeout of 12.5 gives "2=12.5", so a value stored under another class
      // fails even where its text is the same. The class must be read before the text, as asking
      // for text may convert the value and leave its type undefined.
      out.append(i ? "|" : "").append(std::to_string(sqlite3_column_type(s, i))).append("=");
      const auto* text = sqlite3_column_text(s, i);
      // A NULL column has no text and ends as "5=", while an empty string ends as "3=", like the
      // gateway address in the RDP sample. The length comes from SQLite, not from a terminator, so
      // a zero byte inside a value would not cut it short.
      if (text != nullptr)
        out.append(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
    }
    out.append("\n");
  }
  // This statement was prepared directly through SQLite, so it must be finalized here or it would
  // stay open on the connection.
  sqlite3_finalize(s);
  return out;
}

using StoredTextTest = TablesFixture;

// Each case writes to a table of its own, so one database serves them all and every expected text
// is a single line ending in a newline. The samples fix details such as a whole number of seconds
// stored as the real 30.0 and dates stored as text with three decimals.
TEST_F(StoredTextTest, ASampleRowOfEachConnectionTableStoresTheSameText) {
  struct Case {
    std::string table;
    // The samples have different types, so each insert is wrapped in a function with one common
    // signature and the loop below can treat the cases alike.
    std::function<diagnostics::Result<void>(DatabaseConnection&)> insert_sample;
    std::string expected;
  } cases[] = {
      {"connectionRecords", [](DatabaseConnection& c) { return insert(c, sample_common()); },
       "3=c1|3=2023-11-14 22:18:20.000|3=Build box|3=ssh|3=userEditableSeed|3=team.json|3=2023-11-14 22:13:20.123|3=2023-11-14 22:15:00.456|3=aa:bb:cc:dd:ee:ff|1=1|3=j1\n"},
      {"sshConnectionRecords", [](DatabaseConnection& c) { return insert(c, sample_ssh()); },
       "3=c1|3=2020-09-13 12:26:40.000|3=cred-1|3=2023-11-14 22:13:20.123|3=off|3={\"LANG\":\"C.UTF-8\"}|1=1|3=build.example.com|3=/usr/bin/mosh-server|3=60000:61000|1=2222|3=[{\"id\":\"0F8FAD5B-D9CB-469F-A165-70867728950E\",\"kind\":\"remote\",\"port\":8080,\"destinationHost\":\"localhost\",\"destinationPort\":80},\"kept\"]|3=tmux attach|2=12.5|3=enabled|1=14|3=mosh|3=2023-11-14 22:15:00.456|3=alice\n"},
      {"sftpConnectionRecords", [](DatabaseConnection& c) { return insert(c, sample_sftp()); },
       "3=s1|3=modificationDate|1=1|3=columns|5=|3=1970-01-01 00:00:01.000|3=/srv/files|3=files.example.com|1=22|1=1|2=30.0|3=1970-01-01 00:00:02.000|3=bob\n"},
      {"rdpConnectionRecords", [](DatabaseConnection& c) { return insert(c, sample_rdp()); },
       "3=r1|1=1|3=pinnedFingerprint|1=1|3=24|1=1|2=45.0|3=1970-01-01 00:00:03.000|3=cred-2|3=|3=desk.example.com|1=0|3=scancode|1=1|3=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa|1=3390|3=retina|3=moreSpace|3=nlaAllowed|1=1|3=1970-01-01 00:00:04.000|3=carol|1=1\n"},
      {"rdpDefaultsRecords", [](DatabaseConnection& c) { return insert(c, sample_rdp_defaults()); },
       "3=default|3=system|1=1|3=16|2=15.0|3=scancode|1=3389|3=standard|3=larger|3=1970-01-01 00:00:05.000\n"},
      {"vncConnectionRecords", [](DatabaseConnection& c) { return insert(c, sample_vnc()); },
       "3=v1|1=0|3=msLogonIIThroughLocalTunnel|3=Mac14,3|1=1|3=1970-01-01 00:00:06.000|1=1|1=1|3=all|3=[{\"height\":10,\"id\":\"r\",\"label\":\"Top\",\"width\":20,\"x\":0,\"y\":-5}]|3=larger|3=twoDisplays|1=1|1=0|3=cred-3|3=127.0.0.1|1=0|1=1|1=1|1=5901|3=retina|3=fallback|3=full|3=oneToOne|2=2.5|3=1970-01-01 00:00:07.000|5=|1=1\n"},
      {"vncDefaultsRecords", [](DatabaseConnection& c) { return insert(c, sample_vnc_defaults()); },
       "3=default|1=1|1=0|3=twoDisplays|3=moreSpace|1=1|1=1|1=1|1=1|3=full|3=oneToOne|2=0.5|3=1970-01-01 00:00:08.000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // The insert must succeed before the table is read; otherwise the comparison would report an
    // empty table instead of the real failure.
    ASSERT_TRUE(write([&](DatabaseConnection& conn) { return c.insert_sample(conn); }));
    auto text = read_now<std::string>([&](DatabaseConnection& conn) -> diagnostics::Result<std::string> {
      return stored(conn, c.table);
    });
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.expected);
  }
}

// A form's JSON as the row gives it, and the same text after a read and a
// write; the form written over a row whose settings were all changed gives
// back the row.
template <class Row>
void same_json(const Row& row, const std::string& expected) {
  // First direction: the row is turned into a form and written. The comparison is on text, so key
  // order and number format count as well as the values.
  auto text = encode_json(formOf(row));
  ASSERT_TRUE(text) << text.error().report();
  EXPECT_EQ(*text, expected);
  using Form = decltype(formOf(row));
  // The read starts from the fixed text, not from the text just written, so a writer and a reader
  // that changed together would still be caught.
  auto read = decode_json<Form>(expected);
  ASSERT_TRUE(read) << read.error().report();
  EXPECT_EQ(encode_json(*read).value(), expected);
  // The copy keeps the columns a form does not carry, such as createdAt, equal to the original, so
  // the last comparison depends on what the two applied forms do.
  auto changed = row;
  ASSERT_TRUE(applied(changed, Form{}));
  // Shows that the default form really altered the row. Without this, the final equality could
  // pass even if applying a form did nothing.
  EXPECT_FALSE(changed == row);
  ASSERT_TRUE(applied(changed, *read));
  EXPECT_EQ(changed, row);
}

// Real numbers are written with an exponent: 12.5 becomes 1.25E1, 30 becomes 3E1 and 2.5 becomes
// 2.5E0, while integers such as the port stay plain.
TEST(StoredText, EachFormWritesTheSameJson) {
  // The stored portForwards of this sample also hold the element "kept", which the form's JSON
  // leaves out. The row must still compare equal once the form has been applied.
  same_json(sample_ssh(), R"({"credentialID":"cred-1","deviceKeySignIn":"off","forwardsAgent":true,"host":"build.example.com","moshServerPath":"/usr/bin/mosh-server","moshUDPPortRange":"60000:61000","port":2222,"portForwards":[{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","kind":"remote","port":8080,"destinationHost":"localhost","destinationPort":80}],"startupCommand":"tmux attach","timeoutSeconds":1.25E1,"transcriptPolicy":"enabled","transcriptRetentionDays":14,"transportMode":"mosh","username":"alice"})");
  // The sample's credentialID is NULL, and its key is left out instead of being written as null.
  // The browser settings and showsHiddenFiles have columns but no key here.
  same_json(sample_sftp(), R"({"defaultRemotePath":"/srv/files","host":"files.example.com","port":22,"timeoutSeconds":3E1,"username":"bob"})");
  // The gateway address is empty but present, so it is written as "", unlike an absent optional
  // value.
  same_json(sample_rdp(), R"({"audioPlaybackEnabled":true,"certificatePolicy":"pinnedFingerprint","usesSharedClipboard":true,"colorDepth":"24","connectsToAdminSession":true,"connectTimeoutSeconds":4.5E1,"credentialID":"cred-2","gatewayAddress":"","host":"desk.example.com","isViewOnly":false,"keyboardMode":"scancode","microphoneEnabled":true,"pinnedCertificateFingerprint":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","port":3390,"resolution":"retina","textSize":"moreSpace","securityMode":"nlaAllowed","sharesFiles":true,"username":"carol","usesWindowsTouch":true})");
  // The JSON shape differs from the columns here: three highPerformance columns become one nested
  // object, quality becomes qualityPreset, and the region list stored as text becomes a real
  // array. deviceModel, resolution and syncsKeyboardLanguage have no key.
  same_json(sample_vnc(), R"({"allowsNoAuthentication":false,"authenticationPolicy":"msLogonIIThroughLocalTunnel","usesSharedClipboard":true,"cursorOverlayEnabled":true,"displaySelectionIndex":1,"displaySelectionMode":"all","displayRegions":[{"height":10,"id":"r","label":"Top","width":20,"x":0,"y":-5}],"highPerformanceSettings":{"desktop":"twoDisplays","allowsHDR":true,"soundEnabled":false},"fullAccessCredentialID":"cred-3","host":"127.0.0.1","isViewOnly":false,"naturalScrollDirection":true,"orientationSyncEnabled":true,"port":5901,"highPerformanceMode":"fallback","qualityPreset":"full","scalingMode":"oneToOne","textSize":"larger","scrollWheelSensitivity":2.5E0})");
}

}  // namespace
