/*
 * Builds a sorted plan of probe sets without duplicates, one set of HTTPS probes for each relay.
 * create() makes the sets and insert() finds the place of each by the order that the compare
 * functions define: protocol first, then probe by probe the delay and the relay's settings.
 */
#include "pellok/probe_plan.hpp"

#include <algorithm>
#include <compare>

namespace pellok {

namespace {

// Compares port and token as well as URL, so two configurations of one URL are not taken for
// duplicates.
std::weak_ordering compare_relays(const RelayConfig& a, const RelayConfig& b) {
  if (auto c = a.url <=> b.url; c != 0) return c;
  // None before some, then by port.
  if (a.quic.has_value() != b.quic.has_value()) return a.quic.has_value() ? std::weak_ordering::greater : std::weak_ordering::less;
  if (a.quic && a.quic->port != b.quic->port) return a.quic->port <=> b.quic->port;
  if (a.auth_token.has_value() != b.auth_token.has_value())
    return a.auth_token.has_value() ? std::weak_ordering::greater : std::weak_ordering::less;
  // Both sides have a token here or neither has, so testing one is enough to read both.
  if (a.auth_token) {
    const int c = a.auth_token->compare(*b.auth_token);
    return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
  }
  return std::weak_ordering::equivalent;
}

std::weak_ordering compare_probes(const Probe& a, const Probe& b) {
  if (auto c = a.delay <=> b.delay; c != 0) return c;
  return compare_relays(*a.relay, *b.relay);
}

std::weak_ordering compare_sets(const ProbeSet& a, const ProbeSet& b) {
  if (auto c = a.proto <=> b.proto; c != 0) return c;
  // When one list is the beginning of the other, the shorter comes first.
  return std::lexicographical_compare_three_way(a.probes.begin(), a.probes.end(), b.probes.begin(), b.probes.end(),
                                                compare_probes);
}

}  // namespace

bool plan_order(const ProbeSet& a, const ProbeSet& b) {
  return compare_sets(a, b) < 0;
}

void ProbePlan::insert(ProbeSet set) {
  const auto at = std::lower_bound(sets_.begin(), sets_.end(), set, plan_order);
  // lower_bound gives the first set not ordered before the new one, so an equal set can only be
  // there.
  if (at != sets_.end() && compare_sets(*at, set) == 0) return;
  sets_.insert(at, std::move(set));
}

ProbePlan ProbePlan::create(const RelayMap& relays, const ProbeKinds& kinds) {
  ProbePlan plan;
  for (const auto& relay : relays.relays()) {
    ProbeSet set{ProbeProto::Https, {}};
    for (const auto delay : kHttpsProbeDelays) set.probes.push_back(Probe{delay, relay});
    // Without HTTPS among the kinds, the plan stays empty.
    if (kinds.https) plan.insert(std::move(set));
  }
  return plan;
}

}  // namespace pellok
