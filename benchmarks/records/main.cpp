// The record store beside raw prepared statements, in one run: 100k credential
// rows inserted (one transaction) and fetched, through the table layer and
// through hand-written sqlite3 calls doing the same work (binding every column,
// formatting and parsing dates, reading enumerations). Then the latency from a
// commit to an observed fetch's consumer, for commits of this process and of
// another process.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "records/credential_record.hpp"
#include "records/database.hpp"
#include "records/observed_fetch.hpp"
#include "records/sync_policy_record.hpp"
#include "records/table.hpp"
#include "runtime/executor.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using records::CredentialRecord;
constexpr int kRows = 100'000;
// Samples for each latency run. They are taken one at a time, each commit waiting until the one
// before it was observed.
constexpr int kCommits = 200;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Uses std::exit, which does not unwind the stack, so it can be called while the observing thread
// still runs: no joinable std::thread is destroyed on the way out.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_records: %s\n", what.c_str());
  std::exit(1);
}

// Makes the data once, outside all timing, so both runs insert identical rows.
std::vector<CredentialRecord> rows() {
  std::vector<CredentialRecord> out;
  out.reserve(kRows);
  for (int i = 0; i < kRows; ++i) {
    CredentialRecord r;
    r.id = records::new_id();
    r.kind = i % 2 ? records::CredentialKind::Password : records::CredentialKind::PrivateKey;
    r.keychainAccessPolicy = records::CredentialAccessPolicy::Standard;
    r.keychainAccount = "account-" + std::to_string(i);
    r.keychainService = "kestrune.ssh";
    r.keychainStoragePolicy = records::CredentialKeychainStoragePolicy::LocalDeviceOnly;
    r.label = "Credential " + std::to_string(i);
    // Every third row (0, 3, 6 and so on) has no username, and no row has a fingerprint, so both
    // runs handle nulls as well as text.
    if (i % 3) r.username = "user" + std::to_string(i);
    // One millisecond apart, so each row has a different date to format and parse.
    r.createdAt = records::Date(std::chrono::milliseconds(1'700'000'000'000LL + i));
    r.updatedAt = r.createdAt;
    out.push_back(std::move(r));
  }
  return out;
}

records::DatabaseOptions options(const std::filesystem::path& p, boost::asio::io_context& io, bool watch) {
  records::DatabaseOptions o;
  o.path = p;
  o.executor = io.get_executor();
  o.watch_other_processes = watch;
  return o;
}

struct Timing {
  double insert = 0;
  double fetch = 0;
};

// Opening the database is left out of both times. The insert time runs until write_now returns,
// and the fetch time covers building the whole vector of records.
Timing store_run(const std::filesystem::path& file, const std::vector<CredentialRecord>& data) {
  boost::asio::io_context io;
  auto db = records::Database::open(options(file, io, false));
  if (!db) die(db.error().report());
  Timing t;
  auto t0 = Clock::now();
  auto w = (*db)->write_now<std::monostate>(
      [&](records::DatabaseConnection& c) -> diagnostics::Result<std::monostate> {
        // The first failing insert leaves the closure with its error, which reaches die below; a
        // partial insert is never reported as a time.
        for (const auto& r : data)
          if (auto ok = records::insert(c, r); !ok) return std::move(ok).error();
        return std::monostate{};
      });
  if (!w) die(w.error().report());
  t.insert = seconds_since(t0);
  t0 = Clock::now();
  auto all = (*db)->read_now<std::vector<CredentialRecord>>(
      [](records::DatabaseConnection& c) { return records::fetchAll<CredentialRecord>(c); });
  if (!all || all->size() != data.size()) die("store fetch");
  t.fetch = seconds_since(t0);
  return t;
}

// The same work by hand on a file with the same schema.
Timing raw_run(const std::filesystem::path& file, const std::vector<CredentialRecord>& data) {
  {
    // Opened only to create the schema. The database is released within this block, before the
    // plain SQLite handle opens the same file.
    boost::asio::io_context io;
    if (!records::Database::open(options(file, io, false))) die("raw schema");
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("raw open");
  // In WAL mode FULL syncs the log at each commit. The insert time below runs past COMMIT, so it
  // includes that sync.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  Timing t;
  auto t0 = Clock::now();
  // Puts all rows in one transaction. Without it every insert would commit, and sync, by itself.
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  // No columns are named, so the parameters follow the table's own order. A change of the schema
  // must be repeated here, in the binds below and in the column numbers of the fetch.
  sqlite3_prepare_v2(db,
                     "INSERT INTO \"credentialRecords\" VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)", -1,
                     &ins, nullptr);
  // SQLITE_TRANSIENT makes SQLite copy the text at once. The formatted dates need this: they are
  // temporaries that are gone before the step reads them.
  auto text = [&](int i, std::string_view s) { sqlite3_bind_text(ins, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT); };
  for (const auto& r : data) {
    text(1, r.id);
    text(2, records::rawValue(r.kind.value()));
    text(3, records::rawValue(r.keychainAccessPolicy.value()));
    text(4, r.keychainAccount);
    text(5, r.keychainService);
    text(6, records::rawValue(r.keychainStoragePolicy.value()));
    text(7, r.label);
    // Null has to be bound explicitly, because sqlite3_reset keeps the bindings: a row without a
    // value would otherwise be stored with that of an earlier row.
    if (r.publicKeyFingerprint) text(8, *r.publicKeyFingerprint); else sqlite3_bind_null(ins, 8);
    if (r.username) text(9, *r.username); else sqlite3_bind_null(ins, 9);
    text(10, *records::format_date(r.createdAt));
    text(11, *records::format_date(r.updatedAt));
    if (sqlite3_step(ins) != SQLITE_DONE) die("raw insert");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  t.insert = seconds_since(t0);

  t0 = Clock::now();
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM \"credentialRecords\"", -1, &sel, nullptr);
  std::vector<CredentialRecord> out;
  // Columns count from 0 while parameters count from 1, so the username bound as ?9 is read as
  // column 8. The text is fetched before its length, so the length is that of the text form. A
  // null would read as an empty string, hence the type checks on the two optional columns.
  auto col = [&](int i) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(sel, i));
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(sel, i)));
  };
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  while (sqlite3_step(sel) == SQLITE_ROW) {
    CredentialRecord r;
    r.id = col(0);
    r.kind = records::Synced<records::CredentialKind>::read(col(1));
    r.keychainAccessPolicy = records::Synced<records::CredentialAccessPolicy>::read(col(2));
    r.keychainAccount = col(3);
    r.keychainService = col(4);
    r.keychainStoragePolicy = records::Synced<records::CredentialKeychainStoragePolicy>::read(col(5));
    r.label = col(6);
    if (sqlite3_column_type(sel, 7) != SQLITE_NULL) r.publicKeyFingerprint = col(7);
    if (sqlite3_column_type(sel, 8) != SQLITE_NULL) r.username = col(8);
    r.createdAt = *records::parse_date(col(9));
    r.updatedAt = *records::parse_date(col(10));
    out.push_back(std::move(r));
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(sel);
  // Stepping also stops on an error, so the row count is what shows that the fetch was complete.
  if (out.size() != data.size()) die("raw fetch");
  t.fetch = seconds_since(t0);
  sqlite3_close(db);
  return t;
}

// Sorts its own copy and rounds the position down: of 200 values, p50 is index 99 (from 99.5) and
// p99 is index 197 (from 197.01). The vector must not be empty, or size minus one wraps around.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// This clock is common to all processes of the machine, so an instant taken in the child can be
// subtracted from one taken here.
std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A fetch observed on its own thread; `write` makes one commit and returns
// when it started (CLOCK_MONOTONIC). Returns the latencies in milliseconds.
template <class Write>
std::vector<double> observe_latency(const std::filesystem::path& file, bool watch, Write write) {
  boost::asio::io_context io;
  auto db = records::Database::open(options(file, io, watch));
  if (!db) die(db.error().report());
  std::mutex m;
  // Filled by the consumer on the runner thread and read by this one, always under the mutex.
  std::vector<std::int64_t> seen;
  // Follows the fingerprint of the single row "bench", with no value while that row is absent. The
  // writers give it a new text on each commit, so each commit changes the observed value.
  records::ObservedFetch<std::optional<std::string>> fetch(
      std::nullopt,
      [](records::DatabaseConnection& c) -> diagnostics::Result<std::optional<std::string>> {
        auto r = records::fetchOne<records::SyncCorpusAuthorizationRecord>(c, "WHERE \"id\" = ?1", std::string("bench"));
        if (!r) return std::move(r).error();
        return *r ? (*r)->fingerprint : std::nullopt;
      },
      *db);
  auto task = runtime::spawn<void>(io.get_executor(), fetch.observe([&](auto) -> runtime::Awaitable<void> {
    std::lock_guard lock(m);
    seen.push_back(monotonic_ns());
    co_return;
  }));
  // Keeps io.run from returning whenever the observer is idle between commits.
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  // The wait below for a first entry lets the initial value go by; otherwise it could be taken for
  // the answer to the first commit.
  auto count = [&] {
    std::lock_guard lock(m);
    return seen.size();
  };
  while (count() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<double> latencies;
  for (int i = 0; i < kCommits; ++i) {
    // Read before the write, as the consumer may already have run by the time the write returns.
    std::size_t before = count();
    std::int64_t start = write(**db, i);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (count() == before && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(50));
    if (count() == before) die("no change seen");
    std::lock_guard lock(m);
    // The start is taken before the commit, so the latency includes the commit itself: a start at
    // 1,000,000,000 ns seen at 1,000,350,000 ns is 0.35 ms. The 50 us polling does not enter,
    // since the consumer notes the instant itself.
    latencies.push_back(static_cast<double>(seen.back() - start) / 1e6);
  }
  // Posted so that the abort runs on the thread that runs the task, not on this one.
  boost::asio::post(io, [&] { task.abort(); });
  guard.reset();
  (*db)->close();
  io.stop();
  // Must come before the return, because the consumer refers to the mutex and the vector of this
  // frame.
  runner.join();
  return latencies;
}

}  // namespace

int main() {
  // Line buffering shows each figure as it is printed, even when the output goes to a pipe or a
  // file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto dir = std::filesystem::temp_directory_path() / ("kestrune-bench-records-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  // Another process that commits when told (one byte on a pipe) and answers
  // with the instant it began (CLOCK_MONOTONIC, shared by both processes).
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) die("pipe");
  auto shared = dir / "shared.sqlite";
  {
    // The schema is created and the database closed again before the fork: a SQLite connection
    // must not be carried into a child process, so the child opens its own.
    boost::asio::io_context io;
    if (!records::Database::open(options(shared, io, false))) die("shared schema");
  }
  pid_t child = fork();
  if (child == 0) {
    // The child has to drop its copy of the writing end, or its read would never report the end of
    // the pipe and it would never finish.
    close(to_child[1]);
    close(from_child[0]);
    sqlite3* db = nullptr;
    if (sqlite3_open(shared.c_str(), &db) != SQLITE_OK) _exit(1);
    // The parent has the same file open, so a lock met here is waited for, up to 5 seconds,
    // instead of failing the commit at once.
    sqlite3_busy_timeout(db, 5000);
    char c = 0;
    for (int i = 0; read(to_child[0], &c, 1) == 1; ++i) {
      std::int64_t start = monotonic_ns();
      // Always the same row with a new text: other-0, then other-1. The first statement inserts
      // it, the later ones update it.
      std::string sql = "INSERT INTO \"syncCorpusAuthorizationRecords\" VALUES ('bench', 'other-" + std::to_string(i) +
                        "') ON CONFLICT(\"id\") DO UPDATE SET \"fingerprint\" = excluded.\"fingerprint\"";
      if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) _exit(1);
      // Sent after the commit, though the instant was taken before it, so the parent's read also
      // waits for the commit.
      if (write(from_child[1], &start, sizeof start) != sizeof start) _exit(1);
    }
    sqlite3_close(db);
    // Leaves without the exit handlers and stdio buffers inherited from the parent.
    _exit(0);
  }

  if (child < 0) die("fork");
  close(to_child[0]);
  // With this copy closed, a child that has died shows as a failed read in the parent rather than
  // an endless wait.
  close(from_child[1]);

  // Three rounds, alternating, each into fresh files; the best time of each counts.
  auto data = rows();
  // Starts above any real time, so the first round always replaces it. Insert and fetch keep their
  // minimum separately and may come from different rounds.
  Timing store{1e9, 1e9}, raw{1e9, 1e9};
  for (int round = 0; round < 3; ++round) {
    auto s = store_run(dir / ("store" + std::to_string(round) + ".sqlite"), data);
    auto r = raw_run(dir / ("raw" + std::to_string(round) + ".sqlite"), data);
    store = {std::min(store.insert, s.insert), std::min(store.fetch, s.fetch)};
    raw = {std::min(raw.insert, r.insert), std::min(raw.fetch, r.fetch)};
  }
  std::printf("rows: %d rows\n", kRows);
  std::printf("store insert: %.0f rows/s\n", kRows / store.insert);
  std::printf("raw insert: %.0f rows/s\n", kRows / raw.insert);
  std::printf("store fetch: %.0f rows/s\n", kRows / store.fetch);
  std::printf("raw fetch: %.0f rows/s\n", kRows / raw.fetch);
  // A ratio of times, not of rates: 1.2 s against 1.0 s prints 1.20, so above 1 the store is the
  // slower one.
  std::printf("insert store / raw: %.2f\n", store.insert / raw.insert);
  std::printf("fetch store / raw: %.2f\n", store.fetch / raw.fetch);
  std::printf("store / raw: %.2f\n", (store.insert + store.fetch) / (raw.insert + raw.fetch));

  auto local = observe_latency(dir / "latency.sqlite", false, [](records::Database& db, int i) {
    std::int64_t start = monotonic_ns();
    auto w = db.write_now<std::monostate>([&](records::DatabaseConnection& c)
                                              -> diagnostics::Result<std::monostate> {
      auto ok = records::upsert(c, records::SyncCorpusAuthorizationRecord{"bench", "local-" + std::to_string(i)});
      if (!ok) return std::move(ok).error();
      return std::monostate{};
    });
    if (!w) die(w.error().report());
    return start;
  });
  std::printf("commit to consumer p50: %.3f ms\n", percentile(local, 0.50));
  std::printf("commit to consumer p99: %.3f ms\n", percentile(local, 0.99));

  // Watching other processes is on here, since the commits come from the child. It numbers them
  // itself, which is why both arguments go unused.
  auto across = observe_latency(shared, true, [&](records::Database&, int) {
    char c = 1;
    if (write(to_child[1], &c, 1) != 1) die("child");
    std::int64_t start = 0;
    if (read(from_child[0], &start, sizeof start) != sizeof start) die("child");
    return start;
  });
  std::printf("commit to consumer across processes p50: %.3f ms\n", percentile(across, 0.50));
  std::printf("commit to consumer across processes p99: %.3f ms\n", percentile(across, 0.99));

  // Closing the pipe ends the child's read loop, so this must come before waitpid, or both
  // processes would wait for each other. The folder is removed once the child is gone.
  close(to_child[1]);
  int status = 0;
  waitpid(child, &status, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
