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

struct ConnectionRecord {
  std::string id;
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

  static constexpr std::string_view tableName = "connectionRecords";
  static constexpr std::string_view primaryKey = "id";
  template <class R>
  static constexpr auto columnsOf() {
    return std::tuple{column("id", &R::id),
                      column("lastOpenedAt", &R::lastOpenedAt),
                      column("name", &R::name),
                      column("kind", &R::kind),
                      column("seedPolicy", &R::seedPolicy),
                      column("seedSource", &R::seedSource),
                      column("createdAt", &R::createdAt),
                      column("updatedAt", &R::updatedAt),
                      column("wakeOnLANAddress", &R::wakeOnLANAddress),
                      column("wakesBeforeConnecting", &R::wakesBeforeConnecting),
                      column("jumpHostID", &R::jumpHostID)};
  }
  static constexpr auto columns() { return columnsOf<ConnectionRecord>(); }

  /// The insert form: the same columns, the key optional.
  struct Draft {
    std::optional<std::string> id;
    std::optional<Date> lastOpenedAt;
    std::string name;
    Synced<ConnectionKind> kind;
    Synced<ConnectionSeedPolicy> seedPolicy = ConnectionSeedPolicy::User;
    std::optional<std::string> seedSource;
    Date createdAt{};
    Date updatedAt{};
    std::string wakeOnLANAddress;
    bool wakesBeforeConnecting = false;
    std::optional<std::string> jumpHostID;

    Draft() = default;
    explicit Draft(const ConnectionRecord& r)
        : id(r.id),
          lastOpenedAt(r.lastOpenedAt),
          name(r.name),
          kind(r.kind),
          seedPolicy(r.seedPolicy),
          seedSource(r.seedSource),
          createdAt(r.createdAt),
          updatedAt(r.updatedAt),
          wakeOnLANAddress(r.wakeOnLANAddress),
          wakesBeforeConnecting(r.wakesBeforeConnecting),
          jumpHostID(r.jumpHostID) {}

    static constexpr std::string_view tableName = ConnectionRecord::tableName;
    static constexpr auto columns() { return ConnectionRecord::columnsOf<Draft>(); }
  };

  friend bool operator==(const ConnectionRecord& a, const ConnectionRecord& b) { return rowsEqual(a, b); }
};

}  // namespace records
