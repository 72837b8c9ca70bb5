#pragma once
// "sshConnectionRecords": the secure-shell settings of one saved connection,
// keyed by the connection's id. The field portForwardList is kept in the
// column "portForwards" as the JSON text of an SSHPortForwardList; a text that
// is not such JSON fails the row (dataCorrupted, the JSON error as its cause),
// and a list that cannot be written as JSON fails the statement that binds it.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "records/connection_kind.hpp"
#include "records/ssh_enums.hpp"
#include "records/ssh_port_forward.hpp"
#include "records/table.hpp"

namespace records {

template <>
struct ColumnValue<SSHPortForwardList> {
  static diagnostics::Result<void> bind(Statement& s, int i, const SSHPortForwardList& v);
  static diagnostics::Result<std::optional<SSHPortForwardList>> read(Statement& s, int c, std::string_view name);
};

struct SSHConnectionRecord {
  std::string id;
  std::optional<Date> compatibilityUpdatedAt;
  std::optional<std::string> credentialID;
  Date createdAt{};
  Synced<DeviceKeySignIn> deviceKeySignIn;
  std::string forwardedEnvironmentJSON;  ///< stored and compared as text; never parsed here
  bool forwardsAgent = false;
  std::string host;
  std::optional<std::string> moshServerPath;
  std::optional<std::string> moshUDPPortRange;
  std::int64_t port = 0;
  SSHPortForwardList portForwardList;
  std::optional<std::string> startupCommand;
  double timeoutSeconds = 0;
  Synced<TranscriptPersistencePolicy> transcriptPolicy;
  std::optional<std::int64_t> transcriptRetentionDays;
  Synced<SSHTransportMode> transportMode;
  Date updatedAt{};
  std::string username;

  static constexpr std::string_view tableName = "sshConnectionRecords";
  static constexpr std::string_view primaryKey = "id";
  template <class R>
  static constexpr auto columnsOf() {
    return std::tuple{column("id", &R::id),
                      column("compatibilityUpdatedAt", &R::compatibilityUpdatedAt),
                      column("credentialID", &R::credentialID),
                      column("createdAt", &R::createdAt),
                      column("deviceKeySignIn", &R::deviceKeySignIn),
                      column("forwardedEnvironmentJSON", &R::forwardedEnvironmentJSON),
                      column("forwardsAgent", &R::forwardsAgent),
                      column("host", &R::host),
                      column("moshServerPath", &R::moshServerPath),
                      column("moshUDPPortRange", &R::moshUDPPortRange),
                      column("port", &R::port),
                      column("portForwards", &R::portForwardList),
                      column("startupCommand", &R::startupCommand),
                      column("timeoutSeconds", &R::timeoutSeconds),
                      column("transcriptPolicy", &R::transcriptPolicy),
                      column("transcriptRetentionDays", &R::transcriptRetentionDays),
                      column("transportMode", &R::transportMode),
                      column("updatedAt", &R::updatedAt),
                      column("username", &R::username)};
  }
  static constexpr auto columns() { return columnsOf<SSHConnectionRecord>(); }

  struct Draft {
    std::optional<std::string> id;
    std::optional<Date> compatibilityUpdatedAt;
    std::optional<std::string> credentialID;
    Date createdAt{};
    Synced<DeviceKeySignIn> deviceKeySignIn;
    std::string forwardedEnvironmentJSON;
    bool forwardsAgent = false;
    std::string host;
    std::optional<std::string> moshServerPath;
    std::optional<std::string> moshUDPPortRange;
    std::int64_t port = 0;
    SSHPortForwardList portForwardList;
    std::optional<std::string> startupCommand;
    double timeoutSeconds = 0;
    Synced<TranscriptPersistencePolicy> transcriptPolicy;
    std::optional<std::int64_t> transcriptRetentionDays;
    Synced<SSHTransportMode> transportMode;
    Date updatedAt{};
    std::string username;

    Draft() = default;
    explicit Draft(const SSHConnectionRecord& r)
        : id(r.id),
          compatibilityUpdatedAt(r.compatibilityUpdatedAt),
          credentialID(r.credentialID),
          createdAt(r.createdAt),
          deviceKeySignIn(r.deviceKeySignIn),
          forwardedEnvironmentJSON(r.forwardedEnvironmentJSON),
          forwardsAgent(r.forwardsAgent),
          host(r.host),
          moshServerPath(r.moshServerPath),
          moshUDPPortRange(r.moshUDPPortRange),
          port(r.port),
          portForwardList(r.portForwardList),
          startupCommand(r.startupCommand),
          timeoutSeconds(r.timeoutSeconds),
          transcriptPolicy(r.transcriptPolicy),
          transcriptRetentionDays(r.transcriptRetentionDays),
          transportMode(r.transportMode),
          updatedAt(r.updatedAt),
          username(r.username) {}

    static constexpr std::string_view tableName = SSHConnectionRecord::tableName;
    static constexpr auto columns() { return SSHConnectionRecord::columnsOf<Draft>(); }
  };

  friend bool operator==(const SSHConnectionRecord& a, const SSHConnectionRecord& b) { return rowsEqual(a, b); }
};

}  // namespace records
