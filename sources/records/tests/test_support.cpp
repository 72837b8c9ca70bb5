/*
 * Gives a test its own database file in a new folder and runs bodies against it. SetUp opens the
 * database with the fixture's own executor; write_now and read_now then wrap one body each in a
 * transaction.
 */
#include "test_support.hpp"

#include <chrono>
#include <cstdlib>

#include <boost/asio/io_context.hpp>

#include "records/database.hpp"

namespace records_test {

TempDir::TempDir() {
  // mkdtemp fills in the six X's in place, so the template has to be a writable string.
  std::string t = "/tmp/kestrune-records-test-XXXXXX";
  path = ::mkdtemp(t.data());
}

TempDir::~TempDir() {
  std::filesystem::remove_all(path);
}

TablesFixture::TablesFixture() : io_(std::make_unique<boost::asio::io_context>()) {}

// Members go in reverse order of declaration: db is released first, then io_, whose executor it
// was given, and the folder last.
TablesFixture::~TablesFixture() = default;

void TablesFixture::SetUp() {
  records::DatabaseOptions o;
  o.path = temp.path / "records.sqlite";
  o.executor = io_->get_executor();
  o.watch_other_processes = false;
  o.busy_timeout = std::chrono::milliseconds(0);  // a lock another connection holds fails at once
  auto opened = records::Database::open(o);
  ASSERT_TRUE(opened) << opened.error().report();
  db = *opened;
}

diagnostics::Result<std::monostate> TablesFixture::write_now(
    const std::function<diagnostics::Result<std::monostate>(records::DatabaseConnection&)>& body) {
  return db->write_now<std::monostate>(body);
}

diagnostics::Result<void> TablesFixture::read_now(
    const std::function<void(records::DatabaseConnection&)>& body) {
  auto r = db->read_now<std::monostate>(
      [&](records::DatabaseConnection& c) -> diagnostics::Result<std::monostate> {
        body(c);
        return std::monostate{};
      });
  if (!r) return std::move(r).error();
  return {};
}

}  // namespace records_test
