// The path table of a connection: numbering, validation, status, idle timers, statistics,
// observed addresses and NAT-traversal rounds.

#include <gnutls/crypto.h>

#include <algorithm>

#include "path_table.hpp"

namespace quic {

std::string_view to_string(PathStatus status) {
  return status == PathStatus::Available ? "available" : "backup";
}

std::string_view message(PathError error) {
  switch (error) {
    case PathError::InvalidRemoteAddress:
      return "the remote address cannot carry a path";
    case PathError::MultipathNotNegotiated:
      return "the peer did not agree to several paths";
    case PathError::ServerSideMayNotOpen:
      return "only the side that dialled may open paths";
    case PathError::MaxPathsReached:
      return "the connection has as many paths as it may";
    case PathError::IdsExhausted:
      return "no path identifiers are left";
    case PathError::ValidationFailed:
      return "the path did not answer its challenge";
    case PathError::ConnectionClosed:
      return "the connection is closed";
    case PathError::UnknownPath:
      return "no such path";
    case PathError::LastPath:
      return "the last usable path cannot be closed";
  }
  // The switch has no default, so a compiler can warn when a new enumerator is left out. This
  // return covers a value outside the enumeration, and the other name functions here are built the
  // same way.
  return "unknown path error";
}

std::string_view to_string(PathAbandonReason::Kind kind) {
  switch (kind) {
    case PathAbandonReason::Kind::ApplicationClosed:
      return "closed";
    case PathAbandonReason::Kind::PeerClosed:
      return "closed by the peer";
    case PathAbandonReason::Kind::IdleTimeout:
      return "idle timeout";
    case PathAbandonReason::Kind::ValidationFailed:
      return "validation failed";
    case PathAbandonReason::Kind::Unusable:
      return "unusable after a network change";
    case PathAbandonReason::Kind::ConnectionClosed:
      return "connection closed";
  }
  return "unknown";
}

std::string_view to_string(PathEvent::Kind kind) {
  switch (kind) {
    case PathEvent::Kind::Established:
      return "established";
    case PathEvent::Kind::Abandoned:
      return "abandoned";
    case PathEvent::Kind::Discarded:
      return "discarded";
    case PathEvent::Kind::RemoteStatus:
      return "remote status";
    case PathEvent::Kind::ObservedAddress:
      return "observed address";
  }
  return "unknown";
}

std::string_view message(NatTraversalError error) {
  switch (error) {
    case NatTraversalError::NotNegotiated:
      return "the peer did not agree to NAT traversal";
    case NatTraversalError::WrongSide:
      return "not allowed on this side of the connection";
    case NatTraversalError::NotEnoughAddresses:
      return "no local address was advertised yet";
    case NatTraversalError::ConnectionClosed:
      return "the connection is closed";
    case NatTraversalError::TooManyAddresses:
      return "too many local addresses";
  }
  return "unknown NAT traversal error";
}

}  // namespace quic

namespace quic::detail {

namespace {

// Per path. Beyond this, send_challenge_to() forgets the oldest challenge, whose late answer is
// then ignored.
constexpr std::size_t kMaxOutstandingChallenges = 8;
// Bounds what the peer's address advertisements can make this side store. The next constant does
// the same for the targets of a punching round.
constexpr std::size_t kMaxRemoteCandidates = 64;
constexpr std::size_t kMaxProbeTargets = 64;
// Bounds the memory spent on ids of abandoned paths, which the server checks before it lets a
// challenge create a path.
constexpr std::size_t kMaxClosedIds = 4096;
// Added in pto() for the time a peer may hold back its answer.
constexpr std::chrono::nanoseconds kMaxAckDelay = std::chrono::milliseconds(25);
// Floor for the variance part of pto(): with rtt_var at 0 the margin would vanish, so it stays at
// 1 ms.
constexpr std::chrono::nanoseconds kGranularity = std::chrono::milliseconds(1);

// Negative durations become 0. A plain cast would turn -1 into 2^64 - 1 and push a deadline out of
// reach.
std::uint64_t ns(std::chrono::nanoseconds d) {
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

// Port 0 and unspecified or multicast addresses are refused. The address is unmapped first, so
// that an IPv4 address in IPv6 form is judged by the IPv4 rules.
bool usable_remote(const Address& a) {
  if (a.port() == 0) return false;
  auto ip = unmap(a).address();
  return !ip.is_unspecified() && !ip.is_multicast();
}

}  // namespace

PathTable::PathTable(Side side, PathConfig config, std::chrono::nanoseconds initial_rtt, Random random)
    : side_(side), config_(config), initial_rtt_(initial_rtt), random_(std::move(random)) {
  if (!random_) {
    random_ = [](std::span<std::uint8_t> out) { gnutls_rnd(GNUTLS_RND_RANDOM, out.data(), out.size()); };
  }
  // Just the sending half of each channel is kept; receivers are made later by the subscribe
  // functions.
  events_ = runtime::broadcast<PathEvent>(kEventBacklog).first;
  observed_ = runtime::broadcast<ObservedAddress>(16).first;
  punch_requests_ = runtime::broadcast<std::uint64_t>(16).first;
}

// Settles what the connection may use from both sides' capabilities; a second call does nothing.
// Without peer capabilities the feature settings keep their initial values. The path limit is the
// smaller offer: 4 here and 2 at the peer gives 2, and a 0 on either side leaves multipath off.
void PathTable::start(const ext::Capabilities& local, const std::optional<ext::Capabilities>& peer,
                      const Address& remote, std::uint64_t now) {
  if (started_) return;
  started_ = true;
  if (peer) {
    multipath_ = local.max_paths > 0 && peer->max_paths > 0;
    if (multipath_) max_paths_ = std::min(local.max_paths, peer->max_paths);
    nat_ = local.max_nat_addresses > 0 && peer->max_nat_addresses > 0;
    max_nat_addresses_ = local.max_nat_addresses;
    // The two directions of address reports are independent: each needs one side that sends and
    // another that wants them.
    send_reports_ = local.sends_observed_addresses && peer->wants_observed_addresses;
    receive_reports_ = local.wants_observed_addresses && peer->sends_observed_addresses;
  }
  first_remote_ = to_ipv6(remote);
  // Path 0 needs no challenge, since the handshake vouches for it. With established_sent already
  // set, no Established event is sent for it.
  Path& p = add_path(0, first_remote_, PathStatus::Available, now);
  p.validated = true;
  p.established_sent = true;
  if (send_reports_) report_observed(p);
}

// Stores the remote in IPv6 form, which the address comparisons rely on. The initial RTT is a
// guess that the first sample replaces. The returned reference stays valid while the entry is in
// the map, even when other paths are added or erased.
PathTable::Path& PathTable::add_path(PathId id, const Address& remote, PathStatus status, std::uint64_t now) {
  Path p;
  p.id = id;
  p.remote = to_ipv6(remote);
  p.status = status;
  // Left at 0, an idle timer set on the path later would count from time 0 and could expire at
  // once.
  p.last_activity = now;
  p.stats.rtt = initial_rtt_;
  p.stats.rtt_var = initial_rtt_ / 2;
  p.slot = std::make_shared<OpenSlot>();
  return paths_.insert_or_assign(id, std::move(p)).first->second;
}

PathTable::Path* PathTable::find(PathId id) {
  auto it = paths_.find(id);
  return it == paths_.end() ? nullptr : &it->second;
}

const PathTable::Path* PathTable::find(PathId id) const {
  auto it = paths_.find(id);
  return it == paths_.end() ? nullptr : &it->second;
}

// Compares in IPv6 form, so an IPv4 address and its mapped form find the same path. A move still
// being checked is not searched: until the peer answers there, the new address belongs to no path.
PathTable::Path* PathTable::find_by_address(const Address& a) {
  Address v6 = to_ipv6(a);
  for (auto& [id, p] : paths_) {
    if (p.remote == v6) return &p;
  }
  return nullptr;
}

// Paths still waiting for validation count too, so unanswered ones use up max_paths_ until they
// are abandoned.
std::size_t PathTable::live_count() const {
  return paths_.size();
}

// Returns nullopt on success, with the path's number in `id`; on an error `id` is left alone. Only
// the client gets past the side check. The path is usable once its challenge is answered, which
// the caller can follow through open_slot().
std::optional<PathError> PathTable::open(const Address& remote, PathStatus status, std::uint64_t now,
                                         PathId& id) {
  if (closed_) return PathError::ConnectionClosed;
  if (!usable_remote(remote)) return PathError::InvalidRemoteAddress;
  if (!multipath_) return PathError::MultipathNotNegotiated;
  if (side_ == Side::Server) return PathError::ServerSideMayNotOpen;
  // Naming an existing path consumes no number, sends no challenge and leaves its status as it
  // was, whatever `status` says.
  if (Path* p = find_by_address(remote)) {
    id = p->id;
    return std::nullopt;
  }
  if (live_count() >= max_paths_) return PathError::MaxPathsReached;
  // The counter is wider than the ids and is tested before the cast, so 0xffffffff is the last
  // number given out and none is reused by wrapping.
  if (next_id_ > 0xffffffffu) return PathError::IdsExhausted;
  id = static_cast<PathId>(next_id_++);
  Path& p = add_path(id, remote, status, now);
  // The caller chose this status, so send_address() will not let the peer's status override it.
  p.explicit_status = true;
  send_challenge(p, now);
  return std::nullopt;
}

// The slot is shared: a caller can keep it after the path has left the table, and abandon()
// completes it then too.
std::shared_ptr<OpenSlot> PathTable::open_slot(PathId id) const {
  const Path* p = find(id);
  return p ? p->slot : nullptr;
}

// On an unvalidated path each call uses up one of max_challenges and restarts the retry interval,
// also when it comes from ping() or a network change. A validated path has no retry timer, so
// there the challenge just measures the round trip.
void PathTable::send_challenge(Path& p, std::uint64_t now) {
  if (!p.validated) {
    ++p.challenges_sent;
    p.next_challenge = now + ns(config_.challenge_interval);
  }
  send_challenge_to(p, p.remote, now);
}

// Sends fresh random data and remembers when and where it went. The destination is kept per
// challenge because one path may have challenges out to both its current remote and the address
// its peer seems to have moved to.
void PathTable::send_challenge_to(Path& p, const Address& to, std::uint64_t now) {
  ext::ChallengeData data{};
  challenge_data(data);
  if (p.challenges.size() >= kMaxOutstandingChallenges) {
    auto oldest = std::min_element(p.challenges.begin(), p.challenges.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    p.challenges.erase(oldest);
  }
  p.challenges[data] = Path::Sent{now, to};
  ++p.stats.challenges_sent;
  // Not reliable: a lost challenge is not resent, since a late copy would spoil the round-trip
  // sample. Retries send new data instead.
  outbox_.push_back({to, ext::PathChallenge{p.id, data}, false});
}

// Smoothed estimate with weights 1/8 for the RTT and 1/4 for its variation. A first sample of 100
// ms gives rtt 100 and rtt_var 50; a second of 140 ms gives rtt_var (150 + 40) / 4 = 47.5 and rtt
// (700 + 140) / 8 = 105.
void PathTable::rtt_sample(Path& p, std::chrono::nanoseconds sample) {
  auto& s = p.stats;
  if (sample.count() < 0) sample = {};
  if (s.rtt_samples == 0) {
    s.rtt = sample;
    s.rtt_var = sample / 2;
    s.min_rtt = sample;
  } else {
    s.min_rtt = std::min(s.min_rtt, sample);
    // The difference is taken against the old rtt, so rtt_var must be updated before rtt.
    auto diff = s.rtt > sample ? s.rtt - sample : sample - s.rtt;
    s.rtt_var = (3 * s.rtt_var + diff) / 4;
    s.rtt = (7 * s.rtt + sample) / 8;
  }
  ++s.rtt_samples;
}

// How long an answer may reasonably take. With rtt 100 ms and rtt_var 50 ms this is 100 + 200 + 25
// = 325 ms.
std::chrono::nanoseconds PathTable::pto(const Path& p) const {
  return p.stats.rtt + std::max(4 * p.stats.rtt_var, kGranularity) + kMaxAckDelay;
}

// Needs idle_timeout to be set; callers check that first. The timeout is raised to three probe
// timeouts so that a slow path is not dropped while an answer is still on its way: with a pto of
// 325 ms, a 200 ms timeout acts as 975 ms.
std::uint64_t PathTable::idle_deadline(const Path& p) const {
  auto t = std::max(*p.idle_timeout, 3 * pto(p));
  return p.last_activity + ns(t);
}

std::optional<PathError> PathTable::close(PathId id, std::uint64_t code, std::uint64_t now) {
  if (closed_) return PathError::ConnectionClosed;
  Path* p = find(id);
  if (!p) return PathError::UnknownPath;
  // The last validated path is refused because traffic would have no proven address left. An
  // unvalidated path carries no such weight and may be closed at any time before the connection
  // closes.
  if (p->validated) {
    std::size_t validated = 0;
    for (auto& [i, q] : paths_) validated += q.validated ? 1 : 0;
    if (validated <= 1) return PathError::LastPath;
  }
  abandon(id, {PathAbandonReason::Kind::ApplicationClosed, code}, true, now);
  return std::nullopt;
}

// The one way a path leaves the table, whatever the reason; an unknown id is ignored. It erases
// from paths_, so callers that loop over the paths walk a copied list of ids, and a Path pointer
// to this entry is dead afterwards.
void PathTable::abandon(PathId id, PathAbandonReason reason, bool tell_peer, std::uint64_t now) {
  auto it = paths_.find(id);
  if (it == paths_.end()) return;
  // Moved out before the erase, because the statistics and the slot are still needed below.
  Path p = std::move(it->second);
  paths_.erase(it);
  if (closed_ids_.size() < kMaxClosedIds) closed_ids_.insert(id);
  // `tell_peer` is false when the peer abandoned the path itself or the connection is ending.
  if (tell_peer && multipath_ && !closed_) {
    outbox_.push_back({std::nullopt, ext::PathAbandon{id, reason.code}, true});
  }
  retained_[id] = Retained{p.stats, now + ns(config_.retained_stats)};
  // Releases whoever waits for the path to open. Only a failed validation is reported as such;
  // other reasons appear as ConnectionClosed.
  p.slot->complete(reason.kind == PathAbandonReason::Kind::ValidationFailed ? PathError::ValidationFailed
                                                                            : PathError::ConnectionClosed);
  // Abandoned goes out before Discarded, which carries the final statistics.
  PathEvent abandoned;
  abandoned.kind = PathEvent::Kind::Abandoned;
  abandoned.id = id;
  abandoned.reason = reason;
  events_.send(abandoned);
  PathEvent discarded;
  discarded.kind = PathEvent::Kind::Discarded;
  discarded.id = id;
  discarded.stats = p.stats;
  events_.send(discarded);
}

bool PathTable::set_status(PathId id, PathStatus status) {
  if (!multipath_ || closed_) return false;
  Path* p = find(id);
  if (!p) return false;
  // Set before the comparison: choosing the status the path already has sends nothing and returns
  // false, yet from then on the peer's status no longer decides for this path.
  p->explicit_status = true;
  if (p->status == status) return false;
  p->status = status;
  // The peer drops an update whose number is not higher than the last it took, so each change
  // needs a new number for a late or resent older one to lose.
  if (p->status_seq < kMaxSequence) ++p->status_seq;
  outbox_.push_back({std::nullopt, ext::PathStatusUpdate{id, p->status_seq, status}, true});
  return true;
}

std::optional<std::uint64_t> PathTable::status_sequence(PathId id) const {
  const Path* p = find(id);
  if (!p) return std::nullopt;
  return p->status_seq;
}

std::optional<PathError> PathTable::set_idle_timeout(PathId id, std::chrono::nanoseconds timeout) {
  Path* p = find(id);
  if (!p) return PathError::UnknownPath;
  if (timeout.count() <= 0) {
    p->idle_timeout.reset();
  } else {
    p->idle_timeout = timeout;
  }
  return std::nullopt;
}

std::optional<PathError> PathTable::restart_idle_timer(PathId id, std::uint64_t now) {
  Path* p = find(id);
  if (!p) return PathError::UnknownPath;
  p->last_activity = now;
  return std::nullopt;
}

std::optional<PathError> PathTable::ping(PathId id, std::uint64_t now) {
  if (closed_) return PathError::ConnectionClosed;
  Path* p = find(id);
  if (!p) return PathError::UnknownPath;
  send_challenge(*p, now);
  return std::nullopt;
}

// A live path answers first, then the copy kept by abandon(). The time is checked here as well,
// because on_timeout() may not have removed an expired copy yet.
std::optional<PathStats> PathTable::stats(PathId id, std::uint64_t now) const {
  if (const Path* p = find(id)) return p->stats;
  auto it = retained_.find(id);
  if (it != retained_.end() && now < it->second.until) return it->second.stats;
  return std::nullopt;
}

std::optional<PathInfo> PathTable::info(PathId id) const {
  const Path* p = find(id);
  if (!p) return std::nullopt;
  return PathInfo{p->id, p->remote, p->status, p->validated};
}

std::vector<PathInfo> PathTable::paths() const {
  std::vector<PathInfo> out;
  out.reserve(paths_.size());
  for (const auto& [id, p] : paths_) out.push_back(PathInfo{p.id, p.remote, p.status, p.validated});
  return out;
}

// Paths are walked in id order, so among equals the lowest id wins. If path 0 follows a peer that
// set it to backup and path 2 is available, traffic goes to path 2; without path 2 it stays on
// path 0.
Address PathTable::send_address() const {
  const Path* backup = nullptr;
  for (const auto& [id, p] : paths_) {
    if (!p.validated) continue;
    PathStatus effective = p.explicit_status || !p.remote_status ? p.status : *p.remote_status;
    if (effective == PathStatus::Available) return p.remote;
    if (!backup) backup = &p;
  }
  if (backup) return backup->remote;
  return first_remote_;
}

// Call on_messages() for a packet before this: the flag it leaves tells a probe of a new path from
// a peer that moved. The flag is used up here, so it counts for one packet.
void PathTable::on_packet_received(const Address& from, std::size_t bytes, std::uint64_t now) {
  bool probe = packet_had_challenge_;
  packet_had_challenge_ = false;
  Path* p = find_by_address(from);
  if (!p) {
    // Only the server follows a peer that moved; the peer's probes of new paths announce
    // themselves with a challenge and are not a move.
    if (probe || closed_ || side_ != Side::Server || !(multipath_ || nat_) || !usable_remote(from)) return;
    // The path traffic leaves on is taken to be the one that moved. One move is checked at a time,
    // and further new addresses are ignored meanwhile. The path's remote stays unchanged until the
    // peer answers the challenge, so traffic keeps going to the old address.
    Address current = send_address();
    Path* moved = find_by_address(current);
    if (!moved || !moved->validated || moved->pending_remote) return;
    moved->pending_remote = to_ipv6(from);
    moved->pending_challenges = 1;
    moved->next_pending_challenge = now + ns(config_.challenge_interval);
    send_challenge_to(*moved, *moved->pending_remote, now);
    return;
  }
  ++p->stats.received_packets;
  p->stats.received_bytes += bytes;
  // Packets on an unvalidated path are counted but do not refresh its activity time; validation
  // does that.
  if (p->validated) p->last_activity = now;
}

// Packets to an address without a path, such as challenges to a move being checked, are not
// counted.
void PathTable::on_packet_sent(const Address& to, std::size_t bytes, std::size_t packets) {
  Path* p = find_by_address(to);
  if (!p) return;
  p->stats.sent_packets += packets;
  p->stats.sent_bytes += bytes;
}

// Tells the peer which address its packets come from, in plain IPv4 form where it applies. One
// counter numbers the reports of all paths, and the receiver compares against the last report of
// any path.
void PathTable::report_observed(const Path& p) {
  if (!send_reports_ || closed_) return;
  if (observed_seq_ < kMaxSequence) ++observed_seq_;
  outbox_.push_back({p.remote, ext::ObservedAddressReport{p.id, observed_seq_, unmap(p.remote)}, true});
}

// Before start() the negotiated features and the first path are not set, so messages are dropped.
void PathTable::on_messages(std::span<const ext::Message> messages, const Address& from, std::uint64_t now) {
  if (closed_ || !started_) return;
  for (const auto& m : messages) handle(m, from, now);
}

// Handles one message by its type. `from` is brought to IPv6 form first, as the stored remotes and
// challenge destinations are.
void PathTable::handle(const ext::Message& msg, const Address& from_any, std::uint64_t now) {
  const Address from = to_ipv6(from_any);
  if (auto* m = std::get_if<ext::PathChallenge>(&msg)) {
    packet_had_challenge_ = true;
    // Echo on the path it came from, whatever it is; only a validated path carries more.
    outbox_.push_back({from, ext::PathResponse{m->path, m->data}, false});
    // The server creates its side of a path when the client challenges it. An abandoned id kept in
    // closed_ids_ is refused, so a late challenge does not revive it. The server sends a challenge
    // of its own, since the client's challenge does not prove that the client receives at that
    // address.
    if (side_ == Side::Server && multipath_ && !find(m->path) && !closed_ids_.contains(m->path) &&
        live_count() < max_paths_ && !find_by_address(from) && usable_remote(from)) {
      Path& p = add_path(m->path, from, PathStatus::Backup, now);
      send_challenge(p, now);
    }
    return;
  }
  if (auto* m = std::get_if<ext::PathResponse>(&msg)) {
    Path* p = find(m->path);
    if (!p) return;
    auto it = p->challenges.find(m->data);
    // Not a challenge of ours (forged or stale), or not answered from where it was sent.
    if (it == p->challenges.end() || it->second.to != from) return;
    // The subtraction is unsigned, so a clock reading before the send time would wrap to a huge
    // sample; it counts as 0 instead.
    auto sample = std::chrono::nanoseconds(now >= it->second.at ? now - it->second.at : 0);
    // Each challenge is good for one answer: a duplicate response finds nothing and adds no second
    // sample.
    p->challenges.erase(it);
    if (p->pending_remote && *p->pending_remote == from) {
      // The peer answered at its new address: the path follows it.
      p->remote = from;
      p->pending_remote.reset();
      p->pending_challenges = 0;
      report_observed(*p);
    }
    // Catches an answer from an address the path does not use, such as one to a challenge sent to
    // the old address before the path moved. It is used up but neither measured nor taken as
    // activity. A move confirmed just above passes, because remote was already changed.
    if (p->remote != from) return;
    rtt_sample(*p, sample);
    p->last_activity = now;
    if (!p->validated) {
      p->validated = true;
      // Zero stops the retry timer, which next_deadline() and on_timeout() read as no challenge
      // due.
      p->next_challenge = 0;
      p->challenges_sent = 0;
      p->slot->complete(std::nullopt);
      if (!p->established_sent) {
        p->established_sent = true;
        PathEvent e;
        e.kind = PathEvent::Kind::Established;
        e.id = p->id;
        events_.send(e);
      }
      report_observed(*p);
    }
    return;
  }
  if (auto* m = std::get_if<ext::PathStatusUpdate>(&msg)) {
    Path* p = find(m->path);
    if (!p || !multipath_) return;
    // Updates can arrive late or twice; an equal or lower number is ignored so that an old status
    // cannot replace a newer one.
    if (p->remote_status_seq && m->sequence <= *p->remote_status_seq) return;
    p->remote_status_seq = m->sequence;
    p->remote_status = m->status;
    PathEvent e;
    e.kind = PathEvent::Kind::RemoteStatus;
    e.id = m->path;
    e.status = m->status;
    events_.send(e);
    return;
  }
  if (auto* m = std::get_if<ext::PathAbandon>(&msg)) {
    if (!multipath_) return;
    // Unlike close(), this accepts the loss of the last validated path; send_address() then falls
    // back to the first remote.
    abandon(m->path, {PathAbandonReason::Kind::PeerClosed, m->code}, false, now);
    return;
  }
  if (auto* m = std::get_if<ext::ObservedAddressReport>(&msg)) {
    if (!receive_reports_) return;
    if (last_observed_ && m->sequence <= last_observed_->sequence) return;
    ObservedAddress o{m->path, m->sequence, unmap(m->address)};
    last_observed_ = o;
    observed_.send(o);
    PathEvent e;
    e.kind = PathEvent::Kind::ObservedAddress;
    e.id = m->path;
    e.address = o.address;
    events_.send(e);
    return;
  }
  if (auto* m = std::get_if<ext::AddAddress>(&msg)) {
    if (!nat_ || side_ != Side::Client || !usable_remote(m->address)) return;
    // A known sequence number may still replace its address when the table is full; just new
    // numbers are refused.
    if (!remote_candidates_.contains(m->sequence) && remote_candidates_.size() >= kMaxRemoteCandidates)
      return;
    remote_candidates_[m->sequence] = unmap(m->address);
    punch_requests_.send(m->sequence);
    return;
  }
  if (auto* m = std::get_if<ext::RemoveAddress>(&msg)) {
    if (!nat_ || side_ != Side::Client) return;
    remote_candidates_.erase(m->sequence);
    return;
  }
  if (auto* m = std::get_if<ext::ReachOut>(&msg)) {
    if (!nat_ || side_ != Side::Server || !usable_remote(m->address)) return;
    // A higher round replaces the targets of the one before, and messages of an older round are
    // ignored. Within a round each message adds one target, so several addresses build up a list.
    if (m->round > round_) {
      round_ = m->round;
      probes_.clear();
    } else if (m->round < round_) {
      return;
    }
    Address to = to_ipv6(m->address);
    for (auto& pr : probes_) {
      if (pr.to == to) return;
    }
    if (probes_.size() >= kMaxProbeTargets) return;
    // Due at `now`, so the next on_timeout() sends the first probe.
    probes_.push_back(Probe{to, round_, config_.punch_probes, now});
    return;
  }
  if (std::get_if<ext::PunchProbe>(&msg)) {
    if (!nat_ || side_ != Side::Client) return;
    if (Path* p = find_by_address(from)) {
      // The peer's translator is open towards us now: ask again at once.
      if (!p->validated) send_challenge(*p, now);
      return;
    }
    // A probe from an unknown address opens a path only if the peer advertised that address. The
    // result of open() is dropped: if no path can be opened, the probe has no effect.
    bool candidate = false;
    for (const auto& [seq, a] : remote_candidates_) candidate = candidate || to_ipv6(a) == from;
    if (!candidate) return;
    PathId id = 0;
    (void)open(from, PathStatus::Backup, now, id);
  }
}

// The paths are abandoned while the event channel still exists, so subscribers get their last
// events. Replacing the senders afterwards ends the streams. Later calls return at the first
// check.
void PathTable::on_connection_closed(std::uint64_t now) {
  if (closed_) return;
  std::vector<PathId> ids;
  for (const auto& [id, p] : paths_) ids.push_back(id);
  for (PathId id : ids) abandon(id, {PathAbandonReason::Kind::ConnectionClosed, 0}, false, now);
  closed_ = true;
  outbox_.clear();
  probes_.clear();
  // Readers see what was sent, then the end.
  events_ = {};
  observed_ = {};
  punch_requests_ = {};
}

namespace {
// A receiver whose stream ends at once. After the close the stored senders are empty, so a late
// subscriber is given this instead.
template <class T>
runtime::BroadcastReceiver<T> ended() {
  return runtime::broadcast<T>(1).second;  // its sender is gone at once
}
}  // namespace

runtime::BroadcastReceiver<PathEvent> PathTable::subscribe_events() const {
  return closed_ ? ended<PathEvent>() : events_.subscribe();
}

runtime::BroadcastReceiver<ObservedAddress> PathTable::subscribe_observed() const {
  return closed_ ? ended<ObservedAddress>() : observed_.subscribe();
}

runtime::BroadcastReceiver<std::uint64_t> PathTable::subscribe_punch_requests() const {
  return closed_ ? ended<std::uint64_t>() : punch_requests_.subscribe();
}

// Drops paths the hint calls unusable and challenges the others at once. The last validated path
// is kept and challenged even if unusable. The count is taken anew for each path: with two
// validated paths, both unusable, the first is abandoned and the second stays.
void PathTable::network_changed(const NetworkHint& hint, std::uint64_t now) {
  if (closed_) return;
  std::vector<PathId> ids;
  for (const auto& [id, p] : paths_) ids.push_back(id);
  for (PathId id : ids) {
    Path* p = find(id);
    if (!p) continue;
    if (!hint.is_path_usable(unmap(p->remote), std::nullopt)) {
      std::size_t validated = 0;
      for (auto& [i, q] : paths_) validated += q.validated ? 1 : 0;
      if (!p->validated || validated > 1) {
        abandon(id, {PathAbandonReason::Kind::Unusable, 0}, true, now);
        continue;
      }
    }
    send_challenge(*p, now);
  }
}

// The earliest time on_timeout() has work, or nullopt when nothing is pending. Each timer that
// on_timeout() acts on must be considered here too, or it would run late.
std::optional<std::uint64_t> PathTable::next_deadline() const {
  std::optional<std::uint64_t> best;
  auto consider = [&](std::uint64_t t) {
    if (!best || t < *best) best = t;
  };
  for (const auto& [id, p] : paths_) {
    if (!p.validated && p.next_challenge) consider(p.next_challenge);
    if (p.pending_remote) consider(p.next_pending_challenge);
    if (p.validated && p.idle_timeout) consider(idle_deadline(p));
  }
  for (const auto& [id, r] : retained_) consider(r.until);
  for (const auto& pr : probes_) consider(pr.next);
  return best;
}

// Runs whatever is due. It walks copied ids because abandon() erases from paths_.
void PathTable::on_timeout(std::uint64_t now) {
  std::vector<PathId> ids;
  for (const auto& [id, p] : paths_) ids.push_back(id);
  for (PathId id : ids) {
    Path* p = find(id);
    if (!p) continue;
    if (p->pending_remote && now >= p->next_pending_challenge) {
      // The first challenge was counted when the move was noticed. With max_challenges 3,
      // challenges leave after 0, 1 and 2 intervals, and the check is given up after the third.
      // Validation of a new path below counts the same way, but ends in abandoning it.
      if (p->pending_challenges >= config_.max_challenges) {
        p->pending_remote.reset();  // it never answered there: stay where it was
      } else {
        ++p->pending_challenges;
        p->next_pending_challenge = now + ns(config_.challenge_interval);
        send_challenge_to(*p, *p->pending_remote, now);
      }
    }
    if (!p->validated && p->next_challenge && now >= p->next_challenge) {
      if (p->challenges_sent >= config_.max_challenges) {
        abandon(id, {PathAbandonReason::Kind::ValidationFailed, 0}, true, now);
      } else {
        send_challenge(*p, now);
      }
    } else if (p->validated && p->idle_timeout && now >= idle_deadline(*p)) {
      std::size_t validated = 0;
      for (auto& [i, q] : paths_) validated += q.validated ? 1 : 0;
      if (validated > 1) {
        abandon(id, {PathAbandonReason::Kind::IdleTimeout, 0}, true, now);
      } else {
        // Restarting the timer also moves the deadline forward; otherwise next_deadline() would
        // keep returning a time already past.
        p->last_activity = now;  // the connection's own idle timeout decides about the last path
      }
    }
  }
  std::erase_if(retained_, [now](const auto& e) { return e.second.until <= now; });
  // One probe per due target in each pass, half a challenge interval apart. With 3 probes and an
  // interval of 200 ms they leave at 0, 100 and 200 ms, and then the target is removed.
  for (auto& pr : probes_) {
    if (pr.left == 0 || pr.next > now) continue;
    ext::ChallengeData data{};
    challenge_data(data);
    outbox_.push_back({pr.to, ext::PunchProbe{pr.round, data}, false});
    --pr.left;
    pr.next = now + ns(config_.challenge_interval) / 2;
  }
  std::erase_if(probes_, [](const Probe& pr) { return pr.left == 0; });
}

// Hands over all queued messages and leaves the outbox empty, so each is taken once.
std::vector<Outgoing> PathTable::take_outbox() {
  std::vector<Outgoing> out;
  out.swap(outbox_);
  return out;
}

// Takes back messages whose packets were lost. Challenges, responses and punch probes are dropped,
// as they are tied to a moment; reliable ones are queued again behind newer messages, and the
// sequence numbers in status updates and address reports let the peer ignore outdated ones.
void PathTable::resend(std::vector<Outgoing> lost) {
  if (closed_) return;
  for (auto& o : lost) {
    if (o.reliable) outbox_.push_back(std::move(o));
  }
}

// Adding a known address succeeds without a new number or message. The server advertises the
// address at once; the client keeps it until initiate_round() sends it.
std::optional<NatTraversalError> PathTable::add_local_candidate(const Address& a) {
  if (closed_) return NatTraversalError::ConnectionClosed;
  if (!nat_) return NatTraversalError::NotNegotiated;
  Address plain = unmap(a);
  if (local_candidates_.contains(plain)) return std::nullopt;
  if (local_candidates_.size() >= max_nat_addresses_) return NatTraversalError::TooManyAddresses;
  std::uint64_t seq = next_address_seq_;
  if (next_address_seq_ < kMaxSequence) ++next_address_seq_;
  local_candidates_[plain] = seq;
  if (side_ == Side::Server) outbox_.push_back({std::nullopt, ext::AddAddress{seq, plain}, true});
  return std::nullopt;
}

void PathTable::remove_local_candidate(const Address& a) {
  auto it = local_candidates_.find(unmap(a));
  if (it == local_candidates_.end()) return;
  // The number is read before the erase; the removal message names the address by it alone.
  std::uint64_t seq = it->second;
  local_candidates_.erase(it);
  if (side_ == Side::Server && !closed_) outbox_.push_back({std::nullopt, ext::RemoveAddress{seq}, true});
}

std::vector<Address> PathTable::local_candidates() const {
  std::vector<Address> out;
  for (const auto& [a, seq] : local_candidates_) out.push_back(a);
  return out;
}

std::optional<NatTraversalError> PathTable::remote_candidates(std::vector<Address>& out) const {
  if (!nat_) return NatTraversalError::NotNegotiated;
  if (side_ != Side::Client) return NatTraversalError::WrongSide;
  out.clear();
  for (const auto& [seq, a] : remote_candidates_) out.push_back(a);
  return std::nullopt;
}

// Both sides must send for their translators to open. The client names its own addresses, which
// the server then probes, and challenges the server's advertised addresses at the same time. `out`
// lists the advertised addresses, whether or not a path could be opened to each.
std::optional<NatTraversalError> PathTable::initiate_round(std::uint64_t now, std::vector<Address>& out) {
  if (closed_) return NatTraversalError::ConnectionClosed;
  if (!nat_) return NatTraversalError::NotNegotiated;
  if (side_ != Side::Client) return NatTraversalError::WrongSide;
  if (local_candidates_.empty()) return NatTraversalError::NotEnoughAddresses;
  // The messages of one call share the new round number, by which the server discards the targets
  // of the round before.
  if (round_ < kMaxSequence) ++round_;
  for (const auto& [a, seq] : local_candidates_)
    outbox_.push_back({std::nullopt, ext::ReachOut{round_, a}, true});
  out.clear();
  for (const auto& [seq, a] : remote_candidates_) {
    out.push_back(a);
    // A path that already goes there is not opened twice: a validated one is left alone, and one
    // still waiting is challenged again.
    if (Path* p = find_by_address(a)) {
      if (!p->validated) send_challenge(*p, now);
      continue;
    }
    PathId id = 0;
    (void)open(a, PathStatus::Backup, now, id);
  }
  return std::nullopt;
}

}  // namespace quic::detail
