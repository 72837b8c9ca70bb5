/*
 * Carries candidates and punching rounds between the two sides, with most handlers doing work on
 * one side only. A server's add_local_candidate sends AddAddress, which fills the client's
 * remote_candidates_ through on_add_address. The client's initiate_round sends ReachOut messages,
 * from which the server's on_reach_out queues probes; on_timeout sends those when next_deadline
 * comes, and their arrival reaches the client's on_punch_probe. Both sides keep the round number
 * in round_, the client counting it up and the server following the highest it has seen.
 */
#include "nat_traversal.hpp"

#include <algorithm>

namespace quic::detail {

namespace {
// These two limits bound what the peer's messages can make this side store.
constexpr std::size_t kMaxRemoteCandidates = 64;
constexpr std::size_t kMaxProbeTargets = 64;
}  // namespace

// Addresses are keyed in unmapped form, so an IPv4 address and its mapped IPv6 form are one
// candidate. Adding a known one succeeds without a new message, even when the list is full. On the
// client nothing is sent until a round starts.
diagnostics::Result<void, NatTraversalError> NatTraversal::add_local_candidate(const Address& a) {
  if (ctx_.closed) return NatTraversalError::ConnectionClosed;
  if (!ctx_.nat) return NatTraversalError::NotNegotiated;
  const Address plain = unmap(a);
  if (local_candidates_.contains(plain)) return {};
  if (local_candidates_.size() >= ctx_.max_nat_addresses) return NatTraversalError::TooManyAddresses;
  const std::uint64_t seq = next_address_seq_;
  if (next_address_seq_ < PathContext::kMaxSequence) ++next_address_seq_;
  local_candidates_[plain] = seq;
  if (ctx_.side == Side::Server) ctx_.send({std::nullopt, ext::AddAddress{seq, plain}, true});
  return {};
}

void NatTraversal::remove_local_candidate(const Address& a) {
  auto it = local_candidates_.find(unmap(a));
  if (it == local_candidates_.end()) return;
  // The number is copied first because erasing invalidates the iterator.
  const std::uint64_t seq = it->second;
  local_candidates_.erase(it);
  if (ctx_.side == Side::Server && !ctx_.closed) ctx_.send({std::nullopt, ext::RemoveAddress{seq}, true});
}

std::vector<Address> NatTraversal::local_candidates() const {
  std::vector<Address> out;
  for (const auto& [a, seq] : local_candidates_) out.push_back(a);
  return out;
}

diagnostics::Result<std::vector<Address>, NatTraversalError> NatTraversal::remote_candidates() const {
  if (!ctx_.nat) return NatTraversalError::NotNegotiated;
  if (ctx_.side != Side::Client) return NatTraversalError::WrongSide;
  std::vector<Address> out;
  for (const auto& [seq, a] : remote_candidates_) out.push_back(a);
  return out;
}

diagnostics::Result<std::vector<Address>, NatTraversalError> NatTraversal::initiate_round(
    PathValidation& paths, std::uint64_t now) {
  if (ctx_.closed) return NatTraversalError::ConnectionClosed;
  if (!ctx_.nat) return NatTraversalError::NotNegotiated;
  if (ctx_.side != Side::Client) return NatTraversalError::WrongSide;
  if (local_candidates_.empty()) return NatTraversalError::NotEnoughAddresses;
  // The first round is 1, above the server's initial 0, so on_reach_out takes it as new. With
  // three local candidates, three ReachOut messages carry the same round number.
  if (round_ < PathContext::kMaxSequence) ++round_;
  for (const auto& [a, seq] : local_candidates_) ctx_.send({std::nullopt, ext::ReachOut{round_, a}, true});
  std::vector<Address> out;
  for (const auto& [seq, a] : remote_candidates_) {
    out.push_back(a);
    // An existing path is challenged again rather than opened twice. A failed open is ignored, so
    // the returned list can hold addresses that got no path.
    if (!paths.rechallenge(a, now)) (void)paths.open(a, PathStatus::Backup, now);
  }
  return out;
}

void NatTraversal::on_add_address(const ext::AddAddress& m) {
  if (!ctx_.nat || ctx_.side != Side::Client || !usable_remote(m.address)) return;
  // With 64 candidates stored, a new sequence number is dropped, but a known one may still change
  // its address.
  if (!remote_candidates_.contains(m.sequence) && remote_candidates_.size() >= kMaxRemoteCandidates) return;
  remote_candidates_[m.sequence] = unmap(m.address);
  ctx_.notice(PunchRequest{m.sequence});
}

void NatTraversal::on_remove_address(const ext::RemoveAddress& m) {
  if (!ctx_.nat || ctx_.side != Side::Client) return;
  remote_candidates_.erase(m.sequence);
}

void NatTraversal::on_reach_out(const ext::ReachOut& m, std::uint64_t now) {
  if (!ctx_.nat || ctx_.side != Side::Server || !usable_remote(m.address)) return;
  // If round_ is 2, a message for round 3 discards the old probes, a late one for round 2 is
  // ignored, and further ones for round 3 add targets.
  if (m.round > round_) {
    round_ = m.round;
    probes_.clear();
  } else if (m.round < round_) {
    return;
  }
  const Address to = to_ipv6(m.address);
  for (const auto& pr : probes_) {
    // A repeated request must not restart the count of a target still being probed.
    if (pr.to == to) return;
  }
  if (probes_.size() >= kMaxProbeTargets) return;
  // Due at `now`, so the next on_timeout sends the first probe without a wait.
  probes_.push_back(Probe{to, round_, ctx_.config.punch_probes, now});
}

void NatTraversal::on_punch_probe(const Address& from, PathValidation& paths, std::uint64_t now) {
  if (!ctx_.nat || ctx_.side != Side::Client) return;
  // The peer's translator is open towards us now: a path there is asked again at once.
  if (paths.rechallenge(from, now)) return;
  // Only an advertised candidate may get a new path here; `from` is compared in IPv6 form.
  const bool candidate = std::any_of(remote_candidates_.begin(), remote_candidates_.end(),
                                     [&](const auto& e) { return to_ipv6(e.second) == from; });
  if (candidate) (void)paths.open(from, PathStatus::Backup, now);
}

std::optional<std::uint64_t> NatTraversal::next_deadline() const {
  std::optional<std::uint64_t> best;
  for (const auto& pr : probes_) {
    if (!best || pr.next < *best) best = pr.next;
  }
  return best;
}

// Sends at most one probe per target in a call and counts the next deadline from `now`, so a late
// timer causes no burst. With an interval of 100 ms and three probes, they go out at 0, 50 and 100
// ms. Probes are unreliable: the next one makes up for a lost one.
void NatTraversal::on_timeout(std::uint64_t now) {
  for (auto& pr : probes_) {
    if (pr.left == 0 || pr.next > now) continue;
    ctx_.send({pr.to, ext::PunchProbe{pr.round, ctx_.challenge_data()}, false});
    --pr.left;
    pr.next = now + ns(ctx_.config.challenge_interval) / 2;
  }
  std::erase_if(probes_, [](const Probe& pr) { return pr.left == 0; });
}

}  // namespace quic::detail
