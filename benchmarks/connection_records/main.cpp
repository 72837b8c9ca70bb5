// Saved connections through the store beside raw prepared statements, in one
// run: 100k ssh connections (a common row and an ssh row each) saved in one
// transaction and fetched joined, once through the store (createConnection,
// fetchSavedConnections) and once through hand-written sqlite3 calls doing the
// same storage work (binding every column, formatting and parsing dates,
// reading enumerations and the port-forward column). Then, with those 100k
// connections present, the latency from a commit to the consumer of the
// observed connection list.
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "records/connection_defaults.hpp"
#include "records/connection_store.hpp"
#include "records/database.hpp"
#include "runtime/executor.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using records::ConnectionRecord;
using records::SSHConnectionRecord;
// The rows saved in each run and fetched back.
constexpr int kConnections = 100'000;
// The renames timed by observe_latency, one latency sample each.
constexpr int kCommits = 30;
// One fixed date for every row of both paths, so the two format and parse the same value.
const records::Date kNow{std::chrono::milliseconds(1'700'000'000'000)};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Doesn't return, so callers can use a result straight after checking it.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_connection_records: %s\n", what.c_str());
  std::exit(1);
}

// What one connection is saved from. The list is built once and handed to both paths in all
// rounds, so they store the same ids and values; the ids can repeat because each round writes to
// fresh files.
struct Input {
  std::string id;
  records::ConnectionDetails details;
  records::SSHConnectionForm form;
};

// Varies the rows by index: row 0 is bob with a startup command, row 1 is alice without one, row 3
// is alice with one. A startup command goes to 33,334 of the 100,000 rows, so that column sees
// both text and NULL.
std::vector<Input> inputs() {
  std::vector<Input> out;
  out.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    Input in;
    in.id = records::new_id();
    in.details.name = "Server " + std::to_string(i);
    in.form = records::newSSHConnectionForm();
    in.form.host = "host-" + std::to_string(i) + ".example.com";
    in.form.username = i % 2 ? "alice" : "bob";
    if (i % 3 == 0) in.form.startupCommand = "tmux attach";
    out.push_back(std::move(in));
  }
  return out;
}

// The options hold io's executor, so callers declare io before the database and it is destroyed
// after it.
records::DatabaseOptions options(const std::filesystem::path& p, boost::asio::io_context& io) {
  records::DatabaseOptions o;
  o.path = p;
  o.executor = io.get_executor();
  o.watch_other_processes = false;
  return o;
}

// Seconds taken by each half of a run, not rates; main turns them into connections a second.
struct Timing {
  double insert = 0;
  double fetch = 0;
};

// Times the store's insert and fetch on a new file. Opening the database comes before the clock
// starts, and io is never run here, so both calls finish without it.
Timing store_run(const std::filesystem::path& file, const std::vector<Input>& data) {
  boost::asio::io_context io;
  auto db = records::Database::open(options(file, io));
  if (!db) die(db.error().report());
  Timing t;
  auto t0 = Clock::now();
  // The whole loop sits inside one write_now callback, which makes it one transaction. The clock
  // stops only after write_now has returned, so the commit is part of the insert time.
  auto w = (*db)->write_now<std::monostate>(
      [&](records::DatabaseConnection& c) -> diagnostics::Result<std::monostate> {
        for (const auto& in : data) {
          auto saved = records::createConnection(c, in.details, in.form, kNow, in.id);
          // There are two levels of failure. An error leaves the callback and is reported after
          // write_now returns, while an empty inner value is a refusal and ends the benchmark
          // here.
          if (!saved) return std::move(saved).error();
          if (!*saved) die(saved->error().text());
        }
        return std::monostate{};
      });
  if (!w) die(w.error().report());
  t.insert = seconds_since(t0);
  t0 = Clock::now();
  auto all = (*db)->read_now<std::vector<records::SavedConnectionEntry>>(records::fetchSavedConnections);
  // The count check guards against timing a partial fetch. The list is still alive when the clock
  // stops, so freeing it isn't counted, the same as in raw_run.
  if (!all || all->size() != data.size()) die("store fetch");
  t.fetch = seconds_since(t0);
  return t;
}

// The same rows by hand, on a file with the same schema.
Timing raw_run(const std::filesystem::path& file, const std::vector<Input>& data) {
  {
    // Opening the file through the store creates the schema. The scope closes that database again
    // before sqlite3_open takes the file, and none of this is timed.
    boost::asio::io_context io;
    if (!records::Database::open(options(file, io))) die("raw schema");
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("raw open");
  // SQLite keeps the journal mode in the file but the synchronous setting per connection, so this
  // handle has to set it for itself.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  Timing t;
  auto t0 = Clock::now();
  // Without an explicit transaction each insert would commit, and sync, on its own. IMMEDIATE
  // takes the write lock at the start instead of at the first insert.
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* common = nullptr;
  sqlite3_stmt* ssh = nullptr;
  // Neither insert names its columns, so the parameter numbers must follow the order of the
  // table's columns, and so must the column indexes in the fetch below.
  sqlite3_prepare_v2(db, "INSERT INTO \"connectionRecords\" VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)", -1,
                     &common, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO \"sshConnectionRecords\" VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                     "?13, ?14, ?15, ?16, ?17, ?18, ?19)",
                     -1, &ssh, nullptr);
  // SQLITE_TRANSIENT has SQLite copy the bytes during the call, so v may view a temporary. The
  // length is passed along, so v needs no terminator.
  auto text = [](sqlite3_stmt* s, int i, std::string_view v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  };
  // Stores an empty string as NULL, which optional_col reads back as nullopt. The null is bound
  // explicitly because sqlite3_reset keeps old bindings: row 1 would otherwise inherit row 0's
  // startup command.
  auto optional_text = [&](sqlite3_stmt* s, int i, const std::string& v) {
    if (v.empty()) {
      sqlite3_bind_null(s, i);
    } else {
      text(s, i, v);
    }
  };
  for (const auto& in : data) {
    // Formatted anew for each row although kNow never changes, because date formatting is part of
    // the work being compared.
    const auto date = *records::format_date(kNow);
    text(common, 1, in.id);
    sqlite3_bind_null(common, 2);
    text(common, 3, in.details.name);
    text(common, 4, "ssh");
    text(common, 5, records::rawValue(in.details.seedPolicy));
    sqlite3_bind_null(common, 6);
    text(common, 7, date);
    text(common, 8, date);
    text(common, 9, in.details.wakeOnLANAddress);
    sqlite3_bind_int64(common, 10, in.details.wakesBeforeConnecting);
    sqlite3_bind_null(common, 11);
    if (sqlite3_step(common) != SQLITE_DONE) die("raw insert");
    // A statement that has been stepped must be reset before its parameters can be bound again for
    // the next row.
    sqlite3_reset(common);
    const auto& f = in.form;
    text(ssh, 1, in.id);
    sqlite3_bind_null(ssh, 2);
    sqlite3_bind_null(ssh, 3);
    text(ssh, 4, date);
    text(ssh, 5, records::rawValue(f.deviceKeySignIn));
    text(ssh, 6, "{}");
    sqlite3_bind_int64(ssh, 7, f.forwardsAgent);
    text(ssh, 8, f.host);
    optional_text(ssh, 9, f.moshServerPath);
    optional_text(ssh, 10, f.moshUDPPortRange);
    sqlite3_bind_int64(ssh, 11, f.port);
    // The fetch compares this column with exactly this text to recognise an empty list.
    text(ssh, 12, "[]");
    optional_text(ssh, 13, f.startupCommand);
    sqlite3_bind_double(ssh, 14, f.timeoutSeconds);
    text(ssh, 15, records::rawValue(f.transcriptPolicy));
    sqlite3_bind_null(ssh, 16);
    text(ssh, 17, records::rawValue(f.transportMode));
    text(ssh, 18, date);
    text(ssh, 19, f.username);
    if (sqlite3_step(ssh) != SQLITE_DONE) die("raw insert");
    sqlite3_reset(ssh);
  }
  sqlite3_finalize(common);
  sqlite3_finalize(ssh);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  // Taken after COMMIT, so like the store's figure it includes making the rows durable.
  t.insert = seconds_since(t0);

  t0 = Clock::now();
  sqlite3_stmt* sel = nullptr;
  // The common row fills result columns 0 to 10 and the ssh row 11 to 29. Common parameter n
  // therefore comes back in column n - 1 and ssh parameter n in column n + 10: host is bound as ?8
  // and read from 18, username as ?19 and read from 29.
  sqlite3_prepare_v2(db,
                     "SELECT c.*, s.* FROM \"connectionRecords\" c JOIN \"sshConnectionRecords\" s ON s.\"id\" = c.\"id\" "
                     "ORDER BY c.\"name\", c.\"id\"",
                     -1, &sel, nullptr);
  // The text is asked for before the byte count, so the count describes the UTF-8 form just
  // returned. A NULL gives a null pointer and zero bytes, and so an empty string.
  auto col = [&](int i) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(sel, i));
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(sel, i)));
  };
  auto optional_col = [&](int i) -> std::optional<std::string> {
    if (sqlite3_column_type(sel, i) == SQLITE_NULL) return std::nullopt;
    return col(i);
  };
  auto optional_date = [&](int i) -> std::optional<records::Date> {
    if (sqlite3_column_type(sel, i) == SQLITE_NULL) return std::nullopt;
    return records::parse_date(col(i));
  };
  std::vector<std::pair<ConnectionRecord, SSHConnectionRecord>> out;
  out.reserve(data.size());
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  while (sqlite3_step(sel) == SQLITE_ROW) {
    ConnectionRecord c;
    c.id = col(0);
    c.lastOpenedAt = optional_date(1);
    c.name = col(2);
    c.kind = records::Synced<records::ConnectionKind>::read(col(3));
    c.seedPolicy = records::Synced<records::ConnectionSeedPolicy>::read(col(4));
    c.seedSource = optional_col(5);
    // Both dates are written for every row above, so they are dereferenced without a null check,
    // unlike the columns read through optional_date.
    c.createdAt = *records::parse_date(col(6));
    c.updatedAt = *records::parse_date(col(7));
    c.wakeOnLANAddress = col(8);
    c.wakesBeforeConnecting = sqlite3_column_int64(sel, 9) != 0;
    c.jumpHostID = optional_col(10);
    SSHConnectionRecord s;
    s.id = col(11);
    s.compatibilityUpdatedAt = optional_date(12);
    s.credentialID = optional_col(13);
    s.createdAt = *records::parse_date(col(14));
    s.deviceKeySignIn = records::Synced<records::DeviceKeySignIn>::read(col(15));
    s.forwardedEnvironmentJSON = col(16);
    s.forwardsAgent = sqlite3_column_int64(sel, 17) != 0;
    s.host = col(18);
    s.moshServerPath = optional_col(19);
    s.moshUDPPortRange = optional_col(20);
    s.port = sqlite3_column_int64(sel, 21);
    auto forwards = col(22);
    // Every row here was saved with an empty list, so the comparison spares the JSON decoder and
    // the list keeps its default.
    if (forwards != "[]") s.portForwardList = records::decode_json<records::SSHPortForwardList>(forwards).value();
    s.startupCommand = optional_col(23);
    s.timeoutSeconds = sqlite3_column_double(sel, 24);
    s.transcriptPolicy = records::Synced<records::TranscriptPersistencePolicy>::read(col(25));
    if (sqlite3_column_type(sel, 26) != SQLITE_NULL) s.transcriptRetentionDays = sqlite3_column_int64(sel, 26);
    s.transportMode = records::Synced<records::SSHTransportMode>::read(col(27));
    s.updatedAt = *records::parse_date(col(28));
    s.username = col(29);
    out.emplace_back(std::move(c), std::move(s));
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(sel);
  if (out.size() != data.size()) die("raw fetch");
  t.fetch = seconds_since(t0);
  sqlite3_close(db);
  return t;
}

// Takes the sample at the rounded-down rank, without interpolating. For 30 samples p50 is index 14
// (from 14.5) and p99 index 28 (from 28.71), the second largest. v must not be empty; it is a
// copy, so sorting leaves the caller's order alone.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The observed connection list on its own thread, over a file that already
// holds the connections; each commit renames one connection. Latencies in ms,
// from the start of the commit to the consumer holding the new list.
std::vector<double> observe_latency(const std::filesystem::path& file) {
  boost::asio::io_context io;
  auto db = records::Database::open(options(file, io));
  if (!db) die(db.error().report());
  auto first = (*db)->read_now<std::vector<records::SavedConnectionEntry>>(records::fetchSavedConnections);
  if (!first || first->empty()) die("no connections to observe");
  const auto target = first->front();
  // Guards seen, which the consumer appends to on the runner thread while this thread counts and
  // reads it.
  std::mutex m;
  std::vector<Clock::time_point> seen;
  auto fetch = records::observeSavedConnections(*db);
  // The consumer ignores the list itself and notes only when it arrived.
  auto task = runtime::spawn<void>(io.get_executor(), fetch.observe([&](auto) -> runtime::Awaitable<void> {
    std::lock_guard lock(m);
    seen.push_back(Clock::now());
    co_return;
  }));
  // Keeps io.run() from returning while the observation has nothing to do between commits.
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto count = [&] {
    std::lock_guard lock(m);
    return seen.size();
  };
  // The first delivery is the list as it already stood. Waiting for it keeps it from being taken
  // for the effect of the first rename.
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (count() < 1 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (count() < 1) die("the list never came");
  std::vector<double> latencies;
  // Each update passes the updated date last read, so the loop replaces it with the one the
  // previous update returned.
  records::Date read_at = std::get<SSHConnectionRecord>(*target.settings).updatedAt;
  for (int i = 0; i < kCommits; ++i) {
    // Counted before the commit, so a delivery that arrives before write_now returns is still
    // noticed.
    std::size_t before = count();
    auto start = Clock::now();
    auto details = records::detailsOf(target.common);
    // Built from the original name each time, so suffixes don't pile up: "Server 0" becomes
    // "Server 0 0", then "Server 0 1". Each commit thus really changes the name.
    details.name = target.common.name + " " + std::to_string(i);
    using R = records::Refusable<records::SavedConnection<SSHConnectionRecord>>;
    auto form = records::formOf(std::get<SSHConnectionRecord>(*target.settings));
    auto w = (*db)->write_now<R>([&](records::DatabaseConnection& c) {
      return records::updateConnection(c, target.common.id, read_at, details, form, kNow);
    });
    if (!w || !*w) die("rename");
    read_at = (*w)->common.updatedAt;
    deadline = Clock::now() + std::chrono::seconds(60);
    while (count() == before && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (count() == before) die("no change seen");
    std::lock_guard lock(m);
    // Uses the time the consumer noted, so the 100-microsecond polling above adds nothing to the
    // latency.
    latencies.push_back(std::chrono::duration<double, std::milli>(seen.back() - start).count());
  }
  // Posted so that the abort runs on the thread running io, not on this one.
  boost::asio::post(io, [&] { task.abort(); });
  guard.reset();
  (*db)->close();
  io.stop();
  // Joined before returning, because the consumer refers to m and seen on this stack.
  runner.join();
  return latencies;
}

}  // namespace

int main() {
  // Line buffering makes each result appear as it is printed, even when the output goes to a pipe
  // or file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto dir = std::filesystem::temp_directory_path() / ("kestrune-bench-connections-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  // Three rounds, alternating, each into fresh files; the best time of each counts.
  auto data = inputs();
  // Starts far above any real time, so the first round replaces it. The minimum is taken per
  // field, so the best insert and best fetch may come from different rounds.
  Timing store{1e9, 1e9}, raw{1e9, 1e9};
  for (int round = 0; round < 3; ++round) {
    auto s = store_run(dir / ("store" + std::to_string(round) + ".sqlite"), data);
    auto r = raw_run(dir / ("raw" + std::to_string(round) + ".sqlite"), data);
    store = {std::min(store.insert, s.insert), std::min(store.fetch, s.fetch)};
    raw = {std::min(raw.insert, r.insert), std::min(raw.fetch, r.fetch)};
  }
  std::printf("connections: %d connections\n", kConnections);
  std::printf("store insert: %.0f connections/s\n", kConnections / store.insert);
  std::printf("raw insert: %.0f connections/s\n", kConnections / raw.insert);
  std::printf("store fetch joined: %.0f connections/s\n", kConnections / store.fetch);
  std::printf("raw fetch joined: %.0f connections/s\n", kConnections / raw.fetch);
  // A ratio of times, not rates, so above 1 the store is slower: 3 s against 2 s prints 1.50.
  std::printf("insert store / raw: %.2f\n", store.insert / raw.insert);
  std::printf("fetch store / raw: %.2f\n", store.fetch / raw.fetch);
  std::printf("store / raw: %.2f\n", (store.insert + store.fetch) / (raw.insert + raw.fetch));

  // Any store file would do; the first round's already holds all the connections.
  auto latencies = observe_latency(dir / "store0.sqlite");
  std::printf("observed list commits: %d commits\n", kCommits);
  std::printf("observed list commit to consumer p50: %.1f ms\n", percentile(latencies, 0.50));
  std::printf("observed list commit to consumer p99: %.1f ms\n", percentile(latencies, 0.99));

  std::filesystem::remove_all(dir);
  return 0;
}
