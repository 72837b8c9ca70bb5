/*
 * Opens real SQLite files through records::Database and checks what ends up on disk. Raw sqlite3
 * helpers prepare and inspect those files, so the results do not depend on the class being tested.
 * Where an open or a write must be refused, the file is hashed before and after, so a refusal also
 * has to leave its bytes alone. The hash covers the main file only, which is why some tests close
 * the database or fold in its log first.
 */
#include "records/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <boost/asio/io_context.hpp>

#include "crypto/sha2.hpp"
#include "records/credential_record.hpp"
#include "records/known_host_record.hpp"
#include "records/sync_policy_record.hpp"
#include "records/table.hpp"
#include "test_support.hpp"
#include "kr_test_paths.h"

namespace {

using records::DatabaseErrc;
using records_test::TempDir;

// Returns the raw digest bytes, not hex, since the value is only compared. A file that cannot be
// opened reads as empty and gets the hash of empty input, so an equality check alone does not
// prove that the file exists.
std::string file_hash(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto d = crypto::sha256(bytes);
  return std::string(d.begin(), d.end());
}

// The zero timeout makes a lock conflict fail at once instead of waiting, which the exclusive-lock
// test relies on. The executor belongs to `io`, so `io` must outlive any database opened with
// these options.
records::DatabaseOptions options(const std::filesystem::path& p, boost::asio::io_context& io) {
  records::DatabaseOptions o;
  o.path = p;
  o.executor = io.get_executor();
  o.busy_timeout = std::chrono::milliseconds(0);
  o.watch_other_processes = false;
  return o;
}

// Opening read-only means that the check cannot alter the file or create a missing one. The
// statement is finalized before the close because sqlite3_close refuses while statements are still
// open.
std::int64_t user_version(const std::filesystem::path& p) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr);
  sqlite3_step(s);
  auto v = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return v;
}

// Creates the file if it is missing, which is how tests seed a database, and runs several
// statements from one string. The ASSERT needs a void function and leaves only this helper, so the
// calling test carries on after a failed open.
void raw_exec(const std::filesystem::path& p, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// The path names a file that does not exist until a test creates it. A database held in a test
// body is destroyed before these members, so it closes while its executor and directory still
// exist.
class DatabaseTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return temp.path / "records.sqlite"; }
  TempDir temp;
  boost::asio::io_context io;
};

TEST_F(DatabaseTest, MakesTheSchemaFromNothingAndReopeningChangesNothing) {
  {
    // The inner scope closes the database before the file is examined, so the hash is taken of a
    // file at rest.
    auto db = records::Database::open(options(file(), io));
    ASSERT_TRUE(db) << db.error().report();
  }
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file-type bits, leaving the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(user_version(file()), records::schemaVersion());
  auto before = file_hash(file());
  {
    auto db = records::Database::open(options(file(), io));
    ASSERT_TRUE(db);
    auto tables = (*db)->read_now<std::vector<std::string>>(
        [](records::DatabaseConnection& c) -> diagnostics::Result<std::vector<std::string>> {
          auto s = c.prepare("SELECT name FROM sqlite_schema WHERE type = 'table'");
          if (!s) return std::move(s).error();
          // A failed step ends the loop just as the last row does, so a read error would show up
          // below as missing names.
          std::vector<std::string> names;
          while ((*s)->step().value_or(false)) names.push_back((*s)->column_text(0));
          (*s)->reset();
          return names;
        });
    ASSERT_TRUE(tables);
    // Naming some tables gives a readable failure, while the total below catches extra ones. The
    // filter's prefix ends in an underscore, so a table called exactly transcriptSearchRecords is
    // still counted.
    for (const char* name : {"credentialRecords", "credentialMutationIntentRecords", "knownHostRecords",
                             "securitySettingsRecords", "syncPolicyRecords", "syncCorpusAuthorizationRecords"})
      EXPECT_NE(std::find(tables->begin(), tables->end(), name), tables->end()) << name;
    // The full-text table's own shadow tables are not the schema's.
    EXPECT_EQ(std::count_if(tables->begin(), tables->end(),
                            [](const std::string& n) { return !n.starts_with("transcriptSearchRecords_"); }),
              24);
  }
  EXPECT_EQ(file_hash(file()), before);
}

TEST_F(DatabaseTest, ANewerSchemaIsRefusedAndLeftUntouched) {
  // The version only has to be above records::schemaVersion(); 999 leaves room for the schema to
  // grow.
  raw_exec(file(), "CREATE TABLE t(x); PRAGMA user_version = 999;");
  auto before = file_hash(file());
  auto db = records::Database::open(options(file(), io));
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().is(DatabaseErrc::TooNew));
  EXPECT_EQ(file_hash(file()), before);
}

TEST_F(DatabaseTest, AFailedMigrationLeavesTheFileAsItWas) {
  // A version-0 file that already has a table of that name: version 1 cannot be made.
  raw_exec(file(), "CREATE TABLE \"credentialRecords\"(x); INSERT INTO \"credentialRecords\" VALUES (1);");
  // SQLite gives a new file user_version 0, so the open starts from the first migration and
  // collides with the existing table. The hash then shows that nothing made before the collision
  // was kept.
  auto before = file_hash(file());
  auto db = records::Database::open(options(file(), io));
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().is(DatabaseErrc::MigrationFailed)) << db.error().report();
  EXPECT_EQ(file_hash(file()), before);
  EXPECT_EQ(user_version(file()), 0);
}

TEST_F(DatabaseTest, DamagedTruncatedAndForeignFilesAreRefusedUntouched) {
  {
    auto db = records::Database::open(options(file(), io));
    ASSERT_TRUE(db);
    // Enough rows to spread the file over several pages, so that the damage below hits stored
    // data.
    for (int i = 0; i < 200; ++i) {
      std::string host = std::string("h").append(std::to_string(i));
      records::KnownHostRecord r{records::KnownHostRecord::stableID(host, 22, "ssh-ed25519"),
                                 std::string("SHA256:").append(43, 'a'), records::Date{}, host,
                                 "ssh-ed25519", records::Date{}, 22, records::KnownHostTrust::Trusted};
      ASSERT_TRUE((*db)->write_now<std::monostate>(
          [&](records::DatabaseConnection& c) -> diagnostics::Result<std::monostate> {
            if (auto ok = records::insert(c, r); !ok) return std::move(ok).error();
            return std::monostate{};
          }));
    }
  }
  // Moves the write-ahead log into the main file and then leaves that journal mode, so a copy of
  // this one file is complete and no leftover log can hide the damage.
  raw_exec(file(), "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;");
  auto size = std::filesystem::file_size(file());
  // The garbage is written at offset 2 * 4096 = 8192, so the file must reach past that point or
  // the write would extend it instead of damaging it.
  ASSERT_GT(size, 8192u);

  // Each case pairs a kind of damage with the error codes accepted for it. The shortened file
  // keeps its first half plus 100 bytes: a file of 40960 bytes would be cut to 20580, partway
  // through a 4096-byte page.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    std::vector<DatabaseErrc> expected;
  } cases[] = {
      {"a page of garbage",
       [&](const std::filesystem::path& p) {
         // Opening for both input and output keeps the existing contents, so only the 512 bytes
         // written here change.
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(2 * 4096));  // the header of a table page
         std::string junk(512, '\x5a');
         f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
       },
       {DatabaseErrc::Corrupt}},
      {"cut short", [&](const std::filesystem::path& p) { std::filesystem::resize_file(p, size / 2 + 100); },
       {DatabaseErrc::Corrupt}},
      {"not a database",
       [&](const std::filesystem::path& p) {
         // Replaces everything, including the header string by which SQLite recognizes its files,
         // so the error differs from that for a damaged database.
         std::ofstream f(p, std::ios::binary | std::ios::trunc);
         f << std::string(5000, 'x');
       },
       {DatabaseErrc::NotADatabase}},
  };
  // Every case starts from this intact copy; otherwise the damage of one case would carry over
  // into the next.
  auto pristine = temp.path / "pristine.sqlite";
  std::filesystem::copy_file(file(), pristine);
  for (const auto& c : cases) {
    std::filesystem::copy_file(pristine, file(), std::filesystem::copy_options::overwrite_existing);
    c.damage(file());
    // Taken after the damage, so the later comparison shows whether the failed open tried to
    // repair or rewrite the file.
    auto before = file_hash(file());
    auto db = records::Database::open(options(file(), io));
    ASSERT_FALSE(db) << c.name;
    bool expected = false;
    for (auto e : c.expected) expected = expected || db.error().is(e);
    EXPECT_TRUE(expected) << c.name << ": " << db.error().report();
    EXPECT_EQ(file_hash(file()), before) << c.name;
  }
}

TEST_F(DatabaseTest, AWriteUnderAnotherConnectionsExclusiveLockFailsThenSucceeds) {
  auto db = records::Database::open(options(file(), io));
  ASSERT_TRUE(db);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &other), SQLITE_OK);
  // A second handle holds the write lock in an open transaction, so the write below has to give
  // up.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto before = file_hash(file());
  records::SyncCorpusAuthorizationRecord row{"policy", "fp"};
  // The same insert runs twice on the same Database: first while locked, then after the release.
  // The second run shows that a Busy failure leaves the connection usable.
  auto write = [&] {
    return (*db)->write_now<std::monostate>(
        [&](records::DatabaseConnection& c) -> diagnostics::Result<std::monostate> {
          if (auto ok = records::insert(c, row); !ok) return std::move(ok).error();
          return std::monostate{};
        });
  };
  auto locked = write();
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().is(DatabaseErrc::Busy)) << locked.error().report();
  EXPECT_EQ(file_hash(file()), before);
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_TRUE(write());
}

}  // namespace

namespace {

TEST_F(DatabaseTest, AVersionOneFileWithRowsOpensAndReadsBack) {
  std::ifstream in(std::filesystem::path(KR_MODULE_DIR) / "tests/data/v0001_with_rows.sql");
  std::string sql((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Replaying the SQL script builds the old file without using the current schema code, so the
  // open below has to upgrade a real earlier layout.
  raw_exec(file(), sql.c_str());
  auto db = records::Database::open(options(file(), io));
  ASSERT_TRUE(db) << db.error().report();
  auto counts = (*db)->read_now<std::vector<std::int64_t>>([](records::DatabaseConnection& c)
                                                               -> diagnostics::Result<
                                                                   std::vector<std::int64_t>> {
    std::vector<std::int64_t> n;
    auto a = records::fetchAll<records::CredentialRecord>(c);
    auto b = records::fetchAll<records::KnownHostRecord>(c);
    auto d = records::fetchAll<records::SyncCorpusAuthorizationRecord>(c);
    // A failure in any of the three reads becomes one error, so the assertion on `counts` fails
    // before the numbers are compared.
    if (!a || !b || !d) return diagnostics::Error(DatabaseErrc::Other);
    n = {static_cast<std::int64_t>(a->size()), static_cast<std::int64_t>(b->size()),
         static_cast<std::int64_t>(d->size())};
    return n;
  });
  ASSERT_TRUE(counts) << counts.error().report();
  // The order is credentials, known hosts, sync authorizations. The numbers must match the rows in
  // the SQL script, so change both together.
  EXPECT_EQ(*counts, (std::vector<std::int64_t>{2, 2, 1}));
  EXPECT_EQ(user_version(file()), records::schemaVersion());
}

}  // namespace
