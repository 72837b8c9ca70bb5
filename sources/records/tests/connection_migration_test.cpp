// The saved-connection tables on top of a version-1 file and on an empty one.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>

#include <boost/asio/io_context.hpp>

#include "records/database.hpp"
#include "test_support.hpp"
#include "kr_test_paths.h"

namespace {

using records_test::TempDir;

// These tables are dumped before and after the migration and the two texts must be equal, so a
// table added here is checked for lost, changed or reordered rows without further code.
const char* const kVersionOneTables[] = {"credentialRecords", "credentialMutationIntentRecords", "knownHostRecords",
                                         "securitySettingsRecords", "syncPolicyRecords",
                                         "syncCorpusAuthorizationRecords"};
// The order matters twice: connection_tables recognises the first entry by its pointer, and the
// first test compares a dump of these tables with a text that names them in this order. The count
// of 7 in both tests has to follow any change here.
const char* const kConnectionTables[] = {"connectionRecords",  "sshConnectionRecords", "sftpConnectionRecords",
                                         "rdpConnectionRecords", "rdpDefaultsRecords", "vncConnectionRecords",
                                         "vncDefaultsRecords"};

// Every row of the named tables as text, value by value with its storage class.
std::string dump(const std::filesystem::path& file, const std::vector<std::string>& tables) {
  sqlite3* db = nullptr;
  // EXPECT is used because the ASSERT macros return without a value and so don't compile in a
  // function that returns a string.
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::string out;
  for (const auto& t : tables) {
    sqlite3_stmt* s = nullptr;
    // Without a fixed order SQLite may return rows in any sequence, and two dumps of the same data
    // could then differ.
    std::string sql = "SELECT * FROM \"" + t + "\" ORDER BY rowid";
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << t;
    out += t + ":\n";
    while (sqlite3_step(s) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        // The storage class must be read before sqlite3_column_text, which may convert the value
        // in place. An integer 22 becomes "1=22|", the text ssh becomes "3=ssh|" and NULL becomes
        // "5=|", so 22 and '22' stay distinguishable.
        out += std::to_string(sqlite3_column_type(s, i)) + "=";
        const auto* text = sqlite3_column_text(s, i);
        // The explicit byte count keeps text with embedded zero bytes whole. A NULL column gives a
        // null pointer and adds nothing after the "=".
        if (text != nullptr) out.append(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
        out += "|";
      }
      out += "\n";
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return out;
}

std::int64_t scalar(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
  sqlite3_step(s);
  auto v = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return v;
}

std::int64_t connection_tables(const std::filesystem::path& file) {
  std::string sql = "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN (";
  // Only the first name goes without a comma, which gives 'connectionRecords',
  // 'sshConnectionRecords' and so on up to the closing bracket.
  for (const char* t : kConnectionTables) sql.append(t == kConnectionTables[0] ? "'" : ", '").append(t).append("'");
  return scalar(file, sql + ")");
}

// The executor refers to io without keeping it alive, so io has to outlive the database; both
// tests declare it first.
records::DatabaseOptions options(const std::filesystem::path& p, boost::asio::io_context& io) {
  records::DatabaseOptions o;
  o.path = p;
  o.executor = io.get_executor();
  o.watch_other_processes = false;
  return o;
}

TEST(ConnectionMigration, AVersionOneFileGainsTheConnectionTablesAndKeepsEveryRow) {
  TempDir temp;
  boost::asio::io_context io;
  auto file = temp.path / "records.sqlite";
  std::ifstream in(std::filesystem::path(KR_MODULE_DIR) / "tests/data/v0001_with_rows.sql");
  std::string sql((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  ASSERT_EQ(scalar(file, "PRAGMA user_version"), 1);
  std::vector<std::string> v1(std::begin(kVersionOneTables), std::end(kVersionOneTables));
  auto before = dump(file, v1);
  // A table without rows adds only its name to the dump, so this keeps the later comparison from
  // passing on two empty dumps.
  ASSERT_NE(before.find("|\n"), std::string::npos);  // the file has rows

  {
    // The inner block lets go of the database before the file is read again through separate
    // handles.
    auto db = records::Database::open(options(file, io));
    ASSERT_TRUE(db) << db.error().report();
  }
  EXPECT_EQ(scalar(file, "PRAGMA user_version"), records::schemaVersion());
  EXPECT_EQ(connection_tables(file), 7);
  EXPECT_EQ(dump(file, v1), before);
  // The name, the kind and every credential column are indexed.
  EXPECT_EQ(scalar(file, "SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND name IN ("
                         "'connectionRecords_kind', 'connectionRecords_name', 'sshConnectionRecords_credentialID', "
                         "'sftpConnectionRecords_credentialID', 'rdpConnectionRecords_credentialID', "
                         "'vncConnectionRecords_fullAccessCredentialID', 'vncConnectionRecords_viewOnlyCredentialID')"),
            7);
  std::vector<std::string> mine(std::begin(kConnectionTables), std::end(kConnectionTables));
  // Only headings are expected: the migration creates the tables empty and puts no row even into
  // the two defaults tables.
  EXPECT_EQ(dump(file, mine), "connectionRecords:\nsshConnectionRecords:\nsftpConnectionRecords:\nrdpConnectionRecords:\n"
                              "rdpDefaultsRecords:\nvncConnectionRecords:\nvncDefaultsRecords:\n");
}

TEST(ConnectionMigration, AnEmptyFileGetsEveryTable) {
  TempDir temp;
  boost::asio::io_context io;
  auto file = temp.path / "records.sqlite";
  { std::ofstream touch(file); }
  // SQLite takes a file of zero bytes as a new database, so this run starts without any table.
  ASSERT_EQ(std::filesystem::file_size(file), 0u);
  {
    auto db = records::Database::open(options(file, io));
    ASSERT_TRUE(db) << db.error().report();
  }
  EXPECT_EQ(scalar(file, "PRAGMA user_version"), records::schemaVersion());
  EXPECT_EQ(connection_tables(file), 7);
  // Strict tables: a text in an integer column is refused by SQLite itself.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  EXPECT_NE(sqlite3_exec(raw,
                         "INSERT INTO \"connectionRecords\" VALUES ('x', NULL, 'n', 'ssh', 'user', NULL, 'd', 'd', '', "
                         "'yes', NULL)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Here the flag is a valid 0 and the id is NULL. An ordinary SQLite table accepts NULL in a
  // primary key that is not an integer, so this refusal has to come from the table's own
  // declaration.
  EXPECT_NE(sqlite3_exec(raw,
                         "INSERT INTO \"connectionRecords\" VALUES (NULL, NULL, 'n', 'ssh', 'user', NULL, 'd', 'd', '', "
                         "0, NULL)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
}

}  // namespace
