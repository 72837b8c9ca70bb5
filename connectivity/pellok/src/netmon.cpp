/*
 * Answers questions about one snapshot of the network's interfaces and default routes, and
 * compares two snapshots to tell a major change from noise. The address queries build on
 * local_addrs(), which sees interfaces that are up and not loopback; is_usable() goes by the
 * default routes instead. ManualNetworkMonitor publishes snapshots through a watch channel when
 * its owner calls set(), and FixedNetworkMonitorFactory hands out a ready monitor or a preset
 * error.
 */
#include "pellok/netmon.hpp"

#include <algorithm>
#include <set>
#include <tuple>

namespace pellok {

namespace {

bool is_link_local(const IpAddr& ip) {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    return b[0] == 169 && b[1] == 254;
  }
  return ip.to_v6().is_link_local();
}

const Interface* find(const InterfaceState& s, std::uint32_t index) {
  for (const auto& i : s.interfaces)
    if (i.index == index) return &i;
  return nullptr;
}

}  // namespace

std::vector<IpAddr> InterfaceState::local_addrs() const {
  std::vector<IpAddr> out;
  for (const auto& i : interfaces) {
    if (!i.up || i.loopback) continue;
    for (const auto& a : i.addrs) out.push_back(a.ip);
  }
  return out;
}

std::vector<IpAddr> InterfaceState::loopback_addrs() const {
  std::vector<IpAddr> out;
  for (const auto& i : interfaces) {
    if (!i.up || !i.loopback) continue;
    for (const auto& a : i.addrs) out.push_back(a.ip);
  }
  return out;
}

bool InterfaceState::have_v4() const {
  return std::ranges::any_of(local_addrs(), [](const IpAddr& ip) { return ip.is_v4(); });
}

bool InterfaceState::have_v6() const {
  // Link-local IPv6 does not count, so an interface with nothing but an fe80:: address gives false
  // here. have_v4() makes no such exception for 169.254.x.x.
  return std::ranges::any_of(local_addrs(), [](const IpAddr& ip) { return ip.is_v6() && !is_link_local(ip); });
}

bool InterfaceState::is_usable() const {
  // One good route of either family is enough. A route whose interface is not in the snapshot is
  // passed over, and the interface may have an address of either family.
  for (const auto& route : {default_v4, default_v6}) {
    if (!route) continue;
    const auto* i = find(*this, route->if_index);
    if (i && i->up && !i->loopback && !i->addrs.empty()) return true;
  }
  return false;
}

std::optional<Ipv6AddrFlags> InterfaceState::flags_of(const IpAddr& ip) const {
  for (const auto& i : interfaces) {
    for (const auto& a : i.addrs) {
      // An IPv4 address ends in nullopt too, just like an unknown one.
      if (a.ip.is_v6() && a.ip == ip) return a.flags;
    }
  }
  return std::nullopt;
}

bool is_major_change(const InterfaceState& before, const InterfaceState& after) {
  auto up_links = [](const InterfaceState& s) {
    // Sets make the comparison independent of the order of the interfaces; a new name under the
    // same index still counts as a change.
    std::set<std::pair<std::uint32_t, std::string>> out;
    for (const auto& i : s.interfaces)
      if (i.up) out.emplace(i.index, i.name);
    return out;
  };
  auto lasting_addrs = [](const InterfaceState& s) {
    std::set<std::tuple<std::uint32_t, IpAddr, std::uint8_t>> out;
    for (const auto& i : s.interfaces)
      for (const auto& a : i.addrs)
        if (!is_link_local(a.ip)) out.emplace(i.index, a.ip, a.prefix_len);
    return out;
  };
  return up_links(before) != up_links(after) || lasting_addrs(before) != lasting_addrs(after) ||
         before.default_v4 != after.default_v4 || before.default_v6 != after.default_v6;
}

const diagnostics::ErrorDomain& error_domain(NetmonErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "NetmonError",
      {{NetmonErrc::Socket, "Socket", "cannot open a netlink socket"},
       {NetmonErrc::Dump, "Dump", "cannot read the interfaces and routes"}}};
  return domain;
}

ManualNetworkMonitor::ManualNetworkMonitor(InterfaceState initial)
    : sender_(runtime::watch<InterfaceState>(std::move(initial)).first) {}

InterfaceState ManualNetworkMonitor::current() const {
  return sender_.get();
}

runtime::WatchReceiver<InterfaceState> ManualNetworkMonitor::subscribe() const {
  return sender_.subscribe();
}

void ManualNetworkMonitor::set(InterfaceState state) {
  sender_.send(std::move(state));
}

runtime::Awaitable<diagnostics::Result<std::shared_ptr<NetworkMonitor>>> FixedNetworkMonitorFactory::start(
    runtime::Executor, runtime::CancellationToken) {
  // A preset error wins over the monitor.
  if (error_) co_return *error_;
  co_return monitor_;
}

}  // namespace pellok
