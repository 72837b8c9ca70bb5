/*
 * Checks how credential, mutation intent, known host, security and sync records pass between C++
 * values and SQLite rows. Most tests write records through the fixture's write, read them back
 * through read_now, and compare whole values. Others hand decode a list of SQL literals in column
 * order, which lets them present texts, NULLs and dates that the typed insert would not produce.
 * Because those literals are positional, a change in a record's column order means changing them
 * too. Within a test the steps build on each other, since later checks count on the rows left by
 * earlier writes. The last two tests need no database.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>

#include <sqlite3.h>

#include "records/credential_mutation_intent_record.hpp"
#include "records/credential_record.hpp"
#include "records/known_host_record.hpp"
#include "records/security_settings_record.hpp"
#include "records/sync_policy_record.hpp"
#include "test_support.hpp"

namespace {

using namespace records;
using diagnostics::Result;

// Keeps the milliseconds, which the stored date text has room for: 1'700'000'000'123 is 2023-11-14
// 22:13:20.123 UTC.
Date at_ms(std::int64_t ms) { return Date(std::chrono::milliseconds(ms)); }

using TablesTest = records_test::TablesFixture;

// Returns a new value on each call, so a test can change one field without touching the others'
// sample. One optional field is set and the other absent, so a round trip covers both states. The
// initializers are positional and follow the column order.
CredentialRecord credential() {
  return {"c1", CredentialKind::PrivateKey, CredentialAccessPolicy::Standard, "alice", "kestrune.ssh",
          CredentialKeychainStoragePolicy::ICloud, "Work key", std::string("SHA256:abc"), std::nullopt,
          at_ms(1'700'000'000'123), at_ms(1'700'000'100'456)};
}

// Compares each record's column list with its draft's. The two must agree in count and in SELECT
// fragment, while the row alone names a primary key.
TEST_F(TablesTest, ColumnsCountsAndFragments) {
  struct Case {
    TableColumns cols;
    TableColumns draft;
    std::size_t count;
    std::string_view first;
    std::string_view last;
  } cases[] = {
      {tableColumns<CredentialRecord>(), tableColumns<CredentialRecord::Draft>(), 11, "id", "updatedAt"},
      {tableColumns<CredentialMutationIntentRecord>(), tableColumns<CredentialMutationIntentRecord::Draft>(), 15, "id",
       "createdAt"},
      {tableColumns<KnownHostRecord>(), tableColumns<KnownHostRecord::Draft>(), 8, "id", "trust"},
      {tableColumns<SecuritySettingsRecord>(), tableColumns<SecuritySettingsRecord::Draft>(), 7, "id", "updatedAt"},
      {tableColumns<SyncPolicyRecord>(), tableColumns<SyncPolicyRecord::Draft>(), 4, "id", "updatedAt"},
      {tableColumns<SyncCorpusAuthorizationRecord>(), tableColumns<SyncCorpusAuthorizationRecord::Draft>(), 2, "id",
       "fingerprint"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.cols.count(), c.count);
    EXPECT_EQ(c.draft.count(), c.count);
    // Holds as long as each column of these tables may be written; a read-only column would make
    // the two lists differ.
    EXPECT_EQ(c.cols.writableColumns, c.cols.allColumns);
    EXPECT_EQ(c.cols.allColumns.front().name, c.first);
    EXPECT_EQ(c.cols.allColumns.back().name, c.last);
    // Asserted first because the next line dereferences it.
    ASSERT_TRUE(c.cols.primaryKey);
    EXPECT_EQ(c.cols.primaryKey->name, "id");
    // A draft's id may be absent until the insert supplies one, so the draft type declares no
    // primary key.
    EXPECT_FALSE(c.draft.primaryKey);
    EXPECT_EQ(c.cols.queryFragment, c.draft.queryFragment);
  }
  // Fixes the fragment's exact form: every column quoted and qualified with its quoted table name,
  // joined by a comma and a space.
  EXPECT_EQ(tableColumns<SyncPolicyRecord>().queryFragment,
            "\"syncPolicyRecords\".\"id\", \"syncPolicyRecords\".\"icloudEnabled\", "
            "\"syncPolicyRecords\".\"keychainSecretsEnabled\", \"syncPolicyRecords\".\"updatedAt\"");
  // In this table updatedAt comes before createdAt, the reverse of credentialRecords. Both are
  // dates, so swapping them would keep the count and still decode, but into the wrong fields;
  // hence the two positions are checked by index.
  auto intents = tableColumns<CredentialMutationIntentRecord>();
  EXPECT_EQ(intents.allColumns[13].name, "updatedAt");
  EXPECT_EQ(intents.allColumns[14].name, "createdAt");
  EXPECT_EQ(Selection<KnownHostRecord>::columns().columnCount(), 8u);
  EXPECT_EQ(selectSql<SyncCorpusAuthorizationRecord>(),
            "SELECT \"syncCorpusAuthorizationRecords\".\"id\", \"syncCorpusAuthorizationRecords\".\"fingerprint\" "
            "FROM \"syncCorpusAuthorizationRecords\"");
}

TEST_F(TablesTest, EveryTableRoundTripsAndDraftsWriteTheSameColumns) {
  // The five absent values are the four previous... columns and the deletion reason. The two dates
  // differ, 5 ms for updatedAt and 3 ms for createdAt, so a swap would show in the comparison.
  CredentialMutationIntentRecord intent{"i1", "c1", CredentialMutationIntentRecord::Kind::Write,
                                        CredentialMutationIntentRecord::Phase::Prepared,
                                        CredentialAccessPolicy::UserPresence, "alice", "kestrune.ssh",
                                        CredentialKeychainStoragePolicy::LocalDeviceOnly, std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt, std::nullopt, at_ms(5), at_ms(3)};
  KnownHostRecord host{KnownHostRecord::stableID("fe80::1", 22, "ssh-ed25519"), "SHA256:xyz", at_ms(1), "fe80::1",
                       "ssh-ed25519", at_ms(2), 22, KnownHostTrust::Trusted};
  SecuritySettingsRecord security{"s", true, false, true, false, true, at_ms(9)};
  SyncPolicyRecord policy{"p", true, false, at_ms(10)};
  SyncCorpusAuthorizationRecord corpus{"a", std::nullopt};
  ASSERT_TRUE(write([&](DatabaseConnection& c) -> Result<void> {
    // Building the braced list runs all six inserts before the loop looks at a single result. The
    // loop then returns the first failure, which makes the whole write fail.
    for (auto r : {insert(c, credential()), insert(c, intent), insert(c, host), insert(c, security), insert(c, policy),
                   insert(c, corpus)})
      if (!r) return r;
    return {};
  }));
  // The argument serves just to deduce the record type; its value is ignored. The result is the
  // entire table, so comparing it with a one-element vector also proves that no extra row is
  // there.
  auto read = [&]<class R>(const R&) {
    return read_now<std::vector<R>>([](DatabaseConnection& c) { return fetchAll<R>(c); }).value();
  };
  EXPECT_EQ(read(credential()), std::vector{credential()});
  EXPECT_EQ(read(intent), std::vector{intent});
  EXPECT_EQ(read(host), std::vector{host});
  EXPECT_EQ(read(security), std::vector{security});
  EXPECT_EQ(read(policy), std::vector{policy});
  EXPECT_EQ(read(corpus), std::vector{corpus});

  // Drafts made from rows write the same values, the key included; a draft
  // without a key gets a new lower-case UUID.
  ASSERT_TRUE(write([&](DatabaseConnection& c) -> Result<void> {
    (void)deleteWhere<KnownHostRecord>(c, "");
    // The table is emptied first because the draft carries the same id as the row inserted above,
    // and a second row with that key would be refused.
    return insert(c, KnownHostRecord::Draft(host));
  }));
  EXPECT_EQ(read(host), std::vector{host});
  SyncPolicyRecord::Draft keyless(policy);
  // Just the key is removed, so the new row repeats the other values of the stored policy and
  // differs from it in id alone.
  keyless.id.reset();
  ASSERT_TRUE(write([&](DatabaseConnection& c) { return insert(c, keyless); }));
  auto policies = read(policy);
  ASSERT_EQ(policies.size(), 2u);
  // The read asks for no order, so the new row may come first or second; it is found as the one
  // whose id is not "p".
  auto fresh = policies[0].id == "p" ? policies[1] : policies[0];
  // A UUID in text form has 32 hexadecimal digits and 4 hyphens, 36 characters in all. Parsing it
  // and writing it again must give the same text, which also checks the letter case.
  EXPECT_EQ(fresh.id.size(), 36u);
  EXPECT_EQ(uuid_text(*parse_uuid(fresh.id)), fresh.id);
}

// Shows which fields decide that two credentials are the same keychain item. The second one has a
// new id and another access policy and is still refused; changing its storage policy is enough to
// let it in.
TEST_F(TablesTest, UniqueKeychainItemsAndKnownHosts) {
  ASSERT_TRUE(write([&](DatabaseConnection& c) { return insert(c, credential()); }));
  auto same_item = credential();
  same_item.id = "c2";
  same_item.keychainAccessPolicy = CredentialAccessPolicy::UserPresence;
  auto r = write([&](DatabaseConnection& c) { return insert(c, same_item); });
  ASSERT_FALSE(r);
  // The clash must arrive as a Constraint error, so callers can tell a duplicate from other
  // database failures.
  EXPECT_TRUE(r.error().is(DatabaseErrc::Constraint));
  same_item.keychainStoragePolicy = CredentialKeychainStoragePolicy::LocalDeviceOnly;
  // This uses the id "c2" again, so it would also fail if the refused insert had left a row
  // behind.
  EXPECT_TRUE(write([&](DatabaseConnection& c) { return insert(c, same_item); }));
}

// The cached statements of a connection that still hold a value bound to them.
std::vector<std::string> statements_holding(DatabaseConnection& c, std::string_view value) {
  std::vector<std::string> out;
  // Passing null starts the walk at the connection's first prepared statement, and each later call
  // gives the next one. Finalized statements are no longer listed, so what is found here is what
  // the connection still keeps.
  for (sqlite3_stmt* s = sqlite3_next_stmt(c.native(), nullptr); s != nullptr; s = sqlite3_next_stmt(c.native(), s)) {
    // SQLite returns the SQL with the bound values written in place of the parameters; a cleared
    // parameter shows as NULL. The text is allocated by SQLite and must be released with
    // sqlite3_free. It can be null, hence the check before searching, and freeing null does
    // nothing.
    char* sql = sqlite3_expanded_sql(s);
    if (sql != nullptr && std::string_view(sql).find(value) != std::string_view::npos) out.emplace_back(sql);
    sqlite3_free(sql);
  }
  return out;
}

// A cached statement that failed must not go on holding its bound values, which could be private.
// Each fetch, count and delete helper is made to fail with a marker bound, and the connection's
// statements are then searched for it.
TEST_F(TablesTest, AStatementThatFailsKeepsNothingBoundToIt) {
  KnownHostRecord first{KnownHostRecord::stableID("fe80::1", 22, "ssh-ed25519"), "SHA256:a", at_ms(1), "fe80::1",
                        "ssh-ed25519", at_ms(2), 22, KnownHostTrust::Trusted};
  auto second = first;
  second.id = KnownHostRecord::stableID("fe80::2", 23, "ssh-ed25519");
  // The second row needs a port other than 22, because the query below lets port 22 through and
  // fails on any other.
  second.port = 23;
  ASSERT_TRUE(write([&](DatabaseConnection& c) -> Result<void> {
    if (auto r = insert(c, first); !r) return r;
    return insert(c, second);
  }));
  // The first row reads; the second fails its step (abs() of the smallest integer overflows).
  static constexpr std::string_view kFailsAtPort23 =
      R"(WHERE abs(CASE WHEN "port" = 22 THEN 0 ELSE ?1 END) >= 0 AND ?2 IS NOT NULL ORDER BY "port")";
  // Bound as ?2 in each query, whose "IS NOT NULL" test gives the parameter a use. The text is
  // distinctive, so finding it in a statement means that a binding survived.
  const std::string marker = "a-value-nobody-should-keep";
  // The failing calls and the search run inside one read because both must use the same
  // connection; another connection would list its own statements.
  const auto checked = read_now<std::monostate>([&](DatabaseConnection& c) -> Result<std::monostate> {
    // The range of a 64-bit signed integer has no positive counterpart for its smallest value, so
    // SQLite's abs() raises an error instead of returning a result.
    const std::int64_t smallest = INT64_MIN;
    struct Case {
      const char* what;
      // Returns true when the call reported an error, which is the outcome wanted here.
      std::function<bool()> fails;
    } cases[] = {
        {"fetchAll", [&] { return !fetchAll<KnownHostRecord>(c, kFailsAtPort23, smallest, marker); }},
        {"fetchOne", [&] {
           // Here abs() does not depend on the row, so no row is read before the error, unlike the
           // fetchAll case, which fails after one good row.
           return !fetchOne<KnownHostRecord>(c, R"(WHERE abs(?1) >= 0 AND ?2 IS NOT NULL)", smallest, marker);
         }},
        {"countWhere", [&] {
           return !countWhere<KnownHostRecord>(c, R"(WHERE abs(?1) >= 0 AND ?2 IS NOT NULL)", smallest, marker);
         }},
        {"deleteWhere", [&] {
           return !deleteWhere<KnownHostRecord>(c, R"(WHERE abs(?1) >= 0 AND ?2 IS NOT NULL)", smallest, marker);
         }},
    };
    for (const auto& k : cases) {
      EXPECT_TRUE(k.fails()) << k.what;
      // Searched after each call, so a leftover is blamed on the helper that caused it. Comparing
      // with an empty list makes a failure print the SQL that still holds the marker.
      EXPECT_EQ(statements_holding(c, marker), std::vector<std::string>{}) << k.what;
    }
    return std::monostate{};
  });
  EXPECT_TRUE(checked) << checked.error().report();
  // A plain read afterwards must still find both rows: the failed delete removed nothing, and the
  // failed statements do not block later ones.
  const auto rows = read_now<std::vector<KnownHostRecord>>(
      [](DatabaseConnection& c) { return fetchAll<KnownHostRecord>(c); });
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
}

TEST_F(TablesTest, ValuesTheStoreDoesNotWriteAreRefused) {
  auto bad_text = credential();
  // The byte 0xff cannot occur in valid UTF-8, so the text is refused before it can be stored.
  bad_text.label = "a\xff";
  auto r = write([&](DatabaseConnection& c) { return insert(c, bad_text); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(DatabaseErrc::InvalidValue));
  auto bad_date = credential();
  // Stored dates have a four-digit year, and 10000 needs five, so this is the first instant that
  // does not fit.
  bad_date.createdAt = Date(std::chrono::sys_days(std::chrono::year(10000) / 1 / 1));
  r = write([&](DatabaseConnection& c) { return insert(c, bad_date); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(DatabaseErrc::InvalidValue));
  // Doubles are tried on a bare statement, as the records in these tests have no such field.
  // SQLite itself would turn NaN into NULL without an error, so the refusal must come from the
  // bind. The test is inverted: a bind that succeeds returns an error and fails the check.
  auto nan = read_now<std::monostate>([](DatabaseConnection& c) -> Result<std::monostate> {
    auto s = c.prepare("SELECT ?1");
    if (!s) return std::move(s).error();
    for (double d : {std::nan(""), double(INFINITY), -double(INFINITY)})
      if (auto b = (*s)->bind_double(1, d); b) return diagnostics::Error(DatabaseErrc::Other);
    return std::monostate{};
  });
  EXPECT_TRUE(nan);
  // The refused inserts must not leave a partial row.
  EXPECT_EQ(read_now<std::int64_t>([](DatabaseConnection& c) {
                return countWhere<CredentialRecord>(c);
              }).value(),
            0);
}

// A valid row as SQL literals in column order. The first date has milliseconds and the second has
// none, and both forms must be readable.
constexpr const char* kCredential =
    "'c1', 'password', 'standard', 'alice', 'svc', 'localDeviceOnly', 'label', NULL, NULL, "
    "'2024-03-05 14:07:09.250', '2024-03-05 14:07:09'";

// Rows may carry values this build does not know, so these fields read an unknown text as a
// fallback: userPresence for access, localDeviceOnly for storage and password for the kind.
// Matching is exact, so "icloud" is unknown although "iCloud" is not.
TEST_F(TablesTest, SyncedEnumerationsReadUnknownTextsAsTheirFallbackAndKeepThem) {
  struct Case {
    const char* access;
    const char* storage;
    const char* kind;
    CredentialAccessPolicy expected_access;
    CredentialKeychainStoragePolicy expected_storage;
    CredentialKind expected_kind;
    bool recognized;
  } cases[] = {
      {"userPresence", "iCloud", "privateKey", CredentialAccessPolicy::UserPresence,
       CredentialKeychainStoragePolicy::ICloud, CredentialKind::PrivateKey, true},
      {"UserPresence", "icloud", "PrivateKey", CredentialAccessPolicy::UserPresence,
       CredentialKeychainStoragePolicy::LocalDeviceOnly, CredentialKind::Password, false},
      {"", "", "", CredentialAccessPolicy::UserPresence, CredentialKeychainStoragePolicy::LocalDeviceOnly,
       CredentialKind::Password, false},
      {"standard", "somewhereElse", "certificate", CredentialAccessPolicy::Standard,
       CredentialKeychainStoragePolicy::LocalDeviceOnly, CredentialKind::Password, false},
  };
  for (const auto& c : cases) {
    // The texts go in column order: kind, access policy, account, service, storage policy.
    auto r = decode<CredentialRecord>(std::string("'c1', '") + c.kind + "', '" + c.access +
                                      "', 'alice', 'svc', '" + c.storage +
                                      "', 'label', NULL, NULL, '2024-03-05 14:07:09.250', '2024-03-05 14:07:09'");
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->keychainAccessPolicy.value(), c.expected_access) << c.access;
    EXPECT_EQ(r->keychainStoragePolicy.value(), c.expected_storage) << c.storage;
    EXPECT_EQ(r->kind.value(), c.expected_kind) << c.kind;
    // Tells a real "password" from the fallback, which value() alone cannot do.
    EXPECT_EQ(r->kind.isRecognized(), c.recognized) << c.kind;
  }
  // An unknown text is written back while the field is unchanged, and replaced once set.
  auto r = decode<CredentialRecord>("'c1', 'certificate', 'biometry', 'alice', 'svc', 'iCloud', 'label', NULL, NULL, "
                                    "'2024-03-05 14:07:09.250', '2024-03-05 14:07:09'");
  ASSERT_TRUE(r);
  ASSERT_TRUE(write([&](DatabaseConnection& c) { return insert(c, *r); }));
  // Reads the column with plain SQL, going around the record types, because those would show the
  // fallback instead of the stored text.
  auto raw = [&](const char* column) {
    return read_now<std::string>([&](DatabaseConnection& c) -> Result<std::string> {
             auto s = c.prepare(std::string("SELECT \"") + column + "\" FROM \"credentialRecords\"");
             if (!s) return std::move(s).error();
             (void)(*s)->step();
             // The text is taken before the reset, after which the row's column values are no
             // longer available.
             auto t = (*s)->column_text(0);
             (*s)->reset();
             return t;
           })
        .value();
  };
  EXPECT_EQ(raw("kind"), "certificate");
  EXPECT_EQ(raw("keychainAccessPolicy"), "biometry");
  r->keychainAccessPolicy = CredentialAccessPolicy::Standard;
  // The row with this id exists already, so an upsert is needed where an insert would be refused.
  ASSERT_TRUE(write([&](DatabaseConnection& c) { return upsert(c, *r); }));
  EXPECT_EQ(raw("keychainAccessPolicy"), "standard");
  // Setting the access policy must not rewrite the other unknown field: "certificate" is still
  // stored, not the fallback "password".
  EXPECT_EQ(raw("kind"), "certificate");
}

// Each text is decoded both as a row and as a draft. They differ on a NULL key, which the row
// reports as missing and the draft accepts. A NULL label fails for both.
TEST_F(TablesTest, DecodingFailsOnTheFirstBadColumnThenOnMissingOnes) {
  struct Case {
    std::string row;
    // An empty optional means that decoding is expected to succeed.
    std::optional<DecodingErrc> row_error;
    std::optional<DecodingErrc> draft_error;
  } cases[] = {
      {kCredential, std::nullopt, std::nullopt},
      {std::string(kCredential).replace(0, 4, "NULL"), DecodingErrc::MissingRequiredColumn, std::nullopt},
      {"'c1', 'password', 'standard', 'alice', 'svc', 'localDeviceOnly', NULL, NULL, NULL, "
       "'2024-03-05 14:07:09.250', '2024-03-05 14:07:09'",
       DecodingErrc::MissingRequiredColumn, DecodingErrc::MissingRequiredColumn},
      {"NULL, 'password', 'standard', 'alice', 'svc', 'localDeviceOnly', 'l', NULL, NULL, "
       "'2024-03-05T14:07:09', '2024-03-05 14:07:09'",
       DecodingErrc::DataCorrupted, DecodingErrc::DataCorrupted},
      {"'c1', 'password', 'standard', 'alice', 'svc', 'localDeviceOnly', 'l', NULL, NULL, "
       "'2024-03-05 14:07:09+00:00', '2024-03-05 14:07:09'",
       DecodingErrc::DataCorrupted, DecodingErrc::DataCorrupted},
  };
  // The fourth case has a NULL id and a date written with a "T". Although the id comes first, the
  // result is DataCorrupted: a bad value outranks a missing one. The fifth shows that a date with
  // a zone offset is refused as well.
  for (const auto& c : cases) {
    auto row = decode<CredentialRecord>(c.row);
    auto draft = decode<CredentialRecord::Draft>(c.row);
    if (c.row_error) {
      ASSERT_FALSE(row) << c.row;
      EXPECT_TRUE(row.error().is(*c.row_error)) << c.row << ": " << row.error().report();
    } else {
      EXPECT_TRUE(row) << c.row;
    }
    if (c.draft_error) {
      ASSERT_FALSE(draft) << c.row;
      EXPECT_TRUE(draft.error().is(*c.draft_error)) << c.row;
    } else {
      ASSERT_TRUE(draft) << c.row;
    }
  }
  auto empty_texts = decode<CredentialRecord>(
      "'c1', 'password', 'standard', 'alice', 'svc', 'localDeviceOnly', 'l', '', '', "
      "'2024-03-05 14:07:09.250', '2024-03-05 14:07:09'");
  ASSERT_TRUE(empty_texts);
  // An empty text in an optional column is a value, not an absence, and must stay distinct from
  // NULL.
  EXPECT_EQ(empty_texts->username, std::optional<std::string>(""));
  // A date stored without a fraction reads as the exact second, 14:07:09.000 here.
  EXPECT_EQ(empty_texts->updatedAt, Date(std::chrono::sys_days(std::chrono::year(2024) / 3 / 5)) +
                                        std::chrono::hours(14) + std::chrono::minutes(7) + std::chrono::seconds(9));
}

// Unlike the synced enumerations, these have no fallback: an unknown kind, phase, reason or trust
// makes the whole row fail with DataCorrupted.
TEST_F(TablesTest, PlainEnumerationsFailTheRowOnUnknownTexts) {
  const std::string tail =
      "'standard', 'a', 's', 'localDeviceOnly', NULL, NULL, NULL, NULL, %REASON%, "
      "'2024-01-01 00:00:00.000', '2024-01-01 00:00:00.000'";
  // Builds a row from SQL literals, so the caller supplies the quotes and can pass a bare NULL.
  // The placeholder is 8 characters long, which is the length replaced.
  auto intent = [&](const std::string& id, const std::string& kind, const std::string& phase, const std::string& reason) {
    std::string t = tail;
    t.replace(t.find("%REASON%"), 8, reason);
    return decode<CredentialMutationIntentRecord>(id + ", 'c', " + kind + ", " + phase + ", " + t);
  };
  EXPECT_TRUE(intent("'i'", "'write'", "'prepared'", "NULL"));
  EXPECT_TRUE(intent("'i'", "'deletion'", "'storageCommitted'", "'orphaned'"));
  // Each tuple has a single bad text, in turn a kind, a phase, an empty phase and a reason, so
  // each failure can be traced to one column.
  for (auto [kind, phase, reason] : {std::tuple{"'Write'", "'prepared'", "NULL"}, std::tuple{"'write'", "'Prepared'", "NULL"},
                                     std::tuple{"'write'", "''", "NULL"}, std::tuple{"'deletion'", "'prepared'", "'Reset'"}}) {
    auto r = intent("'i'", kind, phase, reason);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(DecodingErrc::DataCorrupted)) << kind << phase << reason;
  }
  // A bad kind is reported ahead of a missing key.
  auto both = intent("NULL", "'Write'", "'prepared'", "NULL");
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().is(DecodingErrc::DataCorrupted));
  // An unknown policy in an optional column reads as the fallback, not as absent.
  auto previous = decode<CredentialMutationIntentRecord>(
      "'i', 'c', 'write', 'prepared', 'nope', 'a', 's', 'nope', 'nope', NULL, NULL, 'nope', NULL, "
      "'2024-01-01 00:00:00.000', '2024-01-01 00:00:00.000'");
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->targetAccessPolicy.value(), CredentialAccessPolicy::UserPresence);
  // Checked before the value is read: falling back to absent would lose the fact that a previous
  // policy was stored.
  ASSERT_TRUE(previous->previousStoragePolicy);
  EXPECT_EQ(previous->previousStoragePolicy->value(), CredentialKeychainStoragePolicy::LocalDeviceOnly);
  for (const char* trust : {"'Trusted'", "''"}) {
    auto host = decode<KnownHostRecord>(std::string("'h:22:t', 'fp', '2024-01-01 00:00:00', 'h', 't', "
                                                    "'2024-01-01 00:00:00', 22, ") + trust);
    ASSERT_FALSE(host);
    EXPECT_TRUE(host.error().is(DecodingErrc::DataCorrupted));
  }
}

// The stored 2 reads as true and 0 as false. NULL is not taken for false: in a required column it
// is an error.
TEST_F(TablesTest, BooleansReadAnyNonZeroAsTrue) {
  auto r = decode<SyncPolicyRecord>("'p', 2, 0, '2024-01-01 00:00:00'");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->icloudEnabled);
  EXPECT_FALSE(r->keychainSecretsEnabled);
  auto missing = decode<SyncPolicyRecord>("'p', 1, NULL, '2024-01-01 00:00:00'");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(DecodingErrc::MissingRequiredColumn));
  // The draft takes a NULL id as no key yet.
  auto draft = decode<SyncPolicyRecord::Draft>("NULL, 1, 0, '2024-01-01 00:00:00'");
  ASSERT_TRUE(draft);
  EXPECT_FALSE(draft->id);
  auto corpus = decode<SyncCorpusAuthorizationRecord>("'a', NULL");
  ASSERT_TRUE(corpus);
  EXPECT_FALSE(corpus->fingerprint);
}

// The id is host, port and key type joined by colons. The host may itself contain colons, as
// "fe80::1:22:ssh-ed25519" shows, so an id should be compared whole and not split at the first
// colon. The port is written as given, even when it is 0 or negative.
TEST(KnownHostIds, StableIdJoinsWithoutEscaping) {
  EXPECT_EQ(KnownHostRecord::stableID("example.com", 0, "ssh-rsa"), "example.com:0:ssh-rsa");
  EXPECT_EQ(KnownHostRecord::stableID("h", -22, "t"), "h:-22:t");
  EXPECT_EQ(KnownHostRecord::stableID("fe80::1", 22, "ssh-ed25519"), "fe80::1:22:ssh-ed25519");
}

// A mutation names one setting and its new value. The five paths match the five boolean columns of
// the security settings, in column order; id and updatedAt have none.
TEST(Mutations, CasePathsAndApplication) {
  auto paths = SecuritySettingsMutation::allCasePaths();
  ASSERT_EQ(paths.size(), 5u);
  EXPECT_EQ(paths[0].name, "clipboardReadAllowed");
  EXPECT_EQ(paths[4].name, "showsConnectionPreviews");
  // All settings start as false, so the change to true can be seen.
  SecuritySettingsRecord row{"s", false, false, false, false, false, Date{}};
  SecuritySettingsMutation::pasteProtectionEnabled(true).apply(row);
  EXPECT_TRUE(row.pasteProtectionEnabled);
  EXPECT_EQ(SyncPolicyMutation::icloudEnabled(true), SyncPolicyMutation::icloudEnabled(true));
  EXPECT_FALSE(SyncPolicyMutation::icloudEnabled(true) == SyncPolicyMutation::icloudEnabled(false));
  // Both carry true, so the difference must come from which setting they name; equality needs the
  // setting and the value to agree.
  EXPECT_FALSE(SyncPolicyMutation::icloudEnabled(true) == SyncPolicyMutation::keychainSecretsEnabled(true));
  auto sync = SyncPolicyMutation::allCasePaths();
  ASSERT_EQ(sync.size(), 2u);
  EXPECT_EQ(sync[0].name, "icloudEnabled");
  // The value here is false, yet the path matches, since it looks at which setting is named.
  EXPECT_TRUE(sync[1].matches(SyncPolicyMutation::keychainSecretsEnabled(false)));
}

}  // namespace
