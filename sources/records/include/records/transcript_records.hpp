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

struct TranscriptChunkRecord {
  std::int64_t id = 0;
  Bytes bytes;
  std::int64_t byteCount = 0;
  Date capturedAt{};
  TranscriptDirection direction = TranscriptDirection::Inbound;
  std::int64_t sequence = 0;
  std::string sessionID;
  std::string connectionID;

  static constexpr std::string_view tableName = "transcriptChunkRecords";
  static constexpr std::string_view primaryKey = "id";
  template <class R>
  static constexpr auto columnsOf() {
    return std::tuple{column("id", &R::id),
                      column("bytes", &R::bytes),
                      column("byteCount", &R::byteCount),
                      column("capturedAt", &R::capturedAt),
                      column("direction", &R::direction),
                      column("sequence", &R::sequence),
                      column("sessionID", &R::sessionID),
                      column("connectionID", &R::connectionID)};
  }
  static constexpr auto columns() { return columnsOf<TranscriptChunkRecord>(); }

  /// Without an id, the database assigns one.
  struct Draft {
    std::optional<std::int64_t> id;
    Bytes bytes;
    std::int64_t byteCount = 0;
    Date capturedAt{};
    TranscriptDirection direction = TranscriptDirection::Inbound;
    std::int64_t sequence = 0;
    std::string sessionID;
    std::string connectionID;
    Draft() = default;
    explicit Draft(const TranscriptChunkRecord& r)
        : id(r.id),
          bytes(r.bytes),
          byteCount(r.byteCount),
          capturedAt(r.capturedAt),
          direction(r.direction),
          sequence(r.sequence),
          sessionID(r.sessionID),
          connectionID(r.connectionID) {}
    static constexpr std::string_view tableName = TranscriptChunkRecord::tableName;
    static constexpr auto columns() { return TranscriptChunkRecord::columnsOf<Draft>(); }
  };

  friend bool operator==(const TranscriptChunkRecord& a, const TranscriptChunkRecord& b) { return rowsEqual(a, b); }
};

struct TranscriptSearchRecord {
  std::int64_t rowid = 0;
  std::int64_t chunkID = 0;
  std::string sessionID;
  std::string text;
  std::string connectionID;

  static constexpr std::string_view tableName = "transcriptSearchRecords";
  static constexpr std::string_view primaryKey = "rowid";
  template <class R>
  static constexpr auto columnsOf() {
    return std::tuple{column("rowid", &R::rowid), column("chunkID", &R::chunkID), column("sessionID", &R::sessionID),
                      column("text", &R::text), column("connectionID", &R::connectionID)};
  }
  static constexpr auto columns() { return columnsOf<TranscriptSearchRecord>(); }

  /// Without a rowid, the table assigns one.
  struct Draft {
    std::optional<std::int64_t> rowid;
    std::int64_t chunkID = 0;
    std::string sessionID;
    std::string text;
    std::string connectionID;
    Draft() = default;
    explicit Draft(const TranscriptSearchRecord& r)
        : rowid(r.rowid), chunkID(r.chunkID), sessionID(r.sessionID), text(r.text), connectionID(r.connectionID) {}
    static constexpr std::string_view tableName = TranscriptSearchRecord::tableName;
    static constexpr auto columns() { return TranscriptSearchRecord::columnsOf<Draft>(); }
  };

  friend bool operator==(const TranscriptSearchRecord& a, const TranscriptSearchRecord& b) { return rowsEqual(a, b); }
};

}  // namespace records
