/*
 * Keeps what is known about each address of a remote: where it was heard of, when, and whether a
 * path to it has worked. add_addrs() and path_opened() add knowledge, answer the callers waiting
 * for an address and then prune; mark_inactive() records the end of a path, which later decides
 * what pruning removes.
 */
#include "pellok/path_state.hpp"

#include <algorithm>

#include "socket_addr_convert.hpp"

namespace pellok {

std::size_t AddrSourceHash::operator()(const AddrSource& s) const noexcept {
  return std::hash<std::string>{}(s.provenance) * 3 + static_cast<std::size_t>(s.kind);
}

PathState& PathStateMap::entry(const TransportAddr& addr) {
  return paths_.try_emplace(addr).first->second;
}

void PathStateMap::record_source(PathState& state, const AddrSource& source, runtime::Instant now) {
  // A source heard from again keeps one entry with the newer time.
  state.sources.insert_or_assign(source, now);
}

void PathStateMap::add_addrs(const std::vector<TransportAddr>& addrs, const AddrSource& source,
                             runtime::Instant now) {
  const bool was_empty = paths_.empty();
  for (const auto& a : addrs) {
    // ::ffff:a.b.c.d is the IPv4 address itself.
    const auto* ip = a.ip();
    record_source(entry(ip ? TransportAddr(canonical(*ip)) : a), source, now);
  }
  // Waiters are told only when the first address arrives; additions to a map that already has some
  // do not wake them.
  if (was_empty && !paths_.empty()) notify_pending(ResolveResult{});
  prune_inactive();
}

void PathStateMap::path_opened(const TransportAddr& addr, runtime::Instant now) {
  auto& state = entry(addr);
  state.status = AddrStatus{AddrStatus::Kind::Open, {}};
  record_source(state, AddrSource{AddrSource::Kind::PathOpened, {}}, now);
  notify_pending(ResolveResult{});
  prune_inactive();
}

void PathStateMap::mark_inactive(const TransportAddr& addr, runtime::Instant now) {
  auto it = paths_.find(addr);
  if (it == paths_.end()) return;
  auto& status = it->second.status;
  switch (status.kind) {
    case AddrStatus::Kind::Open:
    case AddrStatus::Kind::Inactive:
      // An address that is inactive already gets the newer time, which makes it one of the later
      // ones to be pruned.
      status = AddrStatus{AddrStatus::Kind::Inactive, now};
      break;
    case AddrStatus::Kind::New:
    case AddrStatus::Kind::Unusable:
      // This address never had an open path, so it counts as unusable and not merely inactive.
      status = AddrStatus{AddrStatus::Kind::Unusable, {}};
      break;
  }
}

void PathStateMap::queue_waiter(runtime::OneshotSender<ResolveResult> waiter) {
  // Queueing does not check for known addresses, so the caller should do that first, or the waiter
  // sits until the next notify_pending().
  pending_.push_back(std::move(waiter));
}

void PathStateMap::notify_pending(const ResolveResult& result) {
  if (pending_.empty()) return;
  auto message = [&]() -> ResolveResult {
    // Known addresses count as success even if the lookup failed. A lookup that succeeded without
    // leaving any address becomes a no-results error; other failures pass through.
    if (!paths_.empty()) return {};
    if (result) return AddressLookupError::no_results({});
    return result;
  };
  // The list is moved out first, so a waiter queued during the sending lands in a fresh list and
  // does not disturb the loop.
  auto waiters = std::move(pending_);
  pending_.clear();
  for (auto& w : waiters) w.send(message());  // a waiter that went away is skipped
}

void PathStateMap::prune_inactive() {
  if (paths_.size() < kPruneThreshold) return;
  std::vector<TransportAddr> unusable;
  std::vector<std::pair<TransportAddr, runtime::Instant>> inactive;
  std::size_t candidates = 0;
  for (const auto& [addr, state] : paths_) {
    // Relayed addresses are never pruned and do not count towards the threshold.
    if (addr.kind() == TransportAddr::Kind::Relay) continue;
    ++candidates;
    if (state.status.kind == AddrStatus::Kind::Unusable) unusable.push_back(addr);
    if (state.status.kind == AddrStatus::Kind::Inactive) inactive.emplace_back(addr, state.status.since);
  }
  if (candidates < kPruneThreshold) return;
  // If every address is unusable, the last kPruneThreshold of them are spared so the map does not
  // end up empty.
  if (unusable.size() == paths_.size()) unusable.erase(unusable.end() - kPruneThreshold, unusable.end());
  std::stable_sort(inactive.begin(), inactive.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  const std::size_t take = std::min(kMaxInactivePruned, inactive.size());
  for (auto& a : unusable) paths_.erase(a);
  // The newest come first after the sort, so this removes the oldest from the tail: with 12
  // inactive and a take of 10, the two newest stay.
  for (std::size_t i = inactive.size() - take; i < inactive.size(); ++i) paths_.erase(inactive[i].first);
}

void set_path_status(const std::optional<NetworkPath>& selected, quic::Connection& connection, quic::PathId id,
                     const NetworkPath& path) {
  const auto wanted =
      selected && *selected == path ? quic::PathStatus::Available : quic::PathStatus::Backup;
  // Without multipath the status is not sent.
  if (!connection.multipath_enabled()) return;
  connection.set_path_status(id, wanted);
}

}  // namespace pellok
