#pragma once
// "connectionRecords": one row per saved connection, whatever its protocol:
// its name, protocol, origin, dates, Wake-on-LAN settings and jump host. The
// protocol's settings are the row of the same id in the protocol's table
// ("sshConnectionRecords", "sftpConnectionRecords", "vncConnectionRecords",
// "rdpConnectionRecords"); the store writes both rows in one transaction and
// reads them together (connection_store.hpp).

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "records/connection_kind.hpp"
#include "records/table.hpp"

namespace records {

/// How a saved connection came to exist, and who may change it.
enum class ConnectionSeedPolicy {
  ManagedSeed,       ///< placed by a seed, which keeps managing it
  User,              ///< made by the User
  UserEditableSeed,  ///< placed by a seed; the User may edit it
};
template <>
struct EnumCases<ConnectionSeedPolicy> {
  static constexpr std::array cases{
      EnumCase<ConnectionSeedPolicy>{ConnectionSeedPolicy::ManagedSeed, "managedSeed"},
      EnumCase<ConnectionSeedPolicy>{ConnectionSeedPolicy::User, "user"},
      EnumCase<ConnectionSeedPolicy>{ConnectionSeedPolicy::UserEditableSeed, "userEditableSeed"}};
  static constexpr ConnectionSeedPolicy fallbackCase = ConnectionSeedPolicy::User;
};

template <class Key>
struct ConnectionRecordFields {
  Key id{};
  std::optional<Date> lastOpenedAt;
  std::string name;
  Synced<ConnectionKind> kind;
  Synced<ConnectionSeedPolicy> seedPolicy = ConnectionSeedPolicy::User;
  std::optional<std::string> seedSource;
  Date createdAt{};
  Date updatedAt{};
  std::string wakeOnLANAddress;  ///< "" or a hardware address, "aa:bb:cc:dd:ee:ff"
  bool wakesBeforeConnecting = false;
  std::optional<std::string> jumpHostID;  ///< the id of an ssh connection to pass through

  static constexpr auto columns() {
    using F = ConnectionRecordFields;
    return std::tuple{column("id", &F::id),
                      column("lastOpenedAt", &F::lastOpenedAt),
                      column("name", &F::name),
                      column("kind", &F::kind),
                      column("seedPolicy", &F::seedPolicy),
                      column("seedSource", &F::seedSource),
                      column("createdAt", &F::createdAt),
                      column("updatedAt", &F::updatedAt),
                      column("wakeOnLANAddress", &F::wakeOnLANAddress),
                      column("wakesBeforeConnecting", &F::wakesBeforeConnecting),
                      column("jumpHostID", &F::jumpHostID)};
  }
};

struct ConnectionRecord : ConnectionRecordFields<std::string> {
  static constexpr std::string_view tableName = "connectionRecords";
  static constexpr std::string_view primaryKey = "id";
  using Draft = RowDraft<ConnectionRecord, ConnectionRecordFields>;

  friend bool operator==(const ConnectionRecord& a, const ConnectionRecord& b) { return rowsEqual(a, b); }
};

}  // namespace records
