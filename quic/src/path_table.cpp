/*
 * Joins path validation, NAT traversal and observed addresses over one shared context. start must
 * come first: it settles what both ends agreed to and sets up path 0, and messages arriving
 * earlier are ignored. After that, handlers and timers leave their results in the context for the
 * connection to take. Closing is final: later messages and resends are dropped, though notices can
 * still be collected.
 */
#include "path_table.hpp"

#include <algorithm>

#include "crypto/random.hpp"

namespace quic::detail {

namespace {
// Merges lambdas into one visitor; a message type without a matching lambda fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

PathTable::PathTable(Side side, PathConfig config, std::chrono::nanoseconds initial_rtt, Random random)
    : ctx_(side, config, initial_rtt, std::move(random)) {
  if (!ctx_.random) ctx_.random = [](std::span<std::uint8_t> out) { crypto::random_fill(out); };
}

void PathTable::start(const ext::Capabilities& local, const std::optional<ext::Capabilities>& peer,
                      const Address& remote, std::uint64_t now) {
  if (ctx_.started) return;
  ctx_.started = true;
  if (peer) {
    ctx_.multipath = local.max_paths > 0 && peer->max_paths > 0;
    // The smaller limit holds: 8 here and 4 at the peer give 4. Without agreement it stays at 1.
    if (ctx_.multipath) ctx_.max_paths = std::min(local.max_paths, peer->max_paths);
    ctx_.nat = local.max_nat_addresses > 0 && peer->max_nat_addresses > 0;
    ctx_.max_nat_addresses = local.max_nat_addresses;
    ctx_.send_reports = local.sends_observed_addresses && peer->wants_observed_addresses;
    ctx_.receive_reports = local.wants_observed_addresses && peer->sends_observed_addresses;
  }
  paths_.start(remote, now);
  // Path 0 counts as validated from the start, so no challenge answer would trigger its first
  // report.
  observed_.report(0, to_ipv6(remote));
}

void PathTable::network_changed(const NetworkHint& hint, std::uint64_t now) {
  if (ctx_.closed) return;
  paths_.network_changed(hint, now);
}

void PathTable::on_messages(std::span<const ext::Message> messages, const Address& from_any,
                            std::uint64_t now) {
  if (ctx_.closed || !ctx_.started) return;
  // Handlers compare this with stored addresses, which are in IPv6 form.
  const Address from = to_ipv6(from_any);
  for (const auto& message : messages) {
    std::visit(Overloaded{
                   [&](const ext::PathChallenge& m) { paths_.on_challenge(m, from, now); },
                   [&](const ext::PathResponse& m) {
                     // A path comes back only when it was just validated or has followed the peer
                     // to a new address.
                     if (auto reached = paths_.on_response(m, from, now))
                       observed_.report(reached->id, reached->remote);
                   },
                   [&](const ext::PathStatusUpdate& m) { paths_.on_status(m); },
                   [&](const ext::PathAbandon& m) { paths_.on_abandon(m, now); },
                   [&](const ext::ObservedAddressReport& m) { observed_.on_report(m); },
                   [&](const ext::AddAddress& m) { nat_.on_add_address(m); },
                   [&](const ext::RemoveAddress& m) { nat_.on_remove_address(m); },
                   [&](const ext::ReachOut& m) { nat_.on_reach_out(m, now); },
                   [&](const ext::PunchProbe&) { nat_.on_punch_probe(from, paths_, now); },
                   // Acknowledgements of extension datagrams ride on the transport's own.
                   [](const ext::ExtensionAck&) {},
                   [](const ext::Reliable&) {},
                   [](const ext::Padding&) {},
               },
               message);
  }
}

void PathTable::on_connection_closed(std::uint64_t now) {
  if (ctx_.closed) return;
  paths_.on_connection_closed(now);
  ctx_.closed = true;
  // Only the outbox is emptied: the notices just left for the abandoned paths must still reach
  // readers.
  ctx_.outbox.clear();
  nat_.on_connection_closed();
}

std::optional<std::uint64_t> PathTable::next_deadline() const {
  const auto a = paths_.next_deadline();
  const auto b = nat_.next_deadline();
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

void PathTable::on_timeout(std::uint64_t now) {
  // This also runs after closing, when retained statistics still have to expire.
  paths_.on_timeout(now);
  nat_.on_timeout(now);
}

std::vector<Outgoing> PathTable::take_outbox() {
  std::vector<Outgoing> out;
  out.swap(ctx_.outbox);
  return out;
}

void PathTable::resend(std::vector<Outgoing> lost) {
  if (ctx_.closed) return;
  for (auto& o : lost) {
    // Challenges are not reliable: a repeat is a new one with fresh data.
    if (o.reliable) ctx_.send(std::move(o));
  }
}

std::vector<Notice> PathTable::take_notices() {
  std::vector<Notice> out;
  out.swap(ctx_.notices);
  return out;
}

}  // namespace quic::detail
