// Transcripts in the record store beside raw prepared statements, in one run:
// 100k appends of 1 KiB inbound terminal output with their search text, through
// append_transcript and through hand-written sqlite3 calls doing the same work
// (the session, epoch and last-sequence lookups, the chunk and its search row),
// in alternating transactions of 5000 appends each. Then one-word and prefix searches (p50 and p99 over
// many queries) and the deletion of a session of 10k chunks.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "records/database.hpp"
#include "records/session_history_store.hpp"
#include "records/transcript_store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// 100,000 appends in batches of 5,000 make 20 transactions on each side. The session to be deleted
// reuses the first kDeletedChunks texts, so that number must not exceed kAppends.
constexpr int kAppends = 100'000;
constexpr int kBatch = 5'000;
constexpr int kDeletedChunks = 10'000;
constexpr int kQueries = 300;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// std::exit does not unwind main, so its locals are not destroyed and the temporary directory
// stays in place after a failure.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_transcripts: %s\n", what.c_str());
  std::exit(1);
}

// A stem and a number from 0 to 4999 make up to 80,000 different words. The upper bound 15 must
// follow the length of stems, which has 16 entries.
std::string word(std::mt19937& rng) {
  static const char* stems[] = {"deploy", "server", "kernel", "build", "error", "socket", "cache", "branch",
                                "commit", "daemon", "packet", "thread", "mirror", "vector", "signal", "record"};
  std::uniform_int_distribution<int> stem(0, 15);
  std::uniform_int_distribution<int> n(0, 4999);
  return stems[stem(rng)] + std::to_string(n(rng));
}

// About 1 KiB of words and line breaks.
std::string output(std::mt19937& rng) {
  std::string s;
  while (s.size() < 1024) s += word(rng) + (s.size() % 80 < 10 ? "\n" : " ");
  // The loop may overshoot by part of a word, so the cut to exactly 1024 bytes can fall inside the
  // last one.
  s.resize(1024);
  return s;
}

// Append i gets a time i milliseconds after a fixed instant, so times rise with the index and are
// the same in every run.
records::Date at(int i) { return records::Date(std::chrono::milliseconds(1'700'000'000'000LL + i)); }

// A step that succeeds returns ROW or DONE and the other calls return OK, so one test serves them
// all.
void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) die(sqlite3_errmsg(db));
}

// The same work as append_transcript, by hand.
class RawAppender {
 public:
  // The file must already hold the schema, because the statements are compiled against its tables
  // here; main creates it through records::Database beforehand.
  explicit RawAppender(const std::filesystem::path& file) {
    check(sqlite3_open(file.c_str(), &db_), db_);
    // In WAL mode with FULL, SQLite syncs the log at each commit, so the time of a batch includes
    // that sync.
    check(sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr), db_);
    // append reads this row by position, historyEpoch as column 2 and transcriptPolicy as column
    // 5, so a change to the column list must be carried over there.
    session_ = prepare(
        R"(SELECT "id", "endedAt", "historyEpoch", "startedAt", "status", "transcriptPolicy", "connectionID" FROM "sessionRecords" WHERE "id" = ?1 LIMIT 1)");
    epoch_ = prepare(R"(SELECT "epoch", "id" FROM "sessionHistoryEpochRecords" WHERE "id" = ?1 LIMIT 1)");
    // max over no rows is NULL, which coalesce turns into 0, so the first chunk of a session gets
    // sequence 1.
    last_ = prepare(R"(SELECT coalesce(max("sequence"), 0) FROM "transcriptChunkRecords" WHERE "sessionID" = ?1)");
    chunk_ = prepare(
        R"(INSERT INTO "transcriptChunkRecords" ("id", "bytes", "byteCount", "capturedAt", "direction", "sequence", "sessionID", "connectionID") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8))");
    search_ = prepare(
        R"(INSERT INTO "transcriptSearchRecords" ("rowid", "chunkID", "sessionID", "text", "connectionID") VALUES (?1, ?2, ?3, ?4, ?5))");
  }
  ~RawAppender() {
    // The statements go first, since sqlite3_close refuses to close a connection that still has
    // unfinalized ones.
    for (auto* s : {session_, epoch_, last_, chunk_, search_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  // Appends texts [from, to) in one transaction.
  void batch(const std::vector<std::string>& texts, int from, int to) {
    // IMMEDIATE takes the write lock at the start, so no other writer can come between the lookups
    // and the inserts of the batch.
    check(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db_);
    for (int i = from; i < to; ++i) append(texts[i], i);
    check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), db_);
  }

 private:
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    // The PERSISTENT flag tells SQLite that the statement will be kept for a long time; here each
    // one serves all the appends.
    check(sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr), db_);
    return s;
  }
  // Checks the session against the current epoch, finds the next sequence, then inserts the chunk
  // and its search row. Each statement is reset as soon as its results are read, because SQLite
  // refuses to bind to one that has been stepped and not reset.
  void append(const std::string& text, int i) {
    sqlite3_bind_text(session_, 1, "raw", -1, SQLITE_STATIC);
    check(sqlite3_step(session_), db_);
    // Copied into a string before the reset, which invalidates the pointer that SQLite returned.
    const std::string policy(reinterpret_cast<const char*>(sqlite3_column_text(session_, 5)));
    const std::int64_t sessionEpoch = sqlite3_column_int64(session_, 2);
    sqlite3_reset(session_);
    sqlite3_bind_text(epoch_, 1, "conn", -1, SQLITE_STATIC);
    // A connection without an epoch row counts as epoch 0.
    const std::int64_t current = sqlite3_step(epoch_) == SQLITE_ROW ? sqlite3_column_int64(epoch_, 0) : 0;
    sqlite3_reset(epoch_);
    if (policy != "enabled" || current != sessionEpoch) die("raw session state");
    sqlite3_bind_text(last_, 1, "raw", -1, SQLITE_STATIC);
    check(sqlite3_step(last_), db_);
    // Looked up again for every append, so it sees the chunks inserted earlier in the same
    // transaction: after sequence 41 comes 42.
    const std::int64_t sequence = sqlite3_column_int64(last_, 0) + 1;
    sqlite3_reset(last_);
    const auto date = records::format_date(at(i));
    // The id is left null, and the rowid that SQLite gave the row is read back after the insert.
    sqlite3_bind_null(chunk_, 1);
    // STATIC hands over the pointer without a copy, which holds because the text belongs to the
    // caller's vector and outlives the step.
    sqlite3_bind_blob(chunk_, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_bind_int64(chunk_, 3, static_cast<std::int64_t>(text.size()));
    // TRANSIENT makes SQLite copy the date: a binding survives the reset, while this string ends
    // with the function.
    sqlite3_bind_text(chunk_, 4, date->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(chunk_, 5, "inbound", -1, SQLITE_STATIC);
    sqlite3_bind_int64(chunk_, 6, sequence);
    sqlite3_bind_text(chunk_, 7, "raw", -1, SQLITE_STATIC);
    sqlite3_bind_text(chunk_, 8, "conn", -1, SQLITE_STATIC);
    check(sqlite3_step(chunk_), db_);
    sqlite3_reset(chunk_);
    // Must be read between the two inserts, since the search insert would replace it. The search
    // row takes it both as its rowid and as its chunkID, which ties it to the chunk.
    const std::int64_t id = sqlite3_last_insert_rowid(db_);
    sqlite3_bind_int64(search_, 1, id);
    sqlite3_bind_int64(search_, 2, id);
    sqlite3_bind_text(search_, 3, "raw", -1, SQLITE_STATIC);
    sqlite3_bind_text(search_, 4, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_bind_text(search_, 5, "conn", -1, SQLITE_STATIC);
    check(sqlite3_step(search_), db_);
    sqlite3_reset(search_);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* session_ = nullptr;
  sqlite3_stmt* epoch_ = nullptr;
  sqlite3_stmt* last_ = nullptr;
  sqlite3_stmt* chunk_ = nullptr;
  sqlite3_stmt* search_ = nullptr;
};

// Takes the value at the rank rounded down, without interpolating: of 300 values, p 0.5 gives
// index 149 and p 0.99 index 296. The list must not be empty, because size() - 1 would wrap
// around.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  // The process id keeps runs at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("bench-transcripts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  boost::asio::io_context io;
  records::DatabaseOptions options;
  options.path = dir / "records.sqlite";
  // Nothing here runs this io_context; the benchmark uses only calls whose results are there when
  // they return.
  options.executor = io.get_executor();
  options.watch_other_processes = false;
  auto opened = records::Database::open(options);
  if (!opened) die(opened.error().to_string());
  auto db = *opened;

  // The fixed seed repeats the same texts and queries from run to run. All texts are made before
  // any clock starts, so generating them costs neither side time.
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  texts.reserve(kAppends);
  for (int i = 0; i < kAppends; ++i) texts.push_back(output(rng));

  // The raw statements write a database of their own, made by the same schema.
  {
    auto raw_options = options;
    raw_options.path = dir / "raw.sqlite";
    auto raw_db = records::Database::open(raw_options);
    if (!raw_db) die(raw_db.error().to_string());
    // The session id raw, the connection conn and the enabled policy must match what RawAppender
    // binds and checks, or its first append ends the program.
    auto s = records::write_store_now<records::SessionRecord>(**raw_db, [&](records::DatabaseConnection& c) {
      return records::start_session(c, "conn", records::TranscriptPersistencePolicy::Enabled, at(0), std::string("raw"));
    });
    if (!s) die("start_session");
    (*raw_db)->close();
  }
  // doomed stays empty until the searches are over, so its chunks do not add to their times or
  // hits.
  for (const char* id : {"store", "doomed"}) {
    auto s = records::write_store_now<records::SessionRecord>(*db, [&](records::DatabaseConnection& c) {
      return records::start_session(c, "conn", records::TranscriptPersistencePolicy::Enabled, at(0), std::string(id));
    });
    if (!s) die("start_session");
  }

  // Store and raw batches alternate, so both see the same load and the same
  // growth of their index.
  RawAppender raw(dir / "raw.sqlite");
  double store_seconds = 0;
  double raw_seconds = 0;
  for (int from = 0; from < kAppends; from += kBatch) {
    const int to = std::min(kAppends, from + kBatch);
    auto t0 = Clock::now();
    auto stored =
        records::write_store_now<int>(*db, [&](records::DatabaseConnection& c) -> records::StoreResult<int> {
          // Building each request, with its copy of the text into Bytes, falls within the store's
          // time, whereas the raw side binds the text in place.
          for (int i = from; i < to; ++i) {
            records::TranscriptAppendRequest r{records::Bytes(texts[i].begin(), texts[i].end()),
                                               at(i),
                                               records::TranscriptDirection::Inbound,
                                               {0},
                                               texts[i],
                                               "store",
                                               "conn"};
            auto a = records::append_transcript(c, r);
            if (!a) return std::move(a).error();
          }
          return to - from;
        });
    if (!stored) die("append_transcript");
    store_seconds += seconds_since(t0);
    t0 = Clock::now();
    raw.batch(texts, from, to);
    raw_seconds += seconds_since(t0);
  }

  std::printf("appends: %d\n", kAppends);
  std::printf("store appends: %.3f s\n", store_seconds);
  std::printf("raw appends: %.3f s\n", raw_seconds);
  // 5 s for the 100,000 appends would print as 50.00 us.
  std::printf("store per append: %.2f us\n", store_seconds * 1e6 / kAppends);
  // A ratio above 1 means that the store took longer than the raw statements.
  std::printf("store over raw appends: %.2f\n", store_seconds / raw_seconds);

  for (const bool prefix : {false, true}) {
    std::vector<double> ms;
    std::size_t hits = 0;
    for (int q = 0; q < kQueries; ++q) {
      std::string w = word(rng);
      // Dropping the last digit turns kernel1234 into kernel123, which also begins kernel1230 to
      // kernel1239. A word ends in at least one digit, so the stem stays whole; kernel5 becomes
      // kernel, the start of every word with that stem.
      if (prefix) w.resize(w.size() - 1);
      const auto s0 = Clock::now();
      auto found =
          db->read_now<std::size_t>([&](records::DatabaseConnection& c) -> diagnostics::Result<std::size_t> {
            auto r = records::search_transcripts(c, w, std::nullopt, 50);
            if (!r) return diagnostics::Error(records::DatabaseErrc::Other);
            return r->size();
          });
      // Taken before the result is checked, so the time covers the read alone.
      ms.push_back(seconds_since(s0) * 1e3);
      if (!found) die("search");
      hits += *found;
    }
    const char* kind = prefix ? "prefix search" : "search";
    std::printf("%s p50: %.2f ms\n", kind, percentile(ms, 0.5));
    std::printf("%s p99: %.2f ms\n", kind, percentile(ms, 0.99));
    std::printf("%s hits per query: %.1f\n", kind, static_cast<double>(hits) / kQueries);
  }

  // Fills the session outside any timing, with texts that the store session already holds.
  auto filled =
      records::write_store_now<int>(*db, [&](records::DatabaseConnection& c) -> records::StoreResult<int> {
        for (int i = 0; i < kDeletedChunks; ++i) {
          records::TranscriptAppendRequest r{records::Bytes(texts[i].begin(), texts[i].end()),
                                             at(i),
                                             records::TranscriptDirection::Inbound,
                                             {0},
                                             texts[i],
                                             "doomed",
                                             "conn"};
          if (auto a = records::append_transcript(c, r); !a) return std::move(a).error();
        }
        return 0;
      });
  if (!filled) die("fill");
  // The change of status is a write of its own, finished before the clock for the deletion starts.
  auto ended = records::write_store_now<records::SessionRecord>(*db, [&](records::DatabaseConnection& c) {
    return records::set_session_status(c, "doomed", records::SessionStatus::Disconnected, at(1));
  });
  if (!ended) die("end");
  const auto t0 = Clock::now();
  auto deleted = records::write_store_now<std::monostate>(
      *db, [&](records::DatabaseConnection& c) { return records::delete_session(c, "doomed"); });
  if (!deleted) die("delete_session");
  const double delete_seconds = seconds_since(t0);
  std::printf("session delete (%d chunks): %.1f ms\n", kDeletedChunks, delete_seconds * 1e3);

  // The database is closed before its directory is removed, so it does not lose its files while
  // open.
  db->close();
  std::filesystem::remove_all(dir);
  return 0;
}
