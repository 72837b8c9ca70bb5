#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/io_context.hpp>

#include "records/database.hpp"
#include "records/table.hpp"

namespace records_test {

struct TempDir {
  TempDir() {
    std::string t = "/tmp/kestrune-records-test-XXXXXX";
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

// A database of the current schema in a temporary folder, with a helper that
// writes in one transaction and one that decodes a row from literal SQL
// expressions (no table row needed, so NULL keys and unknown texts can be tried).
class TablesFixture : public ::testing::Test {
 public:
  void SetUp() override {
    records::DatabaseOptions o;
    o.path = temp.path / "records.sqlite";
    o.executor = io.get_executor();
    o.watch_other_processes = false;
    o.busy_timeout = std::chrono::milliseconds(0);  // a lock another connection holds fails at once
    auto opened = records::Database::open(o);
    ASSERT_TRUE(opened) << opened.error().report();
    db = *opened;
  }
  template <class F>
  auto write(F f) {
    return db->write_now<std::monostate>(
        [&](records::DatabaseConnection& c) -> diagnostics::Result<std::monostate> {
          if (auto r = f(c); !r) return std::move(r).error();
          return std::monostate{};
        });
  }
  /// Runs `f` in one read transaction.
  template <class T, class F>
  diagnostics::Result<T> read_now(F f) {
    return db->read_now<T>([&](records::DatabaseConnection& c) -> diagnostics::Result<T> { return f(c); });
  }
  template <class R>
  diagnostics::Result<R> decode(const std::string& expressions) {
    return db->read_now<R>([&](records::DatabaseConnection& c) -> diagnostics::Result<R> {
      auto s = c.prepare(std::string("SELECT ").append(expressions));
      if (!s) return std::move(s).error();
      auto row = (*s)->step();
      if (!row) return std::move(row).error();
      auto r = records::decodeRow<R>(**s);
      (*s)->reset();
      return r;
    });
  }

  TempDir temp;
  boost::asio::io_context io;
  std::shared_ptr<records::Database> db;
};

// The saved-connection tests' name for the same fixture.
using DatabaseFixture = TablesFixture;

}  // namespace records_test
