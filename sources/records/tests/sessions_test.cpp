/*
 * Tests how terminal sessions, their transcripts and the search over them are stored. Each test
 * gets a new database file; the helpers start sessions, change their status, append text and
 * search, each through its own store write. Two kinds of error come back, database errors and
 * refusals by a domain rule, and refused_with picks out the second. A session must have ended
 * before it can be deleted, replayed or have its connection's history cleared, which is why many
 * tests set a status first. The history generation, raised by each clear, ties an append to the
 * history it was meant for.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <iterator>
#include <thread>

#include "records/database.hpp"
#include "records/input_control_settings_record.hpp"
#include "records/session_history_store.hpp"
#include "records/snippet_record.hpp"
#include "records/transcript_store.hpp"
#include "test_support.hpp"

namespace {

using namespace records;
using diagnostics::Result;
using Case = StorageDomainError::Case;

Date at_ms(std::int64_t ms) { return Date(std::chrono::milliseconds(ms)); }
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The io_context is declared before the database and so outlives it, and the temporary directory
// outlives both. Tests may close and replace `db`, and most helpers go through whatever handle it
// holds at the time.
class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  // Kept apart from SetUp so that a test can close the database and open the same file again, as a
  // restart of the program would.
  void open() {
    DatabaseOptions o;
    o.path = temp.path / "records.sqlite";
    o.executor = io.get_executor();
    o.watch_other_processes = false;
    auto opened = Database::open(o);
    ASSERT_TRUE(opened) << opened.error().report();
    db = *opened;
  }
  // T has to be named at each call, because it can't be deduced from a lambda through
  // std::function.
  template <class T>
  StoreResult<T> write(const std::function<StoreResult<T>(DatabaseConnection&)>& op) {
    return write_store_now<T>(*db, op);
  }
  // Unwraps a result that is expected to succeed. On an error it records a test failure and
  // returns an empty T, so the test goes on and later checks may fail as a consequence; the first
  // message is the one to read.
  template <class T>
  T must(StoreResult<T> r) {
    if (!r) {
      if (auto* e = std::get_if<diagnostics::Error>(&r.error())) ADD_FAILURE() << e->report();
      if (auto* e = refusal(r.error())) ADD_FAILURE() << "refused: " << static_cast<int>(e->kind()) << " " << e->text();
      return T{};
    }
    return std::move(*r);
  }
  // Gives an empty optional for a database error, so comparing it with a Case fails cleanly
  // instead of reading a refusal that isn't there.
  static std::optional<Case> refused_with(const StoreError& e) {
    if (auto* r = refusal(e)) return r->kind();
    return std::nullopt;
  }
  // Decodes one row made of literal SQL expressions, with no table behind it. Table constraints
  // therefore don't apply, and values a table might reject can be fed to the decoder. Values are
  // matched by position, so the expressions must follow the column order of R.
  template <class R>
  Result<R> decode(const std::string& expressions) {
    return db->read_now<R>([&](DatabaseConnection& c) -> Result<R> {
      auto s = c.prepare(std::string("SELECT ").append(expressions));
      if (!s) return std::move(s).error();
      auto row = (*s)->step();
      if (!row) return std::move(row).error();
      // The row must be decoded before the reset, because a reset statement no longer has a
      // current row.
      auto r = decodeRow<R>(**s);
      (*s)->reset();
      return r;
    });
  }
  // Every session starts at 1000 ms under a chosen id, so tests can refer to it by name and the
  // order by id decides between sessions.
  SessionRecord start(std::string id, std::string connection = "conn",
                      TranscriptPersistencePolicy p = TranscriptPersistencePolicy::Enabled) {
    return must(write<SessionRecord>(
        [&](DatabaseConnection& c) { return start_session(c, connection, p, at_ms(1000), id); }));
  }
  void status(const std::string& id, SessionStatus s) {
    must(write<SessionRecord>(
        [&](DatabaseConnection& c) { return set_session_status(c, id, s, at_ms(2000)); }));
  }
  // Uses the same text as output bytes and as search text, captured at 1500 ms under generation 0.
  // Generation 0 fits only a connection whose history hasn't been cleared; after a clear the
  // caller has to pass the new one.
  TranscriptAppendRequest request(std::string session, std::string_view text,
                                  TranscriptDirection d = TranscriptDirection::Inbound, std::int64_t generation = 0,
                                  std::string connection = "conn") {
    return {bytes_of(text), at_ms(1500), d, SessionHistoryGeneration{generation}, std::string(text),
            std::move(session), std::move(connection)};
  }
  StoreResult<AppendResult> append(const TranscriptAppendRequest& r) {
    return write<AppendResult>([&](DatabaseConnection& c) { return append_transcript(c, r); });
  }
  StoreResult<std::vector<TranscriptChunkRecord>> last_replay(const std::string& id) {
    return write<std::vector<TranscriptChunkRecord>>(
        [&](DatabaseConnection& c) { return replay_transcript(c, id); });
  }
  std::vector<TranscriptSearchHit> search(std::string_view text, std::optional<std::string_view> conn = {}) {
    return must(write<std::vector<TranscriptSearchHit>>(
        [&](DatabaseConnection& c) { return search_transcripts(c, text, conn); }));
  }
  // Returns -1 on any database error. No real count is negative, so the comparison in the test
  // then fails instead of passing by chance.
  std::int64_t count(std::string_view table) {
    return db
        ->read_now<std::int64_t>([&](DatabaseConnection& c) -> Result<std::int64_t> {
          auto s = c.prepare(concat({"SELECT count(*) FROM ", quoted(table)}));
          if (!s) return std::move(s).error();
          if (auto r = (*s)->step(); !r) return std::move(r).error();
          auto n = (*s)->column_int64(0);
          (*s)->reset();
          return n;
        })
        .value_or(-1);
  }
  // Runs plain SQL past the store functions, to plant rows that they themselves wouldn't write.
  void raw(std::string_view sql) {
    auto r = db->write_now<std::monostate>([&](DatabaseConnection& c) -> Result<std::monostate> {
      if (auto e = c.execute(sql); !e) return std::move(e).error();
      return std::monostate{};
    });
    ASSERT_TRUE(r) << r.error().report();
  }

  records_test::TempDir temp;
  boost::asio::io_context io;
  std::shared_ptr<Database> db;
};

// --- rows ---------------------------------------------------------------------------------------

TEST_F(SessionsTest, SevenTablesRoundTrip) {
  // Writes and reads happen in one callback on one connection. Errors from the inserts are
  // returned and fail the test at the end, while wrong values are reported where they are
  // compared.
  auto r = db->write_now<std::monostate>([&](DatabaseConnection& c) -> Result<std::monostate> {
    SessionRecord session{"s1", std::nullopt, 3, at_ms(10), SessionStatus::Failed,
                          TranscriptPersistencePolicy::Enabled, "c1"};
    SessionRecord ended = session;
    ended.id = "s2";
    ended.endedAt = at_ms(20);
    SnippetRecord snippet{"n1", "List", "ls -la\n", true, at_ms(1), at_ms(2)};
    SnippetRecord quiet{"n2", "", "", false, at_ms(1), at_ms(2)};
    InputControlSettingsRecord settings{"default", "symbols", R"(["command","tab"])", at_ms(5), R"(["tab"])"};
    // All seven inserts run, in the order listed, before the loop looks at any result. The loop
    // then returns the first error it meets.
    for (auto result : {insert(c, SessionHistoryEpochRecord{7, "c1"}), insert(c, SessionHistoryDeletionRecord{"c1", "d1"}),
                        insert(c, session), insert(c, ended), insert(c, snippet), insert(c, quiet), insert(c, settings)}) {
      if (!result) return std::move(result).error();
    }
    // The draft leaves the key unset, so the database assigns it; the check for an id above 0
    // further down depends on this.
    TranscriptChunkRecord::Draft chunk;
    chunk.bytes = bytes_of("hi");
    chunk.byteCount = 2;
    chunk.capturedAt = at_ms(3);
    chunk.sequence = 1;
    chunk.sessionID = "s1";
    chunk.connectionID = "c1";
    if (auto e = insert(c, chunk); !e) return std::move(e).error();
    // A chunk of zero bytes must come back as an empty value and not be taken for a missing one.
    // Its direction also differs from the first chunk, so both fields are seen to be stored.
    TranscriptChunkRecord::Draft empty = chunk;
    empty.bytes.clear();
    empty.byteCount = 0;
    empty.sequence = 2;
    empty.direction = TranscriptDirection::Outbound;
    if (auto e = insert(c, empty); !e) return std::move(e).error();
    TranscriptSearchRecord::Draft search;
    search.chunkID = 99;  // rows are read as stored, naming no chunk included
    search.sessionID = "s1";
    search.text = "hi there";
    search.connectionID = "c1";
    if (auto e = insert(c, search); !e) return std::move(e).error();

    auto epochs = fetchAll<SessionHistoryEpochRecord>(c);
    auto deletions = fetchAll<SessionHistoryDeletionRecord>(c);
    auto sessions = fetchAll<SessionRecord>(c, R"(ORDER BY "id")");
    auto snippets = fetchAll<SnippetRecord>(c, R"(ORDER BY "id")");
    auto settingsRows = fetchAll<InputControlSettingsRecord>(c);
    auto chunks = fetchAll<TranscriptChunkRecord>(c, R"(ORDER BY "sequence")");
    auto searches = fetchAll<TranscriptSearchRecord>(c);
    EXPECT_EQ(*epochs, (std::vector<SessionHistoryEpochRecord>{{7, "c1"}}));
    EXPECT_EQ(*deletions, (std::vector<SessionHistoryDeletionRecord>{{"c1", "d1"}}));
    EXPECT_EQ(*sessions, (std::vector<SessionRecord>{session, ended}));
    EXPECT_EQ(*snippets, (std::vector<SnippetRecord>{snippet, quiet}));
    EXPECT_EQ(*settingsRows, (std::vector<InputControlSettingsRecord>{settings}));
    EXPECT_EQ(chunks->size(), 2u);
    EXPECT_GT((*chunks)[0].id, 0);  // the database gave the key
    EXPECT_EQ((*chunks)[1].bytes, Bytes{});
    EXPECT_EQ((*chunks)[1].direction, TranscriptDirection::Outbound);
    // A draft made from a stored row keeps that row's key, unlike a new draft, which has none.
    EXPECT_EQ(TranscriptChunkRecord::Draft((*chunks)[0]).id, (*chunks)[0].id);
    EXPECT_EQ(searches->size(), 1u);
    EXPECT_GT((*searches)[0].rowid, 0);
    EXPECT_EQ((*searches)[0].chunkID, 99);
    EXPECT_EQ(TranscriptSearchRecord::Draft((*searches)[0]).rowid, (*searches)[0].rowid);
    // Booleans are 0 and 1.
    auto s = c.prepare(R"(SELECT "runsImmediately" FROM "snippetRecords" ORDER BY "id")");
    // value_or(false) makes an error and a missing row fail in the same way. The order by id puts
    // n1, stored as true, before n2, stored as false.
    EXPECT_TRUE((*s)->step().value_or(false));
    EXPECT_EQ((*s)->column_int64(0), 1);
    EXPECT_TRUE((*s)->step().value_or(false));
    EXPECT_EQ((*s)->column_int64(0), 0);
    (*s)->reset();
    return std::monostate{};
  });
  ASSERT_TRUE(r) << r.error().report();
}

// The decode helper hands over values by position, so the literals in the decoding test depend on
// the column order and counts checked here. Moving a column means changing those literals too.
TEST_F(SessionsTest, KeysComeSecondAndConnectionLast) {
  EXPECT_EQ(tableColumns<SessionHistoryEpochRecord>().queryFragment,
            R"("sessionHistoryEpochRecords"."epoch", "sessionHistoryEpochRecords"."id")");
  EXPECT_EQ(tableColumns<SessionHistoryDeletionRecord>().allColumns[1].name, "id");
  EXPECT_EQ(tableColumns<SessionRecord>().allColumns.back().name, "connectionID");
  EXPECT_EQ(tableColumns<InputControlSettingsRecord>().allColumns.back().name, "hiddenItemRawValues");
  EXPECT_EQ(tableColumns<TranscriptSearchRecord>().primaryKey->name, "rowid");
  EXPECT_EQ(columnCount<SessionRecord>(), 7u);
  EXPECT_EQ(columnCount<TranscriptChunkRecord>(), 8u);
  EXPECT_EQ(allCases<SessionStatus>(),
            (std::array{SessionStatus::Connected, SessionStatus::Connecting, SessionStatus::Disconnected,
                        SessionStatus::Failed, SessionStatus::Interrupted}));
  // Every status must survive the way to its stored text and back, or a written session could no
  // longer be read.
  for (auto s : allCases<SessionStatus>()) EXPECT_EQ(fromRawValue<SessionStatus>(rawValue(s)), s);
  EXPECT_EQ(SessionHistoryGeneration{4}, SessionHistoryGeneration{4});
  EXPECT_NE(SessionHistoryGeneration{4}, SessionHistoryGeneration{5});
  EXPECT_EQ(std::hash<SessionHistoryGeneration>{}({4}), std::hash<SessionHistoryGeneration>{}({4}));
  // Changes one field of a copy at a time, so each inequality can come only from the generation or
  // the search text.
  auto a = request("s", "x");
  auto b = a;
  b.generation = {1};
  EXPECT_NE(a, b);
  b = a;
  b.searchText = "y";
  EXPECT_NE(a, b);
}

// The two text columns follow different rules. An unknown status is an error, with letter case and
// trailing spaces counting, while an unknown policy is read as Disabled. NULL is refused for both.
TEST_F(SessionsTest, DecodingStatusIsStrictAndPolicyFallsBack) {
  // A date literal with the separator already attached, ready for the next expression. Where the
  // date comes last, the two trailing characters are cut off again.
  const std::string tail = "'2024-01-01 00:00:00.000', ";
  struct Row {
    const char* status;
    const char* policy;
    // When an error is set, `readAs` isn't looked at, so the {} in those rows means nothing.
    std::optional<DecodingErrc> error;
    TranscriptPersistencePolicy readAs;
  } rows[] = {
      {"'connected'", "'enabled'", std::nullopt, TranscriptPersistencePolicy::Enabled},
      {"'Connected'", "'enabled'", DecodingErrc::DataCorrupted, {}},
      {"'failed '", "'enabled'", DecodingErrc::DataCorrupted, {}},
      {"'paused'", "'enabled'", DecodingErrc::DataCorrupted, {}},
      {"NULL", "'enabled'", DecodingErrc::MissingRequiredColumn, {}},
      {"'failed'", "'archived'", std::nullopt, TranscriptPersistencePolicy::Disabled},
      {"'failed'", "''", std::nullopt, TranscriptPersistencePolicy::Disabled},
      {"'failed'", "'disabled'", std::nullopt, TranscriptPersistencePolicy::Disabled},
      {"'failed'", "NULL", DecodingErrc::MissingRequiredColumn, {}},
  };
  for (const auto& r : rows) {
    // The values stand for the id, the end time, the epoch, the start time, the status, the policy
    // and the connection. The end time is NULL in every row, so the successful ones also show that
    // it is optional.
    auto row = decode<SessionRecord>(std::string("'s', NULL, 1, ") + tail + r.status + ", " + r.policy + ", 'c'");
    if (r.error) {
      ASSERT_FALSE(row) << r.status << r.policy;
      EXPECT_TRUE(row.error().is(*r.error)) << r.status << r.policy;
    } else {
      ASSERT_TRUE(row) << r.status << r.policy << row.error().report();
      EXPECT_EQ(row->transcriptPolicy, r.readAs);
      EXPECT_FALSE(row->endedAt);
    }
  }
  // The text of a policy this version does not know is kept for writing back.
  auto kept = decode<SessionRecord>("'s', NULL, 1, " + tail + "'failed', 'archived', 'c'");
  EXPECT_EQ(kept->transcriptPolicy.storedText(), "archived");

  EXPECT_TRUE(decode<SessionHistoryEpochRecord>("NULL, 'e'").error().is(DecodingErrc::MissingRequiredColumn));
  // A draft accepts NULL as "no key yet".
  EXPECT_FALSE(decode<SessionHistoryDeletionRecord::Draft>("'c', NULL")->id);
  EXPECT_EQ(decode<SessionHistoryDeletionRecord>("'c', 'd'")->connectionID, "c");
  // The direction is as strict as the status: a capital letter, an empty text and an unknown word
  // are each refused.
  for (const char* d : {"'Inbound'", "''", "'sideways'"}) {
    auto chunk = decode<TranscriptChunkRecord>(std::string("1, x'00', 1, ") + tail + d + ", 1, 's', 'c'");
    EXPECT_TRUE(chunk.error().is(DecodingErrc::DataCorrupted)) << d;
  }
  EXPECT_TRUE(decode<InputControlSettingsRecord>("'i', 'Fancy', '[]', " + tail + "NULL")
                  .error()
                  .is(DecodingErrc::MissingRequiredColumn));
  // The label style is kept as free text, so "Fancy" is read back unchanged. The row above it
  // fails only because its last column is NULL.
  EXPECT_EQ(decode<InputControlSettingsRecord>("'i', 'Fancy', '[]', " + tail + "'[]'")->labelStyle, "Fancy");
  // The update time is the last column here, so the trailing separator of `tail` has to go or the
  // SELECT would end in a comma.
  EXPECT_TRUE(decode<SnippetRecord>("'n', 'a', 'b', 1, NULL, " + tail.substr(0, tail.size() - 2))
                  .error()
                  .is(DecodingErrc::MissingRequiredColumn));
  EXPECT_TRUE(decode<TranscriptSearchRecord>("1, 2, 's', NULL, 'c'").error().is(DecodingErrc::MissingRequiredColumn));
}

// --- sessions and history ------------------------------------------------------------------------

TEST_F(SessionsTest, ACrashLeftSessionIsInterruptedAtOpening) {
  // Leaves a connected, b as it was started and c disconnected. Only a and b are still active,
  // hence the count of 2; c must keep the end it already has.
  start("a");
  status("a", SessionStatus::Connected);
  start("b");
  start("c");
  status("c", SessionStatus::Disconnected);
  EXPECT_EQ(must(write<std::int64_t>(
                [](DatabaseConnection& c) { return interrupt_abandoned_sessions(c, at_ms(9000)); })),
            2);
  auto list =
      must(write<std::vector<SessionRecord>>([](DatabaseConnection& c) { return list_sessions(c, "conn"); }));
  ASSERT_EQ(list.size(), 3u);
  for (const auto& s : list) {
    EXPECT_FALSE(isActive(s.status)) << s.id;
    EXPECT_TRUE(s.endedAt) << s.id;
  }
  EXPECT_EQ(*list[0].endedAt, at_ms(9000));  // a, b: both started at 1000; ordered by id

  // Opening the store does it: a session still open when the process ended.
  start("d");
  db->close();
  // Drops the old handle before the same file is opened again, so the second open starts from what
  // is on disk.
  db.reset();
  open();
  auto d =
      must(write<std::optional<SessionRecord>>([](DatabaseConnection& c) { return find_session(c, "d"); }));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, SessionStatus::Interrupted);
  EXPECT_TRUE(d->endedAt);
  // Now they can be deleted.
  EXPECT_TRUE(write<std::monostate>([](DatabaseConnection& c) { return delete_session(c, "a"); }));
}

TEST_F(SessionsTest, UndecodableSessionsAreSkippedNotRewritten) {
  start("a");
  start("b");
  // Stores a status that no SessionStatus has, so row a can't be decoded. Listing must leave it
  // out without failing as a whole, and the count of interrupted sessions below is 1, for b alone.
  raw(R"(UPDATE "sessionRecords" SET "status" = 'suspended' WHERE "id" = 'a')");
  auto list =
      must(write<std::vector<SessionRecord>>([](DatabaseConnection& c) { return list_sessions(c, "conn"); }));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "b");
  EXPECT_EQ(must(write<std::int64_t>(
                [](DatabaseConnection& c) { return interrupt_abandoned_sessions(c, at_ms(1)); })),
            1);
  // Reads the column directly, since decoding the record would fail on this status. The text must
  // still be the planted one, because overwriting it would lose what was stored.
  auto status = db->read_now<std::string>([](DatabaseConnection& c) -> Result<std::string> {
    auto s = c.prepare(R"(SELECT "status" FROM "sessionRecords" WHERE "id" = 'a')");
    (void)(*s)->step();
    auto t = (*s)->column_text(0);
    (*s)->reset();
    return t;
  });
  EXPECT_EQ(*status, "suspended");
}

// Each case breaks one rule while session a is active. A refusal comes back as a domain case and
// not as a database error, so callers can tell "not allowed" from "went wrong".
TEST_F(SessionsTest, SessionRefusals) {
  start("a");
  auto dup = write<SessionRecord>([](DatabaseConnection& c) {
    return start_session(c, "conn", TranscriptPersistencePolicy::Enabled, at_ms(1), std::string("a"));
  });
  EXPECT_EQ(refused_with(dup.error()), Case::DuplicateSession);
  auto missing = write<SessionRecord>(
      [](DatabaseConnection& c) { return set_session_status(c, "nope", SessionStatus::Failed, at_ms(1)); });
  EXPECT_EQ(refused_with(missing.error()), Case::MissingSession);
  auto active = write<std::monostate>([](DatabaseConnection& c) { return delete_session(c, "a"); });
  EXPECT_EQ(refused_with(active.error()), Case::CannotDeleteActiveSession);
  EXPECT_EQ(refused_with(write<std::monostate>([](DatabaseConnection& c) {
                           return delete_session(c, "nope");
                         }).error()),
            Case::MissingSession);
  auto clear =
      write<SessionHistoryDeletionRecord>([](DatabaseConnection& c) { return clear_history(c, "conn"); });
  EXPECT_EQ(refused_with(clear.error()), Case::CannotClearActiveConnectionHistory);
  // The refused clear must leave nothing behind: neither a deletion record nor a raised epoch. A
  // raised epoch would make later appends of the active session count as stale.
  EXPECT_EQ(count("sessionHistoryDeletionRecords"), 0);
  EXPECT_EQ(count("sessionHistoryEpochRecords"), 0);
}

TEST_F(SessionsTest, ClearingBumpsTheEpochAndDropsOldGenerationAppends) {
  start("a");
  ASSERT_TRUE(append(request("a", "before the clear")));
  // The session has to end first, since clearing is refused while one of the connection is active.
  status("a", SessionStatus::Disconnected);
  start("other", "conn2");
  ASSERT_TRUE(append(request("other", "kept elsewhere", TranscriptDirection::Inbound, 0, "conn2")));

  auto tombstone = must(
      write<SessionHistoryDeletionRecord>([](DatabaseConnection& c) { return clear_history(c, "conn"); }));
  EXPECT_EQ(tombstone.connectionID, "conn");
  // The first clear takes the connection from generation 0 to 1.
  EXPECT_EQ(must(write<SessionHistoryGeneration>(
                [](DatabaseConnection& c) { return current_generation(c, "conn"); })),
            SessionHistoryGeneration{1});
  // The one session, chunk and search row left belong to conn2, so the clear removed all three
  // kinds of row for "conn" and touched no other connection.
  EXPECT_EQ(count("sessionRecords"), 1);
  EXPECT_EQ(count("transcriptChunkRecords"), 1);
  EXPECT_EQ(count("transcriptSearchRecords"), 1);
  EXPECT_EQ(count("sessionHistoryDeletionRecords"), 1);

  // A session of the new epoch: an append still carrying generation 0 writes nothing.
  auto b = start("b");
  EXPECT_EQ(b.historyEpoch, 1);
  // A stale append succeeds as a call and reports its outcome, so must() accepts it. The chunk
  // count stays at 1, the row of conn2, until the same session appends with generation 1.
  auto stale = must(append(request("b", "late", TranscriptDirection::Inbound, 0)));
  EXPECT_EQ(stale.outcome, AppendOutcome::StaleGeneration);
  EXPECT_EQ(count("transcriptChunkRecords"), 1);
  EXPECT_EQ(must(append(request("b", "fresh", TranscriptDirection::Inbound, 1))).outcome, AppendOutcome::Recorded);
}

// --- transcripts ---------------------------------------------------------------------------------

TEST_F(SessionsTest, AppendsNumberSplitAndIndexOnlyInbound) {
  start("a");
  auto missing = append(request("nope", "x"));
  EXPECT_EQ(refused_with(missing.error()), Case::MissingSession);
  // Session a exists, but under "conn". A request that names the wrong connection is refused just
  // like an unknown session, so output can't land in the history of another connection.
  auto elsewhere = append(request("a", "x", TranscriptDirection::Inbound, 0, "conn2"));
  EXPECT_EQ(refused_with(elsewhere.error()), Case::MissingSession);

  EXPECT_EQ(must(append(request("a", "$ "))).chunkIDs.size(), 1u);
  EXPECT_EQ(must(append(request("a", "hunter2", TranscriptDirection::Outbound))).chunkIDs.size(), 1u);
  auto big = request("a", "");
  // One byte more than two full chunks, so the append is cut into pieces of kMaximumChunkBytes,
  // kMaximumChunkBytes and 1, which gives the three ids expected below.
  big.bytes.assign(kMaximumChunkBytes * 2 + 1, 'x');
  big.searchText = "bigword";
  auto split = must(append(big));
  ASSERT_EQ(split.chunkIDs.size(), 3u);

  auto chunks = db->read_now<std::vector<TranscriptChunkRecord>>(
      [](DatabaseConnection& c) { return fetchAll<TranscriptChunkRecord>(c, R"(ORDER BY "sequence")"); });
  ASSERT_EQ(chunks->size(), 5u);
  // Numbering runs on across calls and directions: 1 for the prompt, 2 for the outbound text and 3
  // to 5 for the three pieces.
  for (std::size_t i = 0; i < chunks->size(); ++i) EXPECT_EQ((*chunks)[i].sequence, static_cast<std::int64_t>(i + 1));
  EXPECT_EQ((*chunks)[2].byteCount, static_cast<std::int64_t>(kMaximumChunkBytes));
  EXPECT_EQ((*chunks)[4].byteCount, 1);
  // Keystrokes are never searchable.
  EXPECT_TRUE(search("hunter2").empty());
  // Five chunks but two search rows: the prompt and the large append. The outbound chunk gets
  // none, and the split append gets a single row, which points at its first piece.
  EXPECT_EQ(count("transcriptSearchRecords"), 2);
  EXPECT_EQ(search("bigword").at(0).chunkID, split.chunkIDs[0]);

  // A session that keeps no transcript records nothing.
  start("quiet", "conn", TranscriptPersistencePolicy::Disabled);
  // A disabled policy isn't a refusal. The call succeeds with the outcome NotRecorded, and the
  // chunk count stays at 5.
  EXPECT_EQ(must(append(request("quiet", "x"))).outcome, AppendOutcome::NotRecorded);
  EXPECT_EQ(count("transcriptChunkRecords"), 5);
}

// Four threads append 25 times each to one session. If reading the last number and writing the
// next weren't one step, two appends could take the same sequence.
TEST_F(SessionsTest, ConcurrentAppendsTakeDistinctSequences) {
  start("a");
  boost::asio::io_context pool;
  // Keeps run() from returning while the pool has nothing to do; without it the threads could end
  // before the database posts any work.
  auto work = boost::asio::make_work_guard(pool);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) threads.emplace_back([&] { pool.run(); });
  // Gives up the fixture's handle and opens the file again on the pool. From here on the fixture's
  // `db` is null, so helpers that use it can't be called in this test.
  db.reset();
  DatabaseOptions o;
  o.path = temp.path / "records.sqlite";
  o.executor = pool.get_executor();
  o.watch_other_processes = false;
  auto shared = Database::open(o);
  ASSERT_TRUE(shared);
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 4; ++w) {
    // `w` is copied because the loop changes it while the threads run. The rest is captured by
    // reference, which holds since the threads are joined before those variables go away.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        auto r = write_store_now<AppendResult>(**shared, [&](DatabaseConnection& c) {
          const std::string n = std::to_string(w);
          return append_transcript(c, request("a", "w" + n));
        });
        // Failures are only counted in the threads and are checked once on the main thread after
        // the join.
        if (!r || r->outcome != AppendOutcome::Recorded) ++failures;
      }
    });
  }
  // The writers are joined while the pool still runs, so work they cause can be served. Only then
  // is the guard released and the pool stopped and joined.
  for (auto& t : writers) t.join();
  work.reset();
  pool.stop();
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto sequences = (*shared)->read_now<std::vector<TranscriptChunkRecord>>(
      [](DatabaseConnection& c) { return fetchAll<TranscriptChunkRecord>(c, R"(ORDER BY "sequence")"); });
  ASSERT_EQ(sequences->size(), 100u);
  // 4 times 25 appends must give exactly 1 to 100; a gap or a repeat shifts a later entry and
  // fails here.
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ((*sequences)[i].sequence, static_cast<std::int64_t>(i + 1));
  (*shared)->close();
}

// Each session is prepared to break one replay rule: still active, ended without any chunk, ended
// with outbound text only, or holding a chunk that is too large. "good" breaks none.
TEST_F(SessionsTest, EachReplayError) {
  start("active");
  ASSERT_TRUE(append(request("active", "out")));
  start("empty");
  status("empty", SessionStatus::Disconnected);
  start("typed");
  ASSERT_TRUE(append(request("typed", "ls", TranscriptDirection::Outbound)));
  status("typed", SessionStatus::Disconnected);
  start("huge");
  ASSERT_TRUE(append(request("huge", "ok")));
  status("huge", SessionStatus::Failed);
  // Planted with plain SQL because append_transcript would split the bytes. The sequence 7 is
  // chosen freely and doesn't follow the earlier chunk's 1, so it can be recognised in the error
  // further down.
  raw(R"(INSERT INTO "transcriptChunkRecords" ("bytes", "byteCount", "capturedAt", "direction", "sequence", "sessionID", "connectionID")
         VALUES (zeroblob(65537), 65537, '2024-01-01 00:00:00.000', 'inbound', 7, 'huge', 'conn'))");
  start("good");
  ASSERT_TRUE(append(request("good", "one")));
  ASSERT_TRUE(append(request("good", "two", TranscriptDirection::Outbound)));
  status("good", SessionStatus::Disconnected);

  struct Row {
    const char* session;
    Case error;
  } rows[] = {{"nope", Case::MissingSession},
              {"active", Case::CannotReplayActiveSession},
              {"empty", Case::CannotReplaySessionWithoutTranscript},
              {"typed", Case::CannotReplaySessionWithoutOutput},
              {"huge", Case::CannotReplayOversizedChunk}};
  for (const auto& r : rows) {
    auto result = last_replay(r.session);
    ASSERT_FALSE(result) << r.session;
    EXPECT_EQ(refused_with(result.error()), r.error) << r.session;
  }
  auto oversized = last_replay("huge");
  // The payload is the sequence of the offending chunk, 7. The explicit std::int64_t picks the
  // matching type of payload.
  EXPECT_EQ(refusal(oversized.error())->payload(), StorageDomainError::Payload(std::int64_t{7}));
  auto good = must(last_replay("good"));
  // Replay gives back both directions in the order they were appended; outbound text alone isn't
  // enough to replay, but it is included next to output.
  ASSERT_EQ(good.size(), 2u);
  EXPECT_EQ(good[0].bytes, bytes_of("one"));
  EXPECT_EQ(good[1].bytes, bytes_of("two"));
}

TEST_F(SessionsTest, RetentionPurgesByCaptureTime) {
  start("a");
  auto old = request("a", "ancient");
  // Both chunks belong to one session, so only the capture time tells them apart. With the limit
  // at 1000, the chunk from 100 goes and the one from 1500 stays.
  old.capturedAt = at_ms(100);
  ASSERT_TRUE(append(old));
  ASSERT_TRUE(append(request("a", "recent")));  // captured at 1500
  EXPECT_EQ(
      must(write<std::int64_t>([](DatabaseConnection& c) { return purge_transcripts(c, at_ms(1000)); })), 1);
  // The search row has to go together with its chunk, or a search would still return text that was
  // purged.
  EXPECT_TRUE(search("ancient").empty());
  EXPECT_EQ(search("recent").size(), 1u);
}

// --- search --------------------------------------------------------------------------------------

TEST_F(SessionsTest, HostileSearchTextMatchesLiterally) {
  start("a");
  // Quotes, operators and column filters of the full-text query language, plus a NUL, invalid
  // UTF-8, a very long word and SQL. The length 8 is given because the text would otherwise stop
  // at the NUL.
  const std::string hostile[] = {
      "\"", "*", "NEAR(a b)", "text:x", "a -b", "AND", "(", std::string("nul\0here", 8), "bad \xff\xfe utf8",
      std::string(10'000, 'k'), "'; DROP TABLE \"transcriptSearchRecords\"; --"};
  for (const auto& h : hostile) ASSERT_TRUE(append(request("a", h)));
  ASSERT_TRUE(append(request("a", "plain words about NEAR and text")));
  for (const auto& h : hostile) {
    // Calls the search directly and checks only that it succeeds: none of these texts may turn
    // into a syntax error. What they match is checked separately below.
    auto r = write<std::vector<TranscriptSearchHit>>(
        [&](DatabaseConnection& c) { return search_transcripts(c, h, std::nullopt); });
    ASSERT_TRUE(r) << h.substr(0, 40);
  }
  EXPECT_EQ(search("NEAR(a b)").size(), 1u);    // the words NEAR, a, b in that row only
  EXPECT_EQ(search("text:x").size(), 1u);
  EXPECT_EQ(search("a -b").size(), 2u);         // "a -b" and "NEAR(a b)"
  EXPECT_GE(search("AND").size(), 1u);
  EXPECT_TRUE(search("   \t ").empty());
  EXPECT_TRUE(search("").empty());
  EXPECT_EQ(search("DROP TABLE").size(), 1u);
  // 11 special texts and one plain line make 12 rows in both tables, so searching for SQL text
  // left the tables as they were.
  EXPECT_EQ(count("transcriptSearchRecords"), 12);
  EXPECT_EQ(count("transcriptChunkRecords"), 12);

  // Each word is put in quotes, quotes inside it are doubled, and the last word gets a star for
  // prefix matching. So "b" with its own quotes becomes ""b"" and, once wrapped, """b"""*.
  EXPECT_EQ(transcript_search_query("a \"b\""), R"("a" """b"""*)");
  EXPECT_EQ(transcript_search_query(std::string("x\0y", 3)), R"("xy"*)");
  // Text without a word gives no query at all, which fits the empty results for blank searches
  // above.
  EXPECT_FALSE(transcript_search_query(" \t\n"));
  std::string many;
  for (int i = 0; i < 40; ++i) many.append("w").append(std::to_string(i)).append(" ");
  auto q = transcript_search_query(many);
  // Every word adds two quotes and contains none itself, so 32 quotes mean that 16 of the 40 words
  // were kept.
  EXPECT_EQ(std::count(q->begin(), q->end(), '"'), 32);  // 16 words
}

TEST_F(SessionsTest, SearchRanksThenNewestAndFiltersByConnection) {
  start("a");
  start("b", "conn2");
  ASSERT_TRUE(append(request("a", "deploy log")));
  // Three hits of the word in a short text rank above the single ones, which puts this row first
  // although it is neither the oldest nor the newest.
  ASSERT_TRUE(append(request("a", "deploy deploy deploy")));
  ASSERT_TRUE(append(request("b", "deploy log", TranscriptDirection::Inbound, 0, "conn2")));
  auto hits = search("deplo");  // the last word is a prefix
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].text, "deploy deploy deploy");
  // All three rows carry the same capture time, 1500, so newest here means the one appended last.
  EXPECT_EQ(hits[1].connectionID, "conn2");  // equal rank: newest first
  // Leaves one row for two reasons: the second text has no "log", and the matching text of session
  // b belongs to conn2.
  auto mine = search("deploy log", std::string_view("conn"));
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].sessionID, "a");
}

// Looks at the raw bytes on disk, because SQLite can leave deleted content in free space of the
// file or in the write-ahead log after its rows are gone.
TEST_F(SessionsTest, AClearedWordLeavesTheFile) {
  start("a");
  const std::string secret = "zebracorn4471";
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(append(request("a", "line " + n + " " + secret)));
  }
  status("a", SessionStatus::Disconnected);
  // Scrubs once while the rows still exist. The word must survive this, so the first contains()
  // check shows both that live text is kept and that the byte search is able to find it.
  ASSERT_TRUE(scrub_deleted_text(*db));
  auto contains = [&] {
    bool found = false;
    // Checks the database file and its write-ahead log. If the log doesn't exist, the stream
    // yields no bytes and counts as not containing the word.
    for (const char* suffix : {"", "-wal"}) {
      std::ifstream f(temp.path / (std::string("records.sqlite") + suffix), std::ios::binary);
      // The extra parentheses around the first iterator keep the line from being parsed as a
      // function declaration.
      std::string all((std::istreambuf_iterator<char>(f)), {});
      found = found || all.find(secret) != std::string::npos;
    }
    return found;
  };
  ASSERT_TRUE(contains());
  must(write<SessionHistoryDeletionRecord>([](DatabaseConnection& c) { return clear_history(c, "conn"); }));
  // The scrub has to come after the clear, as it deals only with text whose rows are already
  // deleted.
  ASSERT_TRUE(scrub_deleted_text(*db));
  EXPECT_FALSE(contains());
  EXPECT_TRUE(search(secret).empty());
}

}  // namespace
