/*
 * Manages the paths of the connections to one remote: the addresses known for it, the paths
 * registered on each connection, and the one address selected for all of them. New connections,
 * path events and failed checks lead to select_path, which asks the selector, opens the chosen
 * address on live connections and marks the rest as backups. Dialled connections also get relay
 * paths to fall back on, and one of them does the holepunching. Address lookups feed the known
 * addresses. next_deadline tells when serve_due has retries, holepunching or a check to handle.
 */
#include "remote_paths.hpp"

#include <algorithm>

#include "socket_addr_convert.hpp"

namespace pellok {

namespace {

using namespace remote_state;
using runtime::Instant;

// The address in the form peers publish: a relay path is its URL alone.
PublishedAddr published_form(const TransportAddr& a) {
  if (const auto* ip = a.ip()) return *ip;
  if (const auto* r = a.relay()) return r->url;
  // The address is neither IP nor relay here, so the custom form is the one left to dereference.
  return *a.custom();
}

// Whether an abandoned path went because its remote stopped answering there or its local
// address went away, not because either side closed it.
bool died(const quic::PathEvent& event) {
  return event.reason && (event.reason->kind == quic::PathAbandonReason::Kind::IdleTimeout ||
                          event.reason->kind == quic::PathAbandonReason::Kind::Unusable);
}

// Makes the connection's advertised candidates `wanted`.
void sync_local_addrs(RemoteConnection& conn, const std::set<SocketAddr>& wanted) {
  if (!conn.nat_traversal_enabled()) return;
  std::set<SocketAddr> held;
  // Both sides are compared in canonical form, so an address that is merely written differently is
  // neither added twice nor removed by mistake.
  for (const auto& a : conn.nat_candidates()) held.insert(canonical(to_socket_addr(a)));
  for (const auto& a : wanted) {
    if (held.contains(canonical(a))) continue;
    (void)conn.add_nat_candidate(to_quic_address(a));  // over the limit: skipped
  }
  std::set<SocketAddr> wanted_canonical;
  for (const auto& a : wanted) wanted_canonical.insert(canonical(a));
  for (const auto& a : held) {
    if (!wanted_canonical.contains(a)) conn.remove_nat_candidate(to_quic_address(a));
  }
}

}  // namespace

// The mapped addresses are copied into mapped_ and then moved into opening_. Members are
// initialised in the order of their declaration, so mapped_ has to stay declared before opening_.
RemotePaths::RemotePaths(EndpointId id, std::shared_ptr<const PathSelector> selector, MappedAddrs mapped,
                         std::shared_ptr<AddressLookupServices> lookup,
                         runtime::WatchReceiver<std::set<DirectAddr>> local)
    : id_(id),
      selector_(std::move(selector)),
      mapped_(mapped),
      services_(std::move(lookup)),
      local_(std::move(local)),
      opening_(std::move(mapped)) {}

// --- messages -------------------------------------------------------------------------------

std::shared_ptr<PathWatcher> RemotePaths::add_connection(std::shared_ptr<RemoteConnection> connection,
                                                         Instant now) {
  const auto conn_id = connection->id();
  // An id that is already registered is replaced: its old watcher is closed first, and the entry
  // is erased because emplace would otherwise leave it in place.
  if (auto old = connections_.find(conn_id); old != connections_.end()) {
    old->second.watcher.close();
    connections_.erase(old);
  }
  sync_local_addrs(*connection, local_addr_set());
  auto [it, inserted] = connections_.emplace(conn_id, ConnectionEntry{connection, PathWatcherWriter(), {}});
  auto& entry = it->second;
  // The first path may already be up, so it is registered here rather than left to an Established
  // event. This comes before select_path, which takes its candidates only from registered paths.
  if (connection->path(0)) (void)register_path(entry, 0, now);
  open_relay_backups(entry, now);
  do_holepunching(now);
  select_path(now);
  return std::make_shared<PathWatcher>(connections_.at(conn_id).watcher.watcher());
}

void RemotePaths::resolve(const std::set<PublishedAddr>& addrs, std::shared_ptr<ResolveReply> reply,
                          Instant now) {
  std::vector<TransportAddr> transport_addrs;
  for (const auto& a : addrs) transport_addrs.push_back(transport_addr(a));
  known_.add_addrs(transport_addrs, AddrSource{AddrSource::Kind::App, {}}, now);
  for (auto& [conn_id, entry] : connections_) {
    if (entry.alive()) open_relay_backups(entry, now);
  }
  if (reply) {
    // With a path already known the caller gets its answer at once. Otherwise the reply waits in
    // known_ until it is notified, for instance by a lookup that ends with an error.
    if (!known_.paths().empty()) {
      (void)reply->send(ResolveResult{});
    } else {
      known_.queue_waiter(std::move(*reply));
    }
  }
  // Without a selection the remote has to be looked up. With one, a check finds out whether the
  // selected path still answers, and a lookup follows only if the remote proves silent.
  if (!selected_) {
    start_lookup();
  } else {
    (void)check_selected_path(true, now);
  }
}

RemoteInfoReply RemotePaths::info() const {
  RemoteInfoReply reply{id_, {}};
  for (const auto& [addr, state] : known_.paths()) {
    reply.addrs.push_back(RemotePathInfo{addr, state.status.kind == AddrStatus::Kind::Open});
  }
  return reply;
}

void RemotePaths::network_change(bool is_major, Instant now) {
  for (auto& [conn_id, entry] : connections_) {
    if (!entry.alive()) continue;
    // Pings each registered path that the connection still has, on a minor change too; only a
    // major one also starts holepunching.
    for (const auto& [path_id, addr] : entry.paths) {
      if (entry.connection->path(path_id)) entry.connection->ping_path(path_id);
    }
  }
  if (is_major) do_holepunching(now);
}

void RemotePaths::start_lookup() {
  // One lookup runs at a time. lookup_result clears lookup_ when it ends, and until then further
  // calls change nothing.
  if (lookup_) return;
  auto services = services_ ? services_->services() : std::vector<std::shared_ptr<AddressLookup>>{};
  lookup_.emplace(AddressLookupMerge::start(services, id_));
}

TransportAddr RemotePaths::transport_addr(const PublishedAddr& a) const {
  if (const auto* url = a.relay()) return TransportAddr(*url, id_);
  if (const auto* ip = a.ip()) return TransportAddr(*ip);
  return TransportAddr(*a.custom());
}

std::set<SocketAddr> RemotePaths::local_addr_set() const {
  std::set<SocketAddr> out;
  for (const auto& d : local_.get()) out.insert(d.addr);
  return out;
}

// --- a check of the selected path ---------------------------------------------------------

bool RemotePaths::check_selected_path(bool dialled, Instant now) {
  // selected_ must be set, as it is dereferenced here. A false result is taken by the callers to
  // mean that there is nothing to check.
  return check_.start(*selected_, dialled, connections_, now);
}

// Acts on the outcome of a check. The first three cases keep the selection and at most settle the
// surplus paths held back by select_path; a quiet path or a silent remote drops the selection and
// chooses anew.
void RemotePaths::selection_check_ended(SelectionCheck::End end, Instant now) {
  switch (end) {
    case SelectionCheck::End::Moved:
      return;
    case SelectionCheck::End::Answered:  // the surplus paths the selection kept can go
    case SelectionCheck::End::Closed:    // they go, as they would have
      if (surplus_held_) select_path(now, true);
      return;
    case SelectionCheck::End::Unheard:  // they stay until a check hears
      // Tries a further check and keeps the surplus paths meanwhile. If none can start,
      // select_path is told to treat the selection as answered, so that the paths do not stay held
      // for good.
      if (surplus_held_ && !check_selected_path(false, now)) select_path(now, true);
      return;
    case SelectionCheck::End::PathQuiet:
    case SelectionCheck::End::RemoteSilent:
      break;
  }
  // Cleared before the loop, because set_path_status compares with selected_: with none set, each
  // live path becomes a backup until select_path picks again.
  selected_.reset();
  for (auto& [conn_id, entry] : connections_) {
    if (!entry.alive()) continue;
    for (const auto& [path_id, addr] : entry.paths) {
      if (entry.connection->path(path_id)) set_path_status(*entry.connection, path_id, addr);
    }
  }
  if (end == SelectionCheck::End::RemoteSilent) start_lookup();
  do_holepunching(now);
  select_path(now);
}

// --- paths ----------------------------------------------------------------------------------

std::optional<TransportAddr> RemotePaths::register_path(ConnectionEntry& entry, quic::PathId path_id,
                                                        Instant now) {
  // Records an open path under its id, tells the watcher, and sets its status from the current
  // selection. Returns nothing, and records nothing, when the path is already gone or its remote
  // address has no transport address.
  auto& conn = *entry.connection;
  const auto info = conn.path(path_id);
  if (!info) return std::nullopt;
  auto addr = mapped_.to_transport_addr(info->remote);
  if (!addr) return std::nullopt;
  entry.paths.insert_or_assign(path_id, *addr);
  if (conn.path(path_id)) {
    entry.watcher.register_path(WatchedPath{path_id, published_form(*addr), *addr, entry.connection});
  }
  // Relay paths get an idle timeout of their own, as they are kept as backups beside the direct
  // ones.
  if (addr->kind() == TransportAddr::Kind::Relay) conn.set_path_idle_timeout(path_id, kRelayPathIdleTimeout);
  set_path_status(conn, path_id, *addr);
  known_.path_opened(*addr, now);
  return addr;
}

// A dialled connection keeps a path to each relay of the remote beside its direct paths, as a
// backup, so that it goes on there when they die; a connection whose first path is the relay's
// already has it. A dial by endpoint id counts as direct: its first path goes wherever the
// selection points, and that may be a direct address.
void RemotePaths::open_relay_backups(ConnectionEntry& entry, Instant now) {
  // Only the dialling side opens these paths, so the accepting side returns at once.
  if (entry.connection->side() != quic::Side::Client) return;
  for (const auto& [addr, state] : known_.paths()) {
    if (addr.kind() == TransportAddr::Kind::Relay) open_path(entry, addr, now);
  }
}

// A dialled connection whose direct path died goes on through the remote's relays: their backup
// paths are opened again where one went meanwhile, and when no relay of the remote is known the
// remote is looked up again, as a host names its home relay in its record only once it is
// connected there, which may be after the dial found it.
void RemotePaths::fall_back_to_relays(ConnectionEntry& entry, Instant now) {
  if (entry.connection->side() != quic::Side::Client) return;
  const auto& known = known_.paths();
  const bool relay_known = std::any_of(known.begin(), known.end(), [](const auto& kv) {
    return kv.first.kind() == TransportAddr::Kind::Relay;
  });
  if (relay_known) {
    open_relay_backups(entry, now);
  } else {
    start_lookup();
  }
}

void RemotePaths::set_path_status(RemoteConnection& conn, quic::PathId path_id,
                                  const TransportAddr& addr) const {
  // Equality is on the whole transport address, so paths on different connections to the selected
  // address are all Available.
  const bool chosen = selected_ && *selected_ == addr;
  conn.set_path_status(path_id, chosen ? quic::PathStatus::Available : quic::PathStatus::Backup);
}

void RemotePaths::open_path(ConnectionEntry& entry, const TransportAddr& target, Instant now) {
  const auto status =
      selected_ && *selected_ == target ? quic::PathStatus::Available : quic::PathStatus::Backup;
  opening_.open(*entry.connection, entry.paths, target, status, now);
}

void RemotePaths::open_paths(const std::deque<TransportAddr>& targets, Instant now) {
  for (const auto& addr : targets) {
    for (auto& [conn_id, entry] : connections_) {
      if (entry.alive()) open_path(entry, addr, now);
    }
  }
}

// Chooses the address for all connections and brings their paths in line with it.
// selection_answered says that a check has ended, which lets surplus direct paths close even
// though the selection has not changed.
void RemotePaths::select_path(Instant now, bool selection_answered) {
  std::vector<PathCandidate> candidates;
  for (const auto& [conn_id, entry] : connections_) {
    // Closed connections, those a check found silent, and paths found quiet are not offered, or
    // the selector could go straight back to an address that just failed.
    if (!entry.alive() || check_.is_silent(conn_id, entry)) continue;
    for (const auto& [path_id, addr] : entry.paths) {
      if (!entry.connection->path(path_id) || check_.is_quiet(conn_id, entry, addr)) continue;
      const auto stats = entry.connection->path_stats(path_id);
      candidates.push_back(PathCandidate{addr, stats ? std::optional(stats->rtt) : std::nullopt});
    }
  }
  const auto before = selected_;
  if (selector_) {
    // When the selector returns nothing, the selection made earlier stays in force.
    if (auto best = selector_->select(candidates, selected_)) selected_ = std::move(best);
  }
  if (!selected_) return;
  const auto selected = *selected_;
  // A selection that was kept, not just made, closes surplus paths only once it answered.
  const bool hold_surplus = before == selected_ && !selection_answered;
  bool held = false;
  for (auto& [conn_id, entry] : connections_) {
    if (!entry.alive() || check_.is_silent(conn_id, entry)) continue;
    auto& conn = *entry.connection;
    open_path(entry, selected, now);
    // Surplus means a direct path beside others. With direct paths A and B and a relay path, and A
    // selected, the count is 2: B may close and the relay path stays as a backup. A lone direct
    // path is kept even while a relay is selected.
    std::size_t direct = 0;
    for (const auto& [path_id, addr] : entry.paths) {
      if (addr.ip()) ++direct;
    }
    const bool client = conn.side() == quic::Side::Client;
    for (const auto& [path_id, addr] : entry.paths) {
      if (!conn.path(path_id)) continue;
      if (client && addr.ip() && addr != selected && direct > 1) {
        if (!hold_surplus) {
          (void)conn.close_path(path_id, kSurplusPathCode);
          continue;
        }
        held = true;
      }
      set_path_status(conn, path_id, addr);
    }
    // The dialled connection's first path (to the endpoint-id address) is never registered: as a
    // backup it does not pull traffic away from the selected path.
    for (const auto& p : conn.paths()) {
      if (!entry.paths.contains(p.id)) conn.set_path_status(p.id, quic::PathStatus::Backup);
    }
    entry.watcher.select(selected);
  }
  // Remembered for selection_check_ended, which closes the held paths later. The second pass below
  // passes true, so it holds nothing and the recursion stops after one level.
  surplus_held_ = held;
  // With nothing to check the surplus paths close as they would have.
  if (held && !check_selected_path(false, now)) select_path(now, true);
}

void RemotePaths::do_holepunching(Instant now) {
  for (auto& [conn_id, entry] : connections_) {  // in id order: the first is the lowest
    // The first live dialled connection that is not silent punches for all. With 3 accepted and 5
    // and 8 dialled, only 5 does it.
    if (!entry.alive() || entry.connection->side() != quic::Side::Client || check_.is_silent(conn_id, entry))
      continue;
    punching_.punch(*entry.connection, local_addr_set(), now);
    return;
  }
}

// --- events ---------------------------------------------------------------------------------

void RemotePaths::path_event(std::uint64_t id, const runtime::BroadcastRecv<quic::PathEvent>& r,
                             Instant now) {
  if (!r.has_value()) return;  // a lag notice: the next check brings the state back in line
  const auto it = connections_.find(id);
  // An event can arrive after its connection was erased or closed, and is then dropped.
  if (it == connections_.end() || !it->second.alive()) return;
  auto& entry = it->second;
  const auto& event = *r.value;
  switch (event.kind) {
    case quic::PathEvent::Kind::Established:
      if (!entry.connection->path(event.id)) return;
      (void)register_path(entry, event.id, now);
      select_path(now);
      break;
    case quic::PathEvent::Kind::Abandoned: {
      const auto p = entry.paths.find(event.id);
      if (p == entry.paths.end()) return;
      // Copied, because erasing the entry below invalidates p and the address is still needed
      // afterwards.
      const TransportAddr addr = p->second;
      entry.paths.erase(p);
      (void)entry.watcher.abandon(event.id, addr, entry.connection->path_stats(event.id));
      // Another path of this connection may lead to the same address, and the address is then not
      // marked inactive.
      const bool still_used = std::any_of(entry.paths.begin(), entry.paths.end(),
                                          [&](const auto& kv) { return kv.second == addr; });
      if (!still_used) known_.mark_inactive(addr, now);
      // Comes before select_path. A direct path that one side closed on purpose does not bring in
      // the relays; one that timed out or became unusable does.
      if (addr.ip() && died(event)) fall_back_to_relays(entry, now);
      select_path(now);
      break;
    }
    default:
      break;
  }
}

void RemotePaths::connection_closed(std::uint64_t id, const ConnectionCloseInfo& info) {
  if (auto it = connections_.find(id); it != connections_.end()) {
    it->second.watcher.connection_closed(info);
    connections_.erase(it);
  }
  check_.forget(id);
  // The selection goes with the last connection, so the next one starts without an address that
  // may be stale.
  if (connections_.empty()) selected_.reset();
}

void RemotePaths::local_addrs_changed(Instant now) {
  const auto set = local_addr_set();
  for (auto& [conn_id, entry] : connections_) {
    if (entry.alive()) sync_local_addrs(*entry.connection, set);
  }
  do_holepunching(now);
}

void RemotePaths::lookup_result(std::optional<AddressLookupMerge::Next> r, Instant now) {
  // No value means that the lookup is over. Waiters are told that there were no results, and
  // clearing lookup_ lets start_lookup begin again.
  if (!r) {
    known_.notify_pending(ResolveResult(AddressLookupError::no_results({})));
    lookup_.reset();
    return;
  }
  if (auto* e = std::get_if<AddressLookupError>(&*r)) {
    known_.notify_pending(ResolveResult(std::move(*e)));
    lookup_.reset();
    return;
  }
  const auto& item = std::get<AddressLookupItem>(*r);
  // An item for another endpoint is ignored, and the lookup goes on.
  if (item.endpoint_info.endpoint_id != id_) return;
  std::vector<TransportAddr> addrs;
  for (const auto& a : item.endpoint_info.data.addrs) {
    auto t = transport_addr(a);
    // Repeated addresses are dropped while the order in which they were published is kept.
    if (std::find(addrs.begin(), addrs.end(), t) == addrs.end()) addrs.push_back(std::move(t));
  }
  known_.add_addrs(addrs, AddrSource{AddrSource::Kind::AddressLookup, item.provenance}, now);
  for (auto& [conn_id, entry] : connections_) {
    if (entry.alive()) open_relay_backups(entry, now);
  }
}

// Looks for a connection without a good direct path and starts holepunching if there is one. A
// connection passes when its fastest direct path has a round trip of at most kGoodDirectRtt, so
// one slow path beside a fast one does no harm.
void RemotePaths::direct_path_check(Instant now) {
  if (connections_.empty()) return;
  bool all_direct = true;
  for (const auto& [conn_id, entry] : connections_) {
    if (!entry.alive()) {
      all_direct = false;
      continue;
    }
    std::optional<std::chrono::nanoseconds> best;
    for (const auto& [path_id, addr] : entry.paths) {
      if (!addr.ip()) continue;
      const auto stats = entry.connection->path_stats(path_id);
      // A path without statistics cannot show that it is good, so it does not count.
      if (!stats) continue;
      if (!best || stats->rtt < *best) best = stats->rtt;
    }
    if (!best || *best > kGoodDirectRtt) all_direct = false;
  }
  if (!all_direct) do_holepunching(now);
}

// --- what is due ----------------------------------------------------------------------------

std::optional<Instant> RemotePaths::next_deadline() const {
  std::optional<Instant> out;
  for (const auto at : {opening_.next_deadline(), punching_.next_deadline(), check_.next_deadline()}) {
    // Keeps the earliest of the deadlines that are set; the result is empty when none is.
    if (at && (!out || *at < *out)) out = at;
  }
  return out;
}

std::vector<SelectionCheck::AwaitedAnswer> RemotePaths::awaited_answers() const {
  return check_.awaited_answers(connections_);
}

// Handles at most one kind of due work per call, in the order retries, holepunching, check. True
// means that something was done, and more may still be due; false means that nothing was.
bool RemotePaths::serve_due(Instant now) {
  if (auto retried = opening_.take_due(now); !retried.empty()) {
    open_paths(retried, now);
    return true;
  }
  if (punching_.take_due(now)) {
    do_holepunching(now);
    return true;
  }
  if (const auto end = check_.take_end(selected_, connections_, now)) {
    selection_check_ended(*end, now);
    return true;
  }
  return false;
}

}  // namespace pellok
