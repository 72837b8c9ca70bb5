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

struct SessionRecord {
  std::string id;
  std::optional<Date> endedAt;
  std::int64_t historyEpoch = 0;
  Date startedAt{};
  SessionStatus status = SessionStatus::Connecting;
  Synced<TranscriptPersistencePolicy> transcriptPolicy;
  std::string connectionID;

  static constexpr std::string_view tableName = "sessionRecords";
  static constexpr std::string_view primaryKey = "id";
  template <class R>
  static constexpr auto columnsOf() {
    return std::tuple{column("id", &R::id),
                      column("endedAt", &R::endedAt),
                      column("historyEpoch", &R::historyEpoch),
                      column("startedAt", &R::startedAt),
                      column("status", &R::status),
                      column("transcriptPolicy", &R::transcriptPolicy),
                      column("connectionID", &R::connectionID)};
  }
  static constexpr auto columns() { return columnsOf<SessionRecord>(); }

  struct Draft {
    std::optional<std::string> id;
    std::optional<Date> endedAt;
    std::int64_t historyEpoch = 0;
    Date startedAt{};
    SessionStatus status = SessionStatus::Connecting;
    Synced<TranscriptPersistencePolicy> transcriptPolicy;
    std::string connectionID;
    Draft() = default;
    explicit Draft(const SessionRecord& r)
        : id(r.id),
          endedAt(r.endedAt),
          historyEpoch(r.historyEpoch),
          startedAt(r.startedAt),
          status(r.status),
          transcriptPolicy(r.transcriptPolicy),
          connectionID(r.connectionID) {}
    static constexpr std::string_view tableName = SessionRecord::tableName;
    static constexpr auto columns() { return SessionRecord::columnsOf<Draft>(); }
  };

  friend bool operator==(const SessionRecord& a, const SessionRecord& b) { return rowsEqual(a, b); }
};

}  // namespace records
