/*
 * Gathers probe results into a report on the network and renders it as debug text. Report::update
 * takes one probe at a time: its latency goes into the table of its protocol, which keeps the
 * lowest figure per relay, and an address-discovery probe also settles the reachability, public
 * address and mapping behaviour of its address family. The latency tables can be merged and
 * queried across protocols, which ReportHistory uses to choose a preferred relay.
 */
#include "pellok/report.hpp"

#include "debug_form.hpp"

namespace pellok {

std::string_view to_string(UpdateReason reason) {
  switch (reason) {
    case UpdateReason::None:
      return "None";
    case UpdateReason::Periodic:
      return "Periodic";
    case UpdateReason::PortmapUpdated:
      return "PortmapUpdated";
    case UpdateReason::LinkChangeMajor:
      return "LinkChangeMajor";
    case UpdateReason::LinkChangeMinor:
      return "LinkChangeMinor";
    case UpdateReason::RelayMapChange:
      return "RelayMapChange";
  }
  // Reached only by a value outside the enumerators. As the switch has no default, compilers can
  // warn when a new reason is not handled.
  return "None";
}

bool is_major(UpdateReason reason) {
  return reason == UpdateReason::LinkChangeMajor || reason == UpdateReason::RelayMapChange;
}

namespace {
// Picks the largest unit that divides the value evenly, so nothing is rounded: 2,000,000,000 ns
// gives "2s", 1,500,000,000 ns gives "1500ms", and zero gives "0s".
std::string debug_duration(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  if (ns % 1'000'000'000 == 0) return std::to_string(ns / 1'000'000'000) + "s";
  if (ns % 1'000'000 == 0) return std::to_string(ns / 1'000'000) + "ms";
  if (ns % 1'000 == 0) return std::to_string(ns / 1'000) + "µs";
  return std::to_string(ns) + "ns";
}

std::string debug_table(const std::map<RelayUrl, std::chrono::nanoseconds>& t) {
  std::string out = "{";
  bool first = true;
  for (const auto& [url, d] : t) {
    out += first ? "" : ", ";
    out += url.debug() + ": " + debug_duration(d);
    first = false;
  }
  return out + "}";
}

std::string debug_bool(std::optional<bool> b) {
  return debug_option(b ? std::optional<std::string>(*b ? "true" : "false") : std::nullopt);
}
}  // namespace

// Any protocol other than Https and QadIpv4 lands in the IPv6 table. A relay's figure can only
// fall: 40 ms followed by 25 ms and 30 ms leaves 25 ms.
void RelayLatencies::update_relay(const RelayUrl& url, std::chrono::nanoseconds latency, ProbeProto proto) {
  auto& table = proto == ProbeProto::Https ? https : proto == ProbeProto::QadIpv4 ? ipv4 : ipv6;
  const auto [it, inserted] = table.emplace(url, latency);
  if (!inserted && latency < it->second) it->second = latency;
}

// Goes through update_relay, so the lower figure wins and merging the same tables twice changes
// nothing.
void RelayLatencies::merge(const RelayLatencies& other) {
  for (const auto& [url, d] : other.https) update_relay(url, d, ProbeProto::Https);
  for (const auto& [url, d] : other.ipv4) update_relay(url, d, ProbeProto::QadIpv4);
  for (const auto& [url, d] : other.ipv6) update_relay(url, d, ProbeProto::QadIpv6);
}

std::optional<std::chrono::nanoseconds> RelayLatencies::get(const RelayUrl& url) const {
  std::optional<std::chrono::nanoseconds> best;
  for (const auto* table : {&https, &ipv4, &ipv6}) {
    if (const auto it = table->find(url); it != table->end() && (!best || it->second < *best)) best = it->second;
  }
  return best;
}

// A relay appears once for each table that has it, up to three times. The table order matters:
// ReportHistory::finish lets later entries overwrite earlier ones.
std::vector<std::pair<RelayUrl, std::chrono::nanoseconds>> RelayLatencies::iter() const {
  std::vector<std::pair<RelayUrl, std::chrono::nanoseconds>> out;
  for (const auto* table : {&https, &ipv4, &ipv6})
    for (const auto& entry : *table) out.push_back(entry);
  return out;
}

std::string RelayLatencies::debug() const {
  return DebugStruct("RelayLatencies", false)
      .field("ipv4", debug_table(ipv4))
      .field("ipv6", debug_table(ipv6))
      .field("https", debug_table(https))
      .finish();
}

// A family whose behaviour is not yet known counts as not varying.
bool Report::mapping_varies_by_dest() const noexcept {
  return mapping_varies_by_dest_ipv4.value_or(false) || mapping_varies_by_dest_ipv6.value_or(false);
}

std::string Report::debug() const {
  auto addr = [](const std::optional<SocketAddr>& a) {
    return debug_option(a ? std::optional<std::string>(a->to_string()) : std::nullopt);
  };
  return DebugStruct("Report", false)
      .field("udp_v4", udp_v4 ? "true" : "false")
      .field("udp_v6", udp_v6 ? "true" : "false")
      .field("mapping_varies_by_dest_ipv4", debug_bool(mapping_varies_by_dest_ipv4))
      .field("mapping_varies_by_dest_ipv6", debug_bool(mapping_varies_by_dest_ipv6))
      .field("preferred_relay",
             debug_option(preferred_relay ? std::optional<std::string>(preferred_relay->debug()) : std::nullopt))
      .field("relay_latency", relay_latency.debug())
      .field("global_v4", addr(global_v4))
      .field("global_v6", addr(global_v6))
      .field("captive_portal", debug_bool(captive_portal))
      .finish();
}

// The latency is recorded for every probe, even when the address is then ignored for being of the
// wrong family. `global` keeps the first address seen, and later ones are only compared with it.
void Report::update(const ProbeReport& probe) {
  relay_latency.update_relay(probe.relay(), probe.latency(), probe.proto);
  if (probe.proto == ProbeProto::Https) return;
  const auto& qad = std::get<QadProbeReport>(probe.report);
  const bool v4 = probe.proto == ProbeProto::QadIpv4;
  if (qad.addr.is_v4() != v4) return;  // an address of the other family says nothing here
  auto& udp = v4 ? udp_v4 : udp_v6;
  auto& global = v4 ? global_v4 : global_v6;
  auto& varies = v4 ? mapping_varies_by_dest_ipv4 : mapping_varies_by_dest_ipv6;
  udp = true;
  if (!global) {
    global = qad.addr;
    // One address alone cannot show whether the mapping varies, so `varies` stays unset until a
    // second probe arrives.
    return;
  }
  // SocketAddr compares address, port, flow label and scope id.
  if (*global != qad.addr) {
    varies = true;
  } else if (!varies) {
    // The test above asks whether `varies` is unset, not whether it is false, so a true stays.
    // Ports 5000, 6000 and 5000 on one address give unset, true and still true.
    varies = false;
  }
}

}  // namespace pellok
