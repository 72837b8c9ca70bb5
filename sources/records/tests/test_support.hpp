#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "records/database_connection.hpp"
#include "records/table.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace records {
class Database;
}  // namespace records

namespace records_test {

struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

// A database of the current schema in a temporary folder, with a helper that
// writes in one transaction and one that decodes a row from literal SQL
// expressions (no table row needed, so NULL keys and unknown texts can be tried).
// Its bodies are compiled once (test_support.cpp), so a test that only reads
// and writes rows through it does not parse the database's waiting side.
class TablesFixture : public ::testing::Test {
 public:
  TablesFixture();
  ~TablesFixture() override;
  void SetUp() override;

  template <class F>
  diagnostics::Result<std::monostate> write(F f) {
    return write_now([&](records::DatabaseConnection& c) -> diagnostics::Result<std::monostate> {
      if (auto r = f(c); !r) return std::move(r).error();
      return std::monostate{};
    });
  }
  /// Runs `f` in one read transaction.
  template <class T, class F>
  diagnostics::Result<T> read_now(F f) {
    std::optional<diagnostics::Result<T>> out;
    if (auto ran = read_now([&](records::DatabaseConnection& c) { out.emplace(f(c)); }); !ran)
      return std::move(ran).error();
    return std::move(*out);
  }
  template <class R>
  diagnostics::Result<R> decode(const std::string& expressions) {
    return read_now<R>([&](records::DatabaseConnection& c) -> diagnostics::Result<R> {
      auto s = c.prepare(std::string("SELECT ").append(expressions));
      if (!s) return std::move(s).error();
      auto row = (*s)->step();
      if (!row) return std::move(row).error();
      auto r = records::decodeRow<R>(**s);
      (*s)->reset();
      return r;
    });
  }

  /// `body` in one write transaction, committed when it succeeds.
  diagnostics::Result<std::monostate> write_now(
      const std::function<diagnostics::Result<std::monostate>(records::DatabaseConnection&)>& body);
  /// `body` in one read transaction; fails only when the transaction cannot begin.
  diagnostics::Result<void> read_now(const std::function<void(records::DatabaseConnection&)>& body);
  boost::asio::io_context& io() noexcept { return *io_; }

  TempDir temp;
  std::unique_ptr<boost::asio::io_context> io_;
  std::shared_ptr<records::Database> db;
};

// The saved-connection tests' name for the same fixture.
using DatabaseFixture = TablesFixture;

}  // namespace records_test
