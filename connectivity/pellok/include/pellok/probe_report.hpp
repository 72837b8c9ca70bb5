// The result of one successful probe of a report run: QUIC address discovery over IPv4 or IPv6
// (the observed address and the round-trip time) or an HTTPS latency probe (the time to the
// answer's head).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "pellok_base/endpoint_addr.hpp"
#include "pellok_base/socket_addr.hpp"

namespace pellok {

// The kinds of probe, in their order.
enum class ProbeProto : std::uint8_t { Https = 0, QadIpv4 = 1, QadIpv6 = 2 };
// "Https", "QadIpv4", "QadIpv6"
[[nodiscard]] std::string_view to_string(ProbeProto proto);

struct QadProbeReport {
  pellok_base::RelayUrl relay;
  pellok_base::SocketAddr addr;  // canonical: an IPv4-mapped address is written as IPv4
  std::chrono::nanoseconds latency{};
  friend bool operator==(const QadProbeReport&, const QadProbeReport&) = default;
};

struct HttpsProbeReport {
  pellok_base::RelayUrl relay;
  std::chrono::nanoseconds latency{};
  friend bool operator==(const HttpsProbeReport&, const HttpsProbeReport&) = default;
};

struct ProbeReport {
  ProbeProto proto = ProbeProto::Https;
  std::variant<HttpsProbeReport, QadProbeReport> report;

  static ProbeReport qad(ProbeProto proto, QadProbeReport r) { return {proto, std::move(r)}; }
  static ProbeReport https(HttpsProbeReport r) { return {ProbeProto::Https, std::move(r)}; }
  [[nodiscard]] const pellok_base::RelayUrl& relay() const;
  [[nodiscard]] std::chrono::nanoseconds latency() const;
  friend bool operator==(const ProbeReport&, const ProbeReport&) = default;
};

}  // namespace pellok
