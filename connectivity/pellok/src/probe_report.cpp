#include "pellok/probe_report.hpp"

#include "pellok/report.hpp"

namespace pellok {

std::string_view to_string(ProbeProto proto) {
  switch (proto) {
    case ProbeProto::Https:
      return "Https";
    case ProbeProto::QadIpv4:
      return "QadIpv4";
    case ProbeProto::QadIpv6:
      return "QadIpv6";
  }
  return "Https";
}

const pellok_base::RelayUrl& ProbeReport::relay() const {
  return std::visit([](const auto& r) -> const pellok_base::RelayUrl& { return r.relay; }, report);
}

std::chrono::nanoseconds ProbeReport::latency() const {
  return std::visit([](const auto& r) { return r.latency; }, report);
}

void RelayLatencies::update_relay(const RelayUrl& url, std::chrono::nanoseconds latency, ProbeProto proto) {
  auto& table = proto == ProbeProto::Https ? https : proto == ProbeProto::QadIpv4 ? ipv4 : ipv6;
  const auto [it, inserted] = table.emplace(url, latency);
  if (!inserted && latency < it->second) it->second = latency;
}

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

std::vector<std::pair<RelayUrl, std::chrono::nanoseconds>> RelayLatencies::iter() const {
  std::vector<std::pair<RelayUrl, std::chrono::nanoseconds>> out;
  for (const auto* table : {&https, &ipv4, &ipv6})
    for (const auto& entry : *table) out.push_back(entry);
  return out;
}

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
    return;
  }
  // SocketAddr compares address, port, flow label and scope id.
  if (*global != qad.addr) {
    varies = true;
  } else if (!varies) {
    varies = false;
  }
}

}  // namespace pellok
