// What a network report says, as plain values: the reason a run is made, the relays'
// latencies, the report itself and the probes a report may run. Code that only reads or builds
// reports includes this alone; the runner and the socket's watchable are in net_report.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellok/probe_report.hpp"
#include "pellok_base/endpoint_addr.hpp"
#include "pellok_base/socket_addr.hpp"

namespace pellok {

using pellok_base::RelayUrl;
using pellok_base::SocketAddr;

// Why a report run is made.
enum class UpdateReason : std::uint8_t {
  None = 0,
  Periodic = 1,
  PortmapUpdated = 2,
  LinkChangeMajor = 3,
  LinkChangeMinor = 4,
  RelayMapChange = 5,
};
// "None", "Periodic", ...
std::string_view to_string(UpdateReason reason);
// LinkChangeMajor and RelayMapChange ask for a full report.
bool is_major(UpdateReason reason);

// Per-relay latencies of one report, by the protocol that measured them.
struct RelayLatencies {
  std::map<RelayUrl, std::chrono::nanoseconds> ipv4;
  std::map<RelayUrl, std::chrono::nanoseconds> ipv6;
  std::map<RelayUrl, std::chrono::nanoseconds> https;

  // Stores the latency in the table of `proto`, or keeps the smaller of it and the stored one.
  void update_relay(const RelayUrl& url, std::chrono::nanoseconds latency, ProbeProto proto);
  // Every entry of `other` through update_relay: https, then ipv4, then ipv6.
  void merge(const RelayLatencies& other);
  // The smallest latency of `url` in any table.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> get(const RelayUrl& url) const;
  // The https table, then ipv4, then ipv6, each in URL order; a URL may come up to three times.
  [[nodiscard]] std::vector<std::pair<RelayUrl, std::chrono::nanoseconds>> iter() const;
  [[nodiscard]] bool empty() const noexcept { return ipv4.empty() && ipv6.empty() && https.empty(); }

  [[nodiscard]] std::string debug() const;
  friend bool operator==(const RelayLatencies&, const RelayLatencies&) = default;
};

// What one report run learnt about the network.
struct Report {
  bool udp_v4 = false;
  bool udp_v6 = false;
  std::optional<bool> mapping_varies_by_dest_ipv4;
  std::optional<bool> mapping_varies_by_dest_ipv6;
  std::optional<RelayUrl> preferred_relay;
  RelayLatencies relay_latency;
  std::optional<SocketAddr> global_v4;
  std::optional<SocketAddr> global_v6;
  std::optional<bool> captive_portal;

  // True when a present mapping flag of either family says the mapping varies.
  [[nodiscard]] bool mapping_varies_by_dest() const noexcept;
  // Folds one probe's result in: its latency into the table of its kind; an address-discovery
  // result of its own family also sets the family's UDP flag, the global address (the first
  // one) and whether the mapping varies by destination.
  void update(const ProbeReport& probe);
  // Report { udp_v4: .., ..., captive_portal: .. }
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const Report&, const Report&) = default;
};

// The socket's latest report and the reason of the run that made it.
struct NetReportValue {
  std::optional<Report> report;
  UpdateReason reason = UpdateReason::None;
  friend bool operator==(const NetReportValue&, const NetReportValue&) = default;
};

// The probes a report may run.
struct ProbeKinds {
  bool qad_ipv4 = false;
  bool qad_ipv6 = false;
  bool https = false;
  friend bool operator==(const ProbeKinds&, const ProbeKinds&) = default;
};

}  // namespace pellok
