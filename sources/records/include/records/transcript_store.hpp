#pragma once
// Transcripts as store operations over a DatabaseConnection.
//
// append_transcript (one write transaction): missingSession when the session
// does not exist or belongs to another connection; nothing is written when the session's policy is disabled
// or the request's generation is not the connection's current epoch (an append that raced a clear). Otherwise
// the bytes become chunks of at most 64 KiB, numbered on from the session's last sequence (UNIQUE(sessionID,
// sequence) keeps racing appends apart). Inbound chunks get a search row (rowid = the chunk's id) with the
// request's text on the first chunk; outbound bytes are keystrokes, passwords included, and are never
// indexed.
//
// replay_transcript (a read): the session's chunks by sequence, or
//   missingSession                        no such session
//   cannotReplayActiveSession             it is connecting or connected
//   cannotReplaySessionWithoutTranscript  it has no chunks
//   cannotReplaySessionWithoutOutput      none of them is inbound
//   cannotReplayOversizedChunk            a chunk holds more than 64 KiB
//
// search_transcripts: user text is never a query. Control characters are
// dropped, the text cut to 256 characters and split on blanks; each of at most
// 16 words becomes a quoted string ("" doubled), the last a prefix; the query
// is bound. Blank input runs nothing. Best matches first (bm25), then newest.
//
// purge_transcripts: chunks captured before `cutoff` (retention days), with
// their search rows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/store_result.hpp"
#include "records/transcript_records.hpp"

namespace records {

inline constexpr std::size_t kMaximumChunkBytes = 64 * 1024;
inline constexpr std::size_t kMaximumSearchWords = 16;
inline constexpr std::size_t kMaximumSearchCharacters = 256;

enum class AppendOutcome {
  Recorded,          ///< the bytes are stored
  NotRecorded,       ///< the session keeps no transcript
  StaleGeneration,   ///< the history was cleared since the request was made
};

struct AppendResult {
  AppendOutcome outcome = AppendOutcome::Recorded;
  std::vector<std::int64_t> chunkIDs;  ///< the chunks written, in order
};

StoreResult<AppendResult> append_transcript(DatabaseConnection& c, const TranscriptAppendRequest& request);
StoreResult<std::vector<TranscriptChunkRecord>> replay_transcript(DatabaseConnection& c,
                                                                  std::string_view sessionID);

struct TranscriptSearchHit {
  std::int64_t chunkID = 0;
  std::string sessionID;
  std::string connectionID;
  std::string text;
  friend bool operator==(const TranscriptSearchHit&, const TranscriptSearchHit&) = default;
};

/// The FTS5 query for user text; nothing when it holds no word.
std::optional<std::string> transcript_search_query(std::string_view userText);
StoreResult<std::vector<TranscriptSearchHit>> search_transcripts(DatabaseConnection& c,
                                                                 std::string_view userText,
                                                                 std::optional<std::string_view> connectionID,
                                                                 std::int64_t limit = 50);
/// How many chunks were removed.
StoreResult<std::int64_t> purge_transcripts(DatabaseConnection& c, Date cutoff);

}  // namespace records
