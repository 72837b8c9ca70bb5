#pragma once
// The history of a connection's sessions: one epoch row per connection (its id
// is the connection's id), a deletion row for every clear of that history (the
// tombstone other devices sync from), and the generation every transcript
// append carries.
//
// A session row copies the epoch current when it starts into historyEpoch, and
// an append carries it as its generation. Clearing a connection's history bumps
// the epoch, so an append of the generation before (a session still writing
// while the user cleared) is dropped, not written into the cleared history.
//
// Both tables keep their key `id` second and last, as their stored form fixes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "records/table.hpp"

namespace records {

struct SessionHistoryGeneration {
  std::int64_t rawValue = 0;
  friend bool operator==(const SessionHistoryGeneration&, const SessionHistoryGeneration&) = default;
};

template <class Key>
struct SessionHistoryEpochRecordFields {
  std::int64_t epoch = 0;
  Key id{};

  static constexpr auto columns() {
    using F = SessionHistoryEpochRecordFields;
    return std::tuple{column("epoch", &F::epoch), column("id", &F::id)};
  }
};

struct SessionHistoryEpochRecord : SessionHistoryEpochRecordFields<std::string> {
  static constexpr std::string_view tableName = "sessionHistoryEpochRecords";
  static constexpr std::string_view primaryKey = "id";
  using Draft = RowDraft<SessionHistoryEpochRecord, SessionHistoryEpochRecordFields>;

  friend bool operator==(const SessionHistoryEpochRecord& a, const SessionHistoryEpochRecord& b) {
    return rowsEqual(a, b);
  }
};

template <class Key>
struct SessionHistoryDeletionRecordFields {
  std::string connectionID;
  Key id{};

  static constexpr auto columns() {
    using F = SessionHistoryDeletionRecordFields;
    return std::tuple{column("connectionID", &F::connectionID), column("id", &F::id)};
  }
};

struct SessionHistoryDeletionRecord : SessionHistoryDeletionRecordFields<std::string> {
  static constexpr std::string_view tableName = "sessionHistoryDeletionRecords";
  static constexpr std::string_view primaryKey = "id";
  using Draft = RowDraft<SessionHistoryDeletionRecord, SessionHistoryDeletionRecordFields>;

  friend bool operator==(const SessionHistoryDeletionRecord& a, const SessionHistoryDeletionRecord& b) {
    return rowsEqual(a, b);
  }
};

}  // namespace records

template <>
struct std::hash<records::SessionHistoryGeneration> {
  std::size_t operator()(const records::SessionHistoryGeneration& g) const noexcept {
    return std::hash<std::int64_t>{}(g.rawValue);
  }
};
