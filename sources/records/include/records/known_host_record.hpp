#pragma once
// "knownHostRecords": one row per known host (host, port, key type) with the
// fingerprint of the key trusted for it. Rows are unique by host, port and key
// type and looked up by those columns, never by taking an id apart (a host may
// hold ":").

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "records/table.hpp"

namespace records {

enum class KnownHostTrust { Trusted };
template <>
struct EnumCases<KnownHostTrust> {
  static constexpr std::array cases{EnumCase<KnownHostTrust>{KnownHostTrust::Trusted, "trusted"}};
};

struct KnownHostRecord {
  std::string id;
  std::string fingerprintSHA256;
  Date firstSeenAt{};
  std::string host;
  std::string keyType;
  Date lastSeenAt{};
  std::int64_t port = 0;
  KnownHostTrust trust = KnownHostTrust::Trusted;

  /// host ":" port ":" keyType, nothing escaped.
  static std::string stableID(std::string_view host, std::int64_t port, std::string_view keyType);

  static constexpr std::string_view tableName = "knownHostRecords";
  static constexpr std::string_view primaryKey = "id";
  template <class R>
  static constexpr auto columnsOf() {
    return std::tuple{column("id", &R::id),           column("fingerprintSHA256", &R::fingerprintSHA256),
                      column("firstSeenAt", &R::firstSeenAt), column("host", &R::host),
                      column("keyType", &R::keyType), column("lastSeenAt", &R::lastSeenAt),
                      column("port", &R::port),       column("trust", &R::trust)};
  }
  static constexpr auto columns() { return columnsOf<KnownHostRecord>(); }

  struct Draft {
    std::optional<std::string> id;
    std::string fingerprintSHA256;
    Date firstSeenAt{};
    std::string host;
    std::string keyType;
    Date lastSeenAt{};
    std::int64_t port = 0;
    KnownHostTrust trust = KnownHostTrust::Trusted;

    Draft() = default;
    explicit Draft(const KnownHostRecord& r)
        : id(r.id),
          fingerprintSHA256(r.fingerprintSHA256),
          firstSeenAt(r.firstSeenAt),
          host(r.host),
          keyType(r.keyType),
          lastSeenAt(r.lastSeenAt),
          port(r.port),
          trust(r.trust) {}
    static constexpr std::string_view tableName = KnownHostRecord::tableName;
    static constexpr auto columns() { return KnownHostRecord::columnsOf<Draft>(); }
  };

  friend bool operator==(const KnownHostRecord& a, const KnownHostRecord& b) { return rowsEqual(a, b); }
};

}  // namespace records
