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

template <class Key>
struct KnownHostRecordFields {
  Key id{};
  std::string fingerprintSHA256;
  Date firstSeenAt{};
  std::string host;
  std::string keyType;
  Date lastSeenAt{};
  std::int64_t port = 0;
  KnownHostTrust trust = KnownHostTrust::Trusted;

  static constexpr auto columns() {
    using F = KnownHostRecordFields;
    return std::tuple{column("id", &F::id),           column("fingerprintSHA256", &F::fingerprintSHA256),
                      column("firstSeenAt", &F::firstSeenAt), column("host", &F::host),
                      column("keyType", &F::keyType), column("lastSeenAt", &F::lastSeenAt),
                      column("port", &F::port),       column("trust", &F::trust)};
  }
};

struct KnownHostRecord : KnownHostRecordFields<std::string> {
  /// host ":" port ":" keyType, nothing escaped.
  static std::string stableID(std::string_view host, std::int64_t port, std::string_view keyType);

  static constexpr std::string_view tableName = "knownHostRecords";
  static constexpr std::string_view primaryKey = "id";
  using Draft = RowDraft<KnownHostRecord, KnownHostRecordFields>;

  friend bool operator==(const KnownHostRecord& a, const KnownHostRecord& b) { return rowsEqual(a, b); }
};

}  // namespace records
