#pragma once
// "sessionRecords": one row per session opened on a saved connection.
//
// status is a plain stored enumeration: a text naming none of its five cases
// (one a newer version wrote) fails the row as dataCorrupted. transcriptPolicy
// is synced: an unknown text reads as disabled and is kept. connectionID is
// the last column, as the stored form fixes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "records/connection_kind.hpp"
#include "records/table.hpp"

namespace records {

enum class SessionStatus { Connected, Connecting, Disconnected, Failed, Interrupted };
template <>
struct EnumCases<SessionStatus> {
  static constexpr std::array cases{EnumCase<SessionStatus>{SessionStatus::Connected, "connected"},
                                    EnumCase<SessionStatus>{SessionStatus::Connecting, "connecting"},
                                    EnumCase<SessionStatus>{SessionStatus::Disconnected, "disconnected"},
                                    EnumCase<SessionStatus>{SessionStatus::Failed, "failed"},
                                    EnumCase<SessionStatus>{SessionStatus::Interrupted, "interrupted"}};
};

/// Whether a session in `s` is still open (connecting or connected).
constexpr bool isActive(SessionStatus s) noexcept {
  return s == SessionStatus::Connected || s == SessionStatus::Connecting;
}

template <class Key>
struct SessionRecordFields {
  Key id{};
  std::optional<Date> endedAt;
  std::int64_t historyEpoch = 0;
  Date startedAt{};
  SessionStatus status = SessionStatus::Connecting;
  Synced<TranscriptPersistencePolicy> transcriptPolicy;
  std::string connectionID;

  static constexpr auto columns() {
    using F = SessionRecordFields;
    return std::tuple{column("id", &F::id),
                      column("endedAt", &F::endedAt),
                      column("historyEpoch", &F::historyEpoch),
                      column("startedAt", &F::startedAt),
                      column("status", &F::status),
                      column("transcriptPolicy", &F::transcriptPolicy),
                      column("connectionID", &F::connectionID)};
  }
};

struct SessionRecord : SessionRecordFields<std::string> {
  static constexpr std::string_view tableName = "sessionRecords";
  static constexpr std::string_view primaryKey = "id";
  using Draft = RowDraft<SessionRecord, SessionRecordFields>;

  friend bool operator==(const SessionRecord& a, const SessionRecord& b) { return rowsEqual(a, b); }
};

}  // namespace records
