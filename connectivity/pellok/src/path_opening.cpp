/*
 * Turns a target into an address the connection can dial and asks it for a path. Refusals that may
 * pass collect in refused_ with one shared retry time in retry_at_. take_due() empties both, so
 * the owner has to call open() again for each target it gets back.
 */
#include "path_opening.hpp"

#include <algorithm>

#include "socket_addr_convert.hpp"

namespace pellok {
namespace {

bool is_link_local(const SocketAddr& a) {
  const auto& b = a.addr_bytes();
  // Matches fe80::/10, the top ten bits: a second byte from 0x80 to 0xbf passes, and 0xc0 does
  // not.
  return a.is_v6() && b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

}  // namespace

void PathOpening::open(RemoteConnection& connection, const std::map<quic::PathId, TransportAddr>& known,
                       const TransportAddr& target, quic::PathStatus status, runtime::Instant now) {
  if (connection.side() == quic::Side::Server) return;  // only the dialling side opens paths
  for (const auto& [path_id, addr] : known) {
    if (addr == target) return;
  }
  // The family QUIC uses on this connection: that of its first path (IPv6 when unknown).
  bool v6 = true;
  const auto paths = connection.paths();
  const auto first = std::min_element(paths.begin(), paths.end(),
                                      [](const quic::PathInfo& a, const quic::PathInfo& b) { return a.id < b.id; });
  // The first path is the one with the lowest id, wherever it stands in the list.
  if (first != paths.end()) v6 = first->remote.address().is_v6();
  std::optional<quic::Address> address;
  if (const auto* ip = target.ip()) {
    SocketAddr a =
        ip->is_v4() ? *ip : SocketAddr::v6(ip->addr_bytes(), ip->port(), 0, is_link_local(*ip) ? ip->scope_id() : 0);
    if (a.is_v4()) {
      address = v6 ? quic::to_ipv6(to_quic_address(a)) : to_quic_address(a);
    } else if (v6) {
      address = to_quic_address(a);
    }
  } else if (v6) {
    if (const auto* r = target.relay()) {
      address = mapped_.relay_mapped_addr(r->url, r->endpoint).socket_addr();
    } else {
      address = mapped_.custom_mapped_addr(*target.custom()).socket_addr();
    }
  }
  if (!address) return;  // an IPv6 target on an IPv4 connection: invalid, not retried
  const auto refused = connection.open_path(*address, status);
  if (!refused) return;
  if (*refused == quic::PathError::MaxPathsReached || *refused == quic::PathError::IdsExhausted) {
    // A new refusal moves the time for the whole queue: with refusals at 0 and 200 ms, both
    // targets are due at 533 ms. Other errors are not retried.
    retry_at_ = now + remote_state::kPathOpenRetry;
    if (std::find(refused_.begin(), refused_.end(), target) == refused_.end()) refused_.push_back(target);
  }
}

std::deque<TransportAddr> PathOpening::take_due(runtime::Instant now) {
  if (!retry_at_ || *retry_at_ > now) return {};
  retry_at_.reset();
  return std::exchange(refused_, {});
}

}  // namespace pellok
