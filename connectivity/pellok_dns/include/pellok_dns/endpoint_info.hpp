// Discovery records: an endpoint's relay URLs, direct addresses, custom
// addresses and user data as TXT records "_pellok.<z-base-32 key>" inside a
// signed packet, and the way back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/error.hpp"
#include "diagnostics/result.hpp"
#include "pellok_base/endpoint_addr.hpp"
#include "pellok_base/key.hpp"
#include "pellok_dns/beacon.hpp"

namespace pellok_dns {

using pellok_base::EndpointData;
using pellok_base::EndpointId;
using pellok_base::PublishedAddr;
using pellok_base::UserData;

// The key of one record, in the order in which records are written.
enum class Attr { Relay, Addr, UserData };
[[nodiscard]] std::string_view attr_text(Attr attr) noexcept;  // "relay", "addr", "user-data"
[[nodiscard]] std::optional<Attr> attr_from_text(std::string_view text) noexcept;

inline constexpr std::string_view kRecordLabel = "_pellok";

// Writing; the cause is the SignedPacketBuildError.
enum class EncodingErrc { FailedBuildingPacket = 1 };
const diagnostics::ErrorDomain& error_domain(EncodingErrc) noexcept;

// Reading. UnexpectedFormat carries the field "s", AttrFromString "key".
enum class ParseErrc {
  UnexpectedFormat = 1,
  AttrFromString,
  NumLabels,
  Utf8,
  NotAnPellokRecord,
  DecodingError
};
const diagnostics::ErrorDomain& error_domain(ParseErrc) noexcept;

struct EndpointInfo {
  EndpointId endpoint_id;
  EndpointData data;

  // Records in attribute order, signed by `key`; the records name the signer's
  // key, whatever `endpoint_id` says.
  [[nodiscard]] diagnostics::Result<SignedPacket> to_signed_packet(const SecretKey& key,
                                                                   std::uint32_t ttl) const;
  static diagnostics::Result<EndpointInfo> from_signed_packet(const SignedPacket& packet);

  friend bool operator==(const EndpointInfo&, const EndpointInfo&) = default;
};

}  // namespace pellok_dns
