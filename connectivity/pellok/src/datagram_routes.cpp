/*
 * Picks the destinations of one datagram in three steps: it collects transport addresses, lets the
 * record of earlier handshakes adjust them if the datagram belongs to a handshake, and turns each
 * address into a network path.
 */
#include "datagram_routes.hpp"

#include <algorithm>

namespace pellok {
namespace {

// An address that is neither IP nor relay is taken as custom, so a new kind of address needs its
// own test before the last line.
NetworkPath network_path(const TransportAddr& a) {
  if (const auto* ip = a.ip()) return IpPath{*ip, std::nullopt};
  if (const auto* r = a.relay()) return RelayPath{r->url, r->endpoint};
  return CustomPath{*a.custom(), std::nullopt};
}

}  // namespace

std::vector<NetworkPath> DatagramRoutes::route(const SendDatagram& datagram,
                                               const std::optional<TransportAddr>& selected,
                                               const std::set<DirectAddr>& own, const PathStateMap& known,
                                               runtime::Instant now) {
  std::vector<TransportAddr> to;
  if (selected) {
    to.push_back(*selected);
  } else {
    for (const auto& [addr, state] : known.paths()) {
      // Just IP addresses are compared with this endpoint's own; relay and custom addresses are
      // always kept.
      if (const auto* ip = addr.ip()) {
        const bool is_own = std::any_of(own.begin(), own.end(), [&](const DirectAddr& o) { return o.addr == *ip; });
        if (is_own) continue;
      }
      to.push_back(addr);
    }
  }
  // A handshake stays where it began, though the remote's traffic may have moved since.
  if (auto handshake = handshake_of(datagram.contents, datagram.segment_size)) {
    to = handshakes_.route(*handshake, std::move(to), now);
  }
  std::vector<NetworkPath> paths;
  paths.reserve(to.size());
  for (const auto& a : to) paths.push_back(network_path(a));
  return paths;
}

}  // namespace pellok
