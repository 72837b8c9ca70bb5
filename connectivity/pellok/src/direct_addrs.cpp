/*
 * Works out the addresses at which this endpoint may be reached directly, publishes them, and
 * tells whether a path still fits the interfaces' addresses. compute_direct_addrs merges the port
 * mapping, the report, the sockets and the configuration into one set. DiscoveredDirectAddrs keeps
 * the latest set in a watch and the time of the last store under a mutex. NetworkChangeHint is a
 * snapshot of interface addresses, loopback included.
 */
#include "pellok/direct_addrs.hpp"

#include <map>
#include <sstream>
#include <utility>

#include "pellok/mapped_addrs.hpp"
#include "socket_addr_convert.hpp"

namespace pellok {

namespace ip = boost::asio::ip;

std::string_view to_string(DirectAddrType type) {
  switch (type) {
    case DirectAddrType::Unknown:
      return "Unknown";
    case DirectAddrType::Local:
      return "Local";
    case DirectAddrType::Qad:
      return "Qad";
    case DirectAddrType::Portmapped:
      return "Portmapped";
    case DirectAddrType::Qad4LocalPort:
      return "Qad4LocalPort";
    case DirectAddrType::Config:
      return "Config";
  }
  return "Unknown";
}

namespace {

SocketAddr with_port(const ip::address& a, std::uint16_t port) {
  if (a.is_v4()) return SocketAddr::v4(a.to_v4().to_bytes(), port);
  return SocketAddr::v6(a.to_v6().to_bytes(), port);
}

bool is_unspecified(const SocketAddr& a) {
  return ip_of(a).is_unspecified();
}

}  // namespace

std::set<DirectAddr> compute_direct_addrs(const DirectAddrInputs& in) {
  // The first source of an address decides its type and flags.
  std::map<SocketAddr, std::pair<DirectAddrType, std::optional<Ipv6AddrFlags>>> found;
  auto record = [&](const SocketAddr& a, DirectAddrType t, std::optional<Ipv6AddrFlags> flags = std::nullopt) {
    // try_emplace leaves an existing entry alone, so the order of the record calls below is the
    // precedence: an address that is both port-mapped and configured stays Portmapped.
    found.try_emplace(a, t, flags);
  };
  auto flags_of = [&](const ip::address& a) -> std::optional<Ipv6AddrFlags> {
    if (!a.is_v6()) return std::nullopt;
    auto v6 = a.to_v6();
    v6.scope_id(0);
    for (const auto& i : in.interfaces.interfaces) {
      for (const auto& ia : i.addrs) {
        // Only the bytes are compared, so a scope id plays no part. An address found on no
        // interface has no flags and is kept at the end.
        if (ia.ip.is_v6() && ia.ip.to_v6().to_bytes() == v6.to_bytes()) return ia.flags;
      }
    }
    return std::nullopt;
  };

  if (in.portmapped) record(*in.portmapped, DirectAddrType::Portmapped);
  if (in.report && in.report->global_v4) {
    const auto& g = *in.report->global_v4;
    record(g, DirectAddrType::Qad);
    // The reported port may not hold for other peers here, so the global address is also offered
    // with a bound port, in case the router forwards that port unchanged. With global port 40001
    // and bind ports 0 and 7000, the port 7000 is added: 0 names no fixed port, and the first
    // other one ends the loop.
    if (in.report->mapping_varies_by_dest()) {
      for (const auto& b : in.ip_bind_addrs) {
        if (b.port() == 0) continue;
        record(with_port(ip_of(g), b.port()), DirectAddrType::Qad4LocalPort);
        break;
      }
    }
  }
  if (in.report && in.report->global_v6) record(*in.report->global_v6, DirectAddrType::Qad);

  // Bind and local addresses belong together by index, so only the common length is walked.
  const std::size_t pairs = std::min(in.ip_bind_addrs.size(), in.ip_local_addrs.size());
  std::optional<std::uint16_t> port4, port6;
  bool any_unspecified = false;
  for (std::size_t i = 0; i < pairs; ++i) {
    const auto& local = in.ip_local_addrs[i];
    if (!is_unspecified(local)) continue;
    any_unspecified = true;
    // An unspecified address cannot be published itself; the first such socket of each family
    // lends its port to the interface addresses below.
    if (local.is_v4() && !port4) port4 = local.port();
    if (local.is_v6() && !port6) port6 = local.port();
  }
  if (any_unspecified) {
    auto list = in.interfaces.local_addrs();
    // Loopback is the last resort, for when no other interface address exists and nothing has been
    // recorded yet. Configured addresses come later and do not count here.
    if (list.empty() && found.empty()) list = in.interfaces.loopback_addrs();
    for (const auto& a : list) {
      if (a.is_v4() && port4) record(with_port(a, *port4), DirectAddrType::Local);
      if (a.is_v6() && port6) record(with_port(a, *port6), DirectAddrType::Local, flags_of(a));
    }
  }
  for (std::size_t i = 0; i < pairs; ++i) {
    if (is_unspecified(in.ip_bind_addrs[i])) continue;
    const auto& local = in.ip_local_addrs[i];
    record(local, DirectAddrType::Local, flags_of(ip_of(local)));
  }
  auto configured = in.configured;
  std::sort(configured.begin(), configured.end());
  for (const auto& c : configured) record(c, DirectAddrType::Config);

  std::set<DirectAddr> out;
  for (const auto& [addr, entry] : found) {
    // Deprecated addresses are dropped only after the merge, so their entry still blocks a later
    // source: a deprecated Local address does not come back as Config.
    if (entry.second && entry.second->deprecated) continue;
    out.insert(DirectAddr{addr, entry.first});
  }
  return out;
}

DiscoveredDirectAddrs::DiscoveredDirectAddrs() : addrs_(runtime::watch<std::set<DirectAddr>>({}).first) {}

std::set<DirectAddr> DiscoveredDirectAddrs::addrs() const {
  return addrs_.get();
}

runtime::WatchReceiver<std::set<DirectAddr>> DiscoveredDirectAddrs::subscribe() const {
  return addrs_.subscribe();
}

std::optional<runtime::Instant> DiscoveredDirectAddrs::updated_at() const {
  std::lock_guard lock(mutex_);
  return updated_at_;
}

bool DiscoveredDirectAddrs::store(std::set<DirectAddr> addrs, runtime::Instant now) {
  {
    std::lock_guard lock(mutex_);
    // The time moves on even when the set stays the same. It is written before the send, so a
    // subscriber woken by the new set does not read an older time.
    updated_at_ = now;
  }
  return addrs_.send(std::move(addrs));
}

std::shared_ptr<const NetworkChangeHint> NetworkChangeHint::from(const InterfaceState& state) {
  std::unordered_set<ip::address> all;
  for (const auto& a : state.local_addrs()) all.insert(a);
  for (const auto& a : state.loopback_addrs()) all.insert(a);
  return std::make_shared<const NetworkChangeHint>(std::move(all));
}

bool NetworkChangeHint::is_path_usable(const quic::Address& remote, const std::optional<ip::address>& local) const {
  const auto kind = classify(remote);
  // A relay-mapped remote does not depend on a local address, and other mapped kinds are refused.
  // For a plain address the local side decides, and an unknown local side counts as usable.
  if (std::holds_alternative<RelayMappedAddr>(kind)) return true;
  if (!std::holds_alternative<quic::Address>(kind)) return false;
  if (!local) return true;
  auto l = *local;
  // An IPv4 address in IPv4-mapped IPv6 form would not match the plain IPv4 entry in the set, so
  // it is unwrapped first.
  if (l.is_v6() && l.to_v6().is_v4_mapped()) l = ip::make_address_v4(ip::v4_mapped, l.to_v6());
  return local_addrs_.contains(l);
}

std::string NetworkChangeHint::debug() const {
  std::ostringstream out;
  out << "Hint { local_addrs: {";
  bool first = true;
  for (const auto& a : local_addrs_) {
    out << (first ? "" : ", ") << a.to_string();
    first = false;
  }
  out << "} }";
  return out.str();
}

std::chrono::nanoseconds probe_period(const std::function<std::uint64_t()>& draw) {
  // The span is six seconds plus one nanosecond, so the remainder runs from 0 to 6'000'000'000 and
  // the period from 20 s to 26 s, both ends included.
  constexpr std::uint64_t kLow = 20'000'000'000, kSpan = 6'000'000'001;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(kLow + draw() % kSpan));
}

}  // namespace pellok
