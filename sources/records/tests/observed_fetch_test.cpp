/*
 * Tests a value that is loaded by a database query and kept up to date as commits arrive. The
 * fixture opens a database on a temporary file, tied to an io_context that moves only when a test
 * drives it, and set_fingerprint commits changes to one row. Each test starts observe or follow as
 * a task, drives the io_context after each commit and then checks what the consumer was given.
 * Driving between commits is needed, since otherwise several changes could be seen as one. The
 * last test builds a fetch with no database at all.
 */
#include "records/observed_fetch.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <boost/asio/io_context.hpp>

#include "bus_fixture/bus_fixture.hpp"
#include "coroutine_harness/drive.hpp"
#include "dependencies/dependencies.hpp"
#include "diagnostics/issue.hpp"
#include "records/sync_policy_record.hpp"
#include "runtime/executor.hpp"
#include "test_support.hpp"

namespace {

using namespace records;
using namespace std::chrono_literals;
using diagnostics::Result;

// Members are destroyed in reverse order, so the database handle goes before the io_context it
// uses and before the directory that holds its file.
class ObservedFetchTest : public ::testing::Test {
 protected:
  void open(bool watch) {
    DatabaseOptions o;
    o.path = temp.path / "records.sqlite";
    o.executor = io.get_executor();
    o.watch_other_processes = watch;
    db = Database::open(o).value();
  }
  // Inserts or updates the one row "a". The commit is finished when this returns, but observers
  // learn of it only once the io_context is driven.
  void set_fingerprint(const std::optional<std::string>& fp) {
    ASSERT_TRUE(db->write_now<std::monostate>([&](DatabaseConnection& c) -> Result<std::monostate> {
      if (auto r = upsert(c, SyncCorpusAuthorizationRecord{"a", fp}); !r) return std::move(r).error();
      return std::monostate{};
    }));
  }
  // An error, a missing row and a row are three separate outcomes. A missing row and a row without
  // a fingerprint both come back as an empty optional, so observers can't tell these two apart.
  static Result<std::optional<std::string>> fingerprint(DatabaseConnection& c) {
    auto row = fetchOne<SyncCorpusAuthorizationRecord>(c, "WHERE \"id\" = ?1", std::string("a"));
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<std::string>();
    return (*row)->fingerprint;
  }

  records_test::TempDir temp;
  boost::asio::io_context io;
  std::shared_ptr<Database> db;
  // The outer optional is empty when a load failed; the inner one is empty when there is no
  // fingerprint.
  std::vector<std::optional<std::optional<std::string>>> seen;
};

TEST_F(ObservedFetchTest, HandsOverEachDistinctValueAfterEveryCommit) {
  open(false);
  ObservedFetch<std::optional<std::string>> fetch(std::nullopt, &fingerprint, db);
  auto task = runtime::spawn<void>(io.get_executor(), fetch.observe([this](auto v) -> runtime::Awaitable<void> {
    seen.push_back(std::move(v));
    co_return;
  }));
  runtime::run_until_idle(io);
  ASSERT_EQ(seen.size(), 1u);  // the loaded value, always handed over
  set_fingerprint("A");
  runtime::run_until_idle(io);
  set_fingerprint("B");
  runtime::run_until_idle(io);
  // The commit reloads the value, but "B" equals the current one and the consumer isn't called.
  // That is why five deliveries, counting the first, become the four expected below.
  set_fingerprint("B");  // a commit that yields an equal value
  runtime::run_until_idle(io);
  set_fingerprint("A");
  runtime::run_until_idle(io);
  using V = std::optional<std::optional<std::string>>;
  // The first entry is a filled outer optional around an empty inner one: a successful load that
  // found no row. A bare std::nullopt would mean a failed load instead.
  EXPECT_EQ(seen, (std::vector<V>{V(std::optional<std::string>()), V(std::string("A")), V(std::string("B")),
                                  V(std::string("A"))}));
  task.abort();
  auto end = runtime::block_on(io, task.wait());
  EXPECT_TRUE(end.completed());  // cancellation ends the observation normally
}

// block_on returns without an abort, so the observation ends by itself after the failure. The
// consumer gets one empty value, while the fetch keeps its starting value 7 and exposes the error.
TEST_F(ObservedFetchTest, AFailingLoadCallsTheConsumerOnceWithNothing) {
  open(false);
  ObservedFetch<int> failing(
      7, [](DatabaseConnection&) -> Result<int> { return diagnostics::Error(DatabaseErrc::Corrupt); }, db);
  std::vector<std::optional<int>> got;
  runtime::block_on(io, failing.observe([&](std::optional<int> v) -> runtime::Awaitable<void> {
    got.push_back(v);
    co_return;
  }));
  EXPECT_EQ(got, std::vector<std::optional<int>>{std::nullopt});
  EXPECT_TRUE(failing.loadError());
  EXPECT_EQ(failing.value(), 7);
}

TEST_F(ObservedFetchTest, FollowSwitchesOnlyWhenTheNewRequestDiffers) {
  open(false);
  set_fingerprint("A");
  ObservedFetch<std::optional<std::string>> fetch(std::nullopt, &fingerprint, db);
  // Loads first so that the current value is "A" before follow compares against it. Without this
  // the starting std::nullopt would differ and the callback would run.
  ASSERT_TRUE(runtime::block_on(io, fetch.load()));
  int calls = 0;
  // A request whose results equal the current value: never replaced, never called.
  auto same = runtime::spawn<void>(io.get_executor(), fetch.follow(&fingerprint, [&]() -> runtime::Awaitable<void> {
    ++calls;
    co_return;
  }));
  runtime::run_until_idle(io);
  set_fingerprint("A");
  runtime::run_until_idle(io);
  EXPECT_EQ(calls, 0);
  same.abort();
  runtime::run_until_idle(io);

  // Gives a result that differs from the plain query for the same row, "A!" instead of "A". An
  // error or a missing fingerprint is passed on unchanged.
  auto upper = [](DatabaseConnection& c) -> Result<std::optional<std::string>> {
    auto fp = fingerprint(c);
    if (!fp || !*fp) return fp;
    return std::optional<std::string>(**fp + "!");
  };
  auto moved = runtime::spawn<void>(io.get_executor(), fetch.follow(upper, [&]() -> runtime::Awaitable<void> {
    ++calls;
    co_return;
  }));
  runtime::run_until_idle(io);
  // The first call comes from the switch itself, as "A!" differs from the current "A". The second,
  // after "B" is committed, shows that the new request goes on being observed.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(fetch.value(), std::optional<std::string>("A!"));
  set_fingerprint("B");
  runtime::run_until_idle(io);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(fetch.value(), std::optional<std::string>("B!"));
  moved.abort();
  runtime::run_until_idle(io);
}

TEST_F(ObservedFetchTest, CommitsOfAnotherProcessWakeTheFetch) {
  open(true);
  ObservedFetch<std::optional<std::string>> fetch(std::nullopt, &fingerprint, db);
  auto task = runtime::spawn<void>(io.get_executor(), fetch.observe([this](auto v) -> runtime::Awaitable<void> {
    seen.push_back(std::move(v));
    co_return;
  }));
  // The loads run off this thread; the bound only keeps a broken fetch from hanging the test.
  for (int i = 0; i < 3000 && seen.empty(); ++i) coroutine_harness::drive_for(io, 10ms);
  ASSERT_EQ(seen.size(), 1u);
  // Another process writes the file.
  auto writer = bus_fixture::spawn(
      {{bus_fixture::kDebianPython, "-c",
        "import sqlite3, sys\n"
        "c = sqlite3.connect(sys.argv[1])\n"
        "c.execute('INSERT INTO \"syncCorpusAuthorizationRecords\" VALUES (\\'a\\', \\'from-elsewhere\\')')\n"
        "c.commit()\n",
        (temp.path / "records.sqlite").string()},
       {},
       false,
       false,
       std::nullopt});
  EXPECT_EQ(WEXITSTATUS(writer.wait()), 0);
  // At most 3000 rounds of 10 ms, about 30 seconds. The writer has already exited by now, so only
  // the notice of its commit and the reload remain to be waited for.
  for (int i = 0; i < 3000 && seen.size() < 2; ++i) coroutine_harness::drive_for(io, 10ms);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], std::optional<std::optional<std::string>>(std::string("from-elsewhere")));
  task.abort();
  // Lets the aborted task finish while the fetch and `this`, which it refers to, still exist.
  coroutine_harness::drive_for(io, 10ms);
}

}  // namespace

namespace {

// No database is passed, so the default one is looked up inside the test scope, and that lookup
// fails. The loader would return 4, yet the value stays 3, which shows it is never reached.
TEST(ObservedFetchDefaults, WithoutADatabaseTheTestValueFailsEveryLoad) {
  dependencies::TestScope scope;
  // Collects the reported issue so that the last expectation can look for it.
  diagnostics::IssueCapture issues;
  boost::asio::io_context io;
  records::ObservedFetch<int> fetch(
      3, [](records::DatabaseConnection&) -> diagnostics::Result<int> { return 4; });
  // The error is already set here, before the first explicit load.
  EXPECT_TRUE(fetch.loadError());
  EXPECT_FALSE(runtime::block_on(io, fetch.load()));
  std::vector<std::optional<int>> got;
  runtime::block_on(io, fetch.observe([&](std::optional<int> v) -> runtime::Awaitable<void> {
    got.push_back(v);
    co_return;
  }));
  EXPECT_EQ(got, std::vector<std::optional<int>>{std::nullopt});
  EXPECT_EQ(fetch.value(), 3);
  EXPECT_TRUE(issues.contains("Unimplemented: 'DefaultDatabase.database'"));
}

}  // namespace
