/*
 * Stores transcripts as numbered chunks, replays them, searches their text and purges old ones.
 * append_transcript checks the session, its recording policy and the history generation, then
 * splits the bytes into chunks and files the search text under the first of them.
 * replay_transcript returns the chunks of a session that is no longer active, in sequence order.
 * search_transcripts passes the user's text through transcript_search_query, which quotes the
 * words so that they are not read as query syntax.
 */
#include "records/transcript_store.hpp"

#include <algorithm>

#include "records/session_history_store.hpp"
#include "records/session_record.hpp"

namespace records {

namespace {

using Case = StorageDomainError::Case;

StoreError failed(diagnostics::Error e) { return StoreError(std::move(e)); }
StoreError refused(Case c, std::string_view text) { return StoreError(StorageDomainError(c, std::string(text))); }

// coalesce gives 0 for a session without chunks, so its first chunk gets sequence 1. An aggregate
// without GROUP BY yields exactly one row, so the result of step is checked only for failure.
diagnostics::Result<std::int64_t> last_sequence(DatabaseConnection& c, std::string_view sessionID) {
  auto s = c.prepare(R"(SELECT coalesce(max("sequence"), 0) FROM "transcriptChunkRecords" WHERE "sessionID" = ?1)");
  if (!s) return std::move(s).error();
  if (auto b = detail::bind_all(**s, sessionID); !b) return std::move(b).error();
  auto row = (*s)->step();
  if (!row) return std::move(row).error();
  const std::int64_t n = (*s)->column_int64(0);
  (*s)->reset();
  return n;
}

diagnostics::Result<std::int64_t> insert_chunk(DatabaseConnection& c,
                                               const TranscriptChunkRecord::Draft& chunk) {
  if (auto r = insert(c, chunk); !r) return std::move(r).error();
  // This is the rowid of the latest insert on the connection, so no other insert may come between
  // the two calls.
  return last_insert_rowid(c);
}

// The length in bytes of the UTF-8 sequence that starts with `lead`, 1 for a
// byte that starts none.
std::size_t sequence_length(unsigned char lead) {
  // 0xC3 gives 2 and 0xE2 gives 3. Continuation bytes (0x80 to 0xBF), 0xC0, 0xC1 and bytes above
  // 0xF4 give 1, so a loop that steps by this length always advances.
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

}  // namespace

StoreResult<AppendResult> append_transcript(DatabaseConnection& c, const TranscriptAppendRequest& request) {
  auto session = find_session(c, request.sessionID);
  if (!session) return std::move(session).error();
  // A session of another connection is not this request's session: its chunks
  // would be filed, searched and cleared under the wrong connection.
  if (!*session || !text_equal((*session)->connectionID, request.connectionID))
    return refused(Case::MissingSession, request.sessionID);
  // Recording switched off is an outcome without chunk IDs, not an error.
  if ((*session)->transcriptPolicy != TranscriptPersistencePolicy::Enabled) return AppendResult{AppendOutcome::NotRecorded, {}};
  auto generation = current_generation(c, request.connectionID);
  if (!generation) return std::move(generation).error();
  // Both the request and the session have to belong to the connection's current generation. Bytes
  // that arrive after it has moved on are not stored, and the caller learns this from the outcome.
  if (request.generation != *generation || (*session)->historyEpoch != generation->rawValue)
    return AppendResult{AppendOutcome::StaleGeneration, {}};

  auto last = last_sequence(c, request.sessionID);
  if (!last) return failed(std::move(last).error());
  AppendResult result;
  std::size_t offset = 0;
  // The body runs at least once, so an empty request stores one chunk of 0 bytes and
  // chunkIDs.front() below is valid. A request one byte over the maximum gives a full chunk and a
  // second one of 1 byte.
  do {
    const std::size_t n = std::min(kMaximumChunkBytes, request.bytes.size() - offset);
    TranscriptChunkRecord::Draft chunk;
    chunk.bytes.assign(request.bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                       request.bytes.begin() + static_cast<std::ptrdiff_t>(offset + n));
    chunk.byteCount = static_cast<std::int64_t>(n);
    chunk.capturedAt = request.capturedAt;
    chunk.direction = request.direction;
    // The IDs gathered so far count the chunks this call has written: after a last sequence of 7
    // they get 8, 9 and so on.
    chunk.sequence = *last + 1 + static_cast<std::int64_t>(result.chunkIDs.size());
    chunk.sessionID = request.sessionID;
    chunk.connectionID = request.connectionID;
    auto id = insert_chunk(c, chunk);
    if (!id) return failed(std::move(id).error());
    result.chunkIDs.push_back(*id);
    offset += n;
  } while (offset < request.bytes.size());

  // The search text belongs to the whole request, so it is filed once, however many chunks were
  // written. Outbound bytes get no search row.
  if (request.direction == TranscriptDirection::Inbound && !request.searchText.empty()) {
    TranscriptSearchRecord::Draft row;
    // rowid and chunkID hold the same number, so ordering hits by rowid orders them by chunk.
    row.rowid = result.chunkIDs.front();
    row.chunkID = result.chunkIDs.front();
    row.sessionID = request.sessionID;
    row.text = replace_invalid_utf8(request.searchText);
    row.connectionID = request.connectionID;
    if (auto r = insert(c, row); !r) return failed(std::move(r).error());
  }
  return result;
}

StoreResult<std::vector<TranscriptChunkRecord>> replay_transcript(DatabaseConnection& c,
                                                                  std::string_view sessionID) {
  auto session = find_session(c, sessionID);
  if (!session) return std::move(session).error();
  if (!*session) return refused(Case::MissingSession, sessionID);
  if (isActive((*session)->status)) return refused(Case::CannotReplayActiveSession, sessionID);
  auto chunks = fetchAll<TranscriptChunkRecord>(c, R"(WHERE "sessionID" = ?1 ORDER BY "sequence")", sessionID);
  if (!chunks) return failed(std::move(chunks).error());
  if (chunks->empty()) return refused(Case::CannotReplaySessionWithoutTranscript, sessionID);
  // Outbound chunks alone are refused. One inbound chunk is enough, and the outbound ones are then
  // returned with it.
  if (std::none_of(chunks->begin(), chunks->end(),
                   [](const TranscriptChunkRecord& r) { return r.direction == TranscriptDirection::Inbound; }))
    return refused(Case::CannotReplaySessionWithoutOutput, sessionID);
  for (const auto& chunk : *chunks) {
    // Tests both the actual size and the recorded count, as either one over the maximum refuses
    // the whole replay.
    if (chunk.bytes.size() > kMaximumChunkBytes || chunk.byteCount > static_cast<std::int64_t>(kMaximumChunkBytes))
      return StoreError(StorageDomainError::cannotReplayOversizedChunk(std::string(sessionID), chunk.sequence));
  }
  return std::move(*chunks);
}

// Returns each word as a quoted string, separated by blanks, with a star after the last: the text
// say "hi becomes "say" """hi"*. The full-text search then wants every word, the last one as a
// prefix. A text that leaves no word gives nullopt.
std::optional<std::string> transcript_search_query(std::string_view userText) {
  // Whole characters only, without controls, at most 256 of them.
  const std::string text = replace_invalid_utf8(userText);
  std::vector<std::string> words;
  std::string word;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size() && characters < kMaximumSearchCharacters;) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t n = std::min(sequence_length(lead), text.size() - i);
    const std::string_view ch(text.data() + i, n);
    i += n;
    // Blanks and dropped controls count toward the limit as well.
    ++characters;
    // Covers the single bytes below 0x20, 0x7F, and U+0080 to U+009F, which UTF-8 writes as 0xC2
    // with a second byte below 0xA0. U+00A0 falls just outside and is treated as a blank.
    const bool control = n == 1 ? (lead < 0x20 || lead == 0x7F)
                                : (n == 2 && lead == 0xC2 && static_cast<unsigned char>(ch[1]) < 0xA0);
    const bool blank = lead == ' ' || lead == '\t' || lead == '\n' || lead == '\r' || lead == '\v' || lead == '\f' ||
                       ch == "\u00A0" || ch == "\u3000";
    // The letters ab and cd with U+0001 between them give the one word abcd. With a tab between
    // them they give two words, since a tab is both control and blank.
    if (blank || control) {
      // A control is dropped; it joins nothing, and so ends no word either
      // unless it is a blank.
      if (blank && !word.empty()) words.push_back(std::exchange(word, {}));
      continue;
    }
    word.append(ch);
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words.empty()) return std::nullopt;
  // Words past the limit are dropped before the query is built, so the star lands on the last word
  // kept.
  if (words.size() > kMaximumSearchWords) words.resize(kMaximumSearchWords);
  std::string query;
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (w > 0) query += ' ';
    query += '"';
    for (char ch : words[w]) {
      // Inside a quoted string a quote is written twice; a single one would end the string.
      if (ch == '"') query += '"';
      query += ch;
    }
    query += '"';
  }
  query += '*';
  return query;
}

StoreResult<std::vector<TranscriptSearchHit>> search_transcripts(DatabaseConnection& c,
                                                                 std::string_view userText,
                                                                 std::optional<std::string_view> connectionID,
                                                                 std::int64_t limit) {
  auto query = transcript_search_query(userText);
  // Without a word to look for there are no hits, and the database is not asked.
  if (!query) return std::vector<TranscriptSearchHit>{};
  // bm25 gives better matches lower values, so ascending order puts them first; equal ranks go by
  // the highest rowid.
  static const std::string all =
      R"(SELECT "chunkID", "sessionID", "connectionID", "text" FROM "transcriptSearchRecords" )"
      R"(WHERE "transcriptSearchRecords" MATCH ?1 ORDER BY bm25("transcriptSearchRecords"), rowid DESC LIMIT ?2)";
  // ?1 and ?2 mean the same in both statements, and the connection is ?3, so the filtered one just
  // binds one value more.
  static const std::string one =
      R"(SELECT "chunkID", "sessionID", "connectionID", "text" FROM "transcriptSearchRecords" )"
      R"(WHERE "transcriptSearchRecords" MATCH ?1 AND "connectionID" = ?3 )"
      R"(ORDER BY bm25("transcriptSearchRecords"), rowid DESC LIMIT ?2)";
  auto s = c.prepare(connectionID ? one : all);
  if (!s) return failed(std::move(s).error());
  // SQLite takes a negative LIMIT as no limit at all, so a negative value is raised to 0 and
  // returns no rows.
  diagnostics::Result<void> bound =
      connectionID ? detail::bind_all(**s, *query, std::max<std::int64_t>(limit, 0), *connectionID)
                   : detail::bind_all(**s, *query, std::max<std::int64_t>(limit, 0));
  if (!bound) return failed(std::move(bound).error());
  std::vector<TranscriptSearchHit> hits;
  for (;;) {
    auto row = (*s)->step();
    if (!row) {
      (*s)->reset();
      return failed(std::move(row).error());
    }
    if (!*row) break;
    hits.push_back({(*s)->column_int64(0), (*s)->column_text(1), (*s)->column_text(2), (*s)->column_text(3)});
  }
  (*s)->reset();
  return hits;
}

StoreResult<std::int64_t> purge_transcripts(DatabaseConnection& c, Date cutoff) {
  auto text = format_date(cutoff);
  if (!text) return failed(diagnostics::Error(DatabaseErrc::InvalidValue).with_detail("the cutoff date cannot be written"));
  // Counted before the delete and under the same condition, because this number is the return
  // value. The comparison is strict, so a chunk captured exactly at the cutoff stays.
  auto count = countWhere<TranscriptChunkRecord>(c, R"(WHERE "capturedAt" < ?1)", *text);
  if (!count) return failed(std::move(count).error());
  if (*count == 0) return std::int64_t{0};
  if (auto r = detail::delete_transcripts(c, R"(WHERE "capturedAt" < ?1)", *text); !r) return failed(std::move(r).error());
  return *count;
}

}  // namespace records
