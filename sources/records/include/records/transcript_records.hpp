#pragma once
// Transcripts: chunks of raw bytes numbered within their session
// ("transcriptChunkRecords", an integer key the database assigns) and the
// searchable text of inbound chunks ("transcriptSearchRecords", an FTS5 table
// whose rowid is the chunk's id, so a chunk's search row is deleted by key).
//
// direction is a plain stored enumeration: any other text fails the row.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "records/database_connection.hpp"
#include "records/session_history.hpp"
#include "records/table.hpp"

namespace records {

enum class TranscriptDirection { Inbound, Outbound };
template <>
struct EnumCases<TranscriptDirection> {
  static constexpr std::array cases{EnumCase<TranscriptDirection>{TranscriptDirection::Inbound, "inbound"},
                                    EnumCase<TranscriptDirection>{TranscriptDirection::Outbound, "outbound"}};
};

/// One chunk to add to a session's transcript, with the text it is found by.
struct TranscriptAppendRequest {
  Bytes bytes;
  Date capturedAt{};
  TranscriptDirection direction = TranscriptDirection::Inbound;
  SessionHistoryGeneration generation;
  std::string searchText;
  std::string sessionID;
  std::string connectionID;
  friend bool operator==(const TranscriptAppendRequest&, const TranscriptAppendRequest&) = default;
};

template <class Key>
struct TranscriptChunkRecordFields {
  Key id{};
  Bytes bytes;
  std::int64_t byteCount = 0;
  Date capturedAt{};
  TranscriptDirection direction = TranscriptDirection::Inbound;
  std::int64_t sequence = 0;
  std::string sessionID;
  std::string connectionID;

  static constexpr auto columns() {
    using F = TranscriptChunkRecordFields;
    return std::tuple{column("id", &F::id),
                      column("bytes", &F::bytes),
                      column("byteCount", &F::byteCount),
                      column("capturedAt", &F::capturedAt),
                      column("direction", &F::direction),
                      column("sequence", &F::sequence),
                      column("sessionID", &F::sessionID),
                      column("connectionID", &F::connectionID)};
  }
};

struct TranscriptChunkRecord : TranscriptChunkRecordFields<std::int64_t> {
  static constexpr std::string_view tableName = "transcriptChunkRecords";
  static constexpr std::string_view primaryKey = "id";
  /// Without an id, the database assigns one.
  using Draft = RowDraft<TranscriptChunkRecord, TranscriptChunkRecordFields, std::int64_t>;

  friend bool operator==(const TranscriptChunkRecord& a, const TranscriptChunkRecord& b) { return rowsEqual(a, b); }
};

template <class Key>
struct TranscriptSearchRecordFields {
  Key rowid{};
  std::int64_t chunkID = 0;
  std::string sessionID;
  std::string text;
  std::string connectionID;

  static constexpr auto columns() {
    using F = TranscriptSearchRecordFields;
    return std::tuple{column("rowid", &F::rowid), column("chunkID", &F::chunkID), column("sessionID", &F::sessionID),
                      column("text", &F::text), column("connectionID", &F::connectionID)};
  }
};

struct TranscriptSearchRecord : TranscriptSearchRecordFields<std::int64_t> {
  static constexpr std::string_view tableName = "transcriptSearchRecords";
  static constexpr std::string_view primaryKey = "rowid";
  /// Without a rowid, the table assigns one.
  using Draft = RowDraft<TranscriptSearchRecord, TranscriptSearchRecordFields, std::int64_t>;

  friend bool operator==(const TranscriptSearchRecord& a, const TranscriptSearchRecord& b) { return rowsEqual(a, b); }
};

}  // namespace records
