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

template <class Key>
struct SSHConnectionRecordFields {
  Key id{};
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

  static constexpr auto columns() {
    using F = SSHConnectionRecordFields;
    return std::tuple{column("id", &F::id),
                      column("compatibilityUpdatedAt", &F::compatibilityUpdatedAt),
                      column("credentialID", &F::credentialID),
                      column("createdAt", &F::createdAt),
                      column("deviceKeySignIn", &F::deviceKeySignIn),
                      column("forwardedEnvironmentJSON", &F::forwardedEnvironmentJSON),
                      column("forwardsAgent", &F::forwardsAgent),
                      column("host", &F::host),
                      column("moshServerPath", &F::moshServerPath),
                      column("moshUDPPortRange", &F::moshUDPPortRange),
                      column("port", &F::port),
                      column("portForwards", &F::portForwardList),
                      column("startupCommand", &F::startupCommand),
                      column("timeoutSeconds", &F::timeoutSeconds),
                      column("transcriptPolicy", &F::transcriptPolicy),
                      column("transcriptRetentionDays", &F::transcriptRetentionDays),
                      column("transportMode", &F::transportMode),
                      column("updatedAt", &F::updatedAt),
                      column("username", &F::username)};
  }
};

struct SSHConnectionRecord : SSHConnectionRecordFields<std::string> {
  static constexpr std::string_view tableName = "sshConnectionRecords";
  static constexpr std::string_view primaryKey = "id";
  using Draft = RowDraft<SSHConnectionRecord, SSHConnectionRecordFields>;

  friend bool operator==(const SSHConnectionRecord& a, const SSHConnectionRecord& b) { return rowsEqual(a, b); }
};

}  // namespace records
