/*
 * Decides when a NAT traversal round starts and when one is put off. punch() compares normalised
 * candidates with those of the last round, so differences in address form alone do not count as a
 * change. A postponed round sits in scheduled_ until take_due() clears it, after which the caller
 * must call punch() again.
 */
#include "hole_punching.hpp"

#include "socket_addr_convert.hpp"

namespace pellok {
namespace {

using namespace remote_state;

// IPv4-mapped as IPv4; every other IPv6 address with flow label and scope id 0.
SocketAddr normalised(const SocketAddr& a) {
  const auto c = canonical(a);
  if (c.is_v4()) return c;
  return SocketAddr::v6(c.addr_bytes(), c.port());
}

std::set<SocketAddr> normalised_set(const std::vector<quic::Address>& addrs) {
  std::set<SocketAddr> out;
  for (const auto& a : addrs) out.insert(normalised(to_socket_addr(a)));
  return out;
}

}  // namespace

void HolePunching::punch(RemoteConnection& connection, const std::set<SocketAddr>& local, runtime::Instant now) {
  const auto remote = connection.remote_nat_candidates();
  if (!remote) return;
  const auto remote_set = normalised_set(*remote);
  if (last_ && last_->remote_candidates == remote_set && last_->local_candidates == local &&
      now < last_->at + kHolepunchInterval) {
    scheduled_ = last_->at + kHolepunchInterval;
    return;
  }
  auto round = connection.initiate_nat_traversal_round();
  if (round) {
    // The candidates the round itself returned are recorded, not those read before it.
    last_ = Round{now, local, normalised_set(*round)};
    return;
  }
  // Other errors schedule nothing and leave last_ as it was.
  if (round.error() == quic::NatTraversalError::NotEnoughAddresses) scheduled_ = now + kHolepunchRetry;
}

bool HolePunching::take_due(runtime::Instant now) {
  if (!scheduled_ || *scheduled_ > now) return false;
  scheduled_.reset();
  return true;
}

}  // namespace pellok
