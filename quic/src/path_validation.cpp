#include "path_validation.hpp"

#include <algorithm>

namespace quic::detail {

namespace {
constexpr std::size_t kMaxOutstandingChallenges = 8;
constexpr std::size_t kMaxClosedIds = 4096;
constexpr std::chrono::nanoseconds kMaxAckDelay = std::chrono::milliseconds(25);
constexpr std::chrono::nanoseconds kGranularity = std::chrono::milliseconds(1);
// What may go to a peer's new address before it answered there, as a multiple of what came
// from there: no more than a forged source address could make this side send anyway.
constexpr std::uint64_t kMoveAmplification = 3;
// How long the path traffic goes on may go unanswered before it is challenged, and its
// challenge before it is left (at least; see unanswered_due).
constexpr std::chrono::nanoseconds kUnansweredWait = std::chrono::milliseconds(500);
}  // namespace

void PathValidation::start(const Address& remote, std::uint64_t now) {
  first_remote_ = to_ipv6(remote);
  Path& p = add_path(0, first_remote_, PathStatus::Available, now);
  p.validated = true;
  p.established_sent = true;
  probe_size(p);
}

PathValidation::Path& PathValidation::add_path(PathId id, const Address& remote, PathStatus status,
                                               std::uint64_t now) {
  Path p;
  p.id = id;
  p.remote = to_ipv6(remote);
  p.status = status;
  p.last_activity = now;
  p.stats.rtt = ctx_.initial_rtt;
  p.stats.rtt_var = ctx_.initial_rtt / 2;
  p.slot = std::make_shared<OpenSlot>();
  p.size.reset(ctx_.packet_sizes.floor);
  if (ctx_.config.idle_timeout) p.idle_timeout = std::chrono::nanoseconds(*ctx_.config.idle_timeout);
  return paths_.insert_or_assign(id, std::move(p)).first->second;
}

PathValidation::Path* PathValidation::find(PathId id) {
  auto it = paths_.find(id);
  return it == paths_.end() ? nullptr : &it->second;
}

const PathValidation::Path* PathValidation::find(PathId id) const {
  auto it = paths_.find(id);
  return it == paths_.end() ? nullptr : &it->second;
}

PathValidation::Path* PathValidation::find_by_address(const Address& a) {
  const Address v6 = to_ipv6(a);
  for (auto& [id, p] : paths_) {
    if (p.remote == v6) return &p;
  }
  return nullptr;
}

std::size_t PathValidation::validated_count() const {
  std::size_t n = 0;
  for (const auto& [id, p] : paths_) n += p.validated ? 1 : 0;
  return n;
}

diagnostics::Result<PathId, PathError> PathValidation::open(const Address& remote, PathStatus status,
                                                            std::uint64_t now) {
  if (ctx_.closed) return PathError::ConnectionClosed;
  if (!usable_remote(remote)) return PathError::InvalidRemoteAddress;
  if (!ctx_.multipath) return PathError::MultipathNotNegotiated;
  if (ctx_.side == Side::Server) return PathError::ServerSideMayNotOpen;
  if (const Path* p = find_by_address(remote)) return p->id;
  if (paths_.size() >= ctx_.max_paths) return PathError::MaxPathsReached;
  if (next_id_ > 0xffffffffu) return PathError::IdsExhausted;
  const auto id = static_cast<PathId>(next_id_++);
  Path& p = add_path(id, remote, status, now);
  p.explicit_status = true;
  send_challenge(p, now);
  return id;
}

std::shared_ptr<OpenSlot> PathValidation::open_slot(PathId id) const {
  const Path* p = find(id);
  return p ? p->slot : nullptr;
}

bool PathValidation::rechallenge(const Address& a, std::uint64_t now) {
  Path* p = find_by_address(a);
  if (!p) return false;
  if (!p->validated) send_challenge(*p, now);
  return true;
}

void PathValidation::send_challenge(Path& p, std::uint64_t now) {
  if (!p.validated) {
    if (p.challenges_sent++ == 0) p.validation_deadline = now + ns(validation_window(p));
    p.next_challenge = now + ns(ctx_.config.challenge_interval);
    // After the last challenge the path waits for an answer until its deadline.
    if (p.challenges_sent >= ctx_.config.max_challenges)
      p.next_challenge = std::max(p.next_challenge, p.validation_deadline);
  }
  send_challenge_to(p, p.remote, now);
}

std::chrono::nanoseconds PathValidation::validation_window(const Path& p) const {
  // The answer may come late: the peer's packets may all wait behind its congestion window,
  // which the path that died filled, until its next probe timeout. So a new path gets three
  // probe timeouts, the larger of its own (from the initial round trip) and the current path's.
  auto longest = pto(p);
  if (const Path* current = chosen(); current && current != &p) longest = std::max(longest, pto(*current));
  const auto by_challenges =
      ctx_.config.challenge_interval * std::max<std::uint32_t>(1, ctx_.config.max_challenges);
  return std::max<std::chrono::nanoseconds>(by_challenges, 3 * longest);
}

void PathValidation::remember_challenge(std::map<ext::ChallengeData, Sent>& challenges,
                                        const ext::ChallengeData& data, Sent sent) {
  if (challenges.size() >= kMaxOutstandingChallenges) {
    auto oldest = std::min_element(challenges.begin(), challenges.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    challenges.erase(oldest);
  }
  challenges[data] = sent;
}

void PathValidation::send_challenge_to(Path& p, const Address& to, std::uint64_t now) {
  const auto data = ctx_.challenge_data();
  remember_challenge(p.challenges, data, Sent{now, to});
  ++p.stats.challenges_sent;
  ctx_.send({to, ext::PathChallenge{p.id, data}, false});
}

std::optional<PathInfo> PathValidation::start_move(Path* p, const Address& to, std::size_t bytes,
                                                   std::uint64_t now) {
  if (reached_recently(to, now)) {
    if (!p) {
      follow_fallback_move(to);
      return std::nullopt;
    }
    follow_move(*p, to);
    return info_of(*p);
  }
  (p ? p->move : fallback_move_) = Move{to, bytes, 0, 0, 0};
  challenge_move(p, now);
  return std::nullopt;
}

void PathValidation::challenge_move(Path* p, std::uint64_t now) {
  Move& m = p ? *p->move : *fallback_move_;
  ++m.challenges;
  m.next_challenge = now + ns(ctx_.config.challenge_interval);
  if (p) {
    send_challenge_to(*p, m.to, now);
    return;
  }
  // No path to name: the peer echoes any challenge, and its data alone identifies the answer.
  const auto data = ctx_.challenge_data();
  remember_challenge(fallback_challenges_, data, Sent{now, m.to});
  ctx_.send({m.to, ext::PathChallenge{0, data}, false});
}

bool PathValidation::may_send_to_move(const std::optional<Move>& m) {
  return m && m->sent < kMoveAmplification * m->received;
}

void PathValidation::rtt_sample(Path& p, std::chrono::nanoseconds sample) {
  auto& s = p.stats;
  if (sample.count() < 0) sample = {};
  if (s.rtt_samples == 0) {
    s.rtt = sample;
    s.rtt_var = sample / 2;
    s.min_rtt = sample;
  } else {
    s.min_rtt = std::min(s.min_rtt, sample);
    auto diff = s.rtt > sample ? s.rtt - sample : sample - s.rtt;
    s.rtt_var = (3 * s.rtt_var + diff) / 4;
    s.rtt = (7 * s.rtt + sample) / 8;
  }
  ++s.rtt_samples;
}

std::chrono::nanoseconds PathValidation::pto(const Path& p) const {
  return p.stats.rtt + std::max(4 * p.stats.rtt_var, kGranularity) + kMaxAckDelay;
}

std::uint64_t PathValidation::idle_deadline(const Path& p) const {
  auto t = std::max(*p.idle_timeout, 3 * pto(p));
  return p.last_activity + ns(t);
}

std::optional<std::uint64_t> PathValidation::keep_alive_due(const Path& p) const {
  // A lone path keeps the connection's own idle rules; pings only keep one of several.
  if (!p.validated || !p.idle_timeout || ctx_.closed || validated_count() <= 1) return std::nullopt;
  return std::max(p.last_activity, p.last_ping) + ns(*p.idle_timeout / 3);
}

std::optional<std::uint64_t> PathValidation::unanswered_due(const Path& p) const {
  // One send alone may be an acknowledgement, which nothing answers; a second one is not. A path
  // that never heard from its address (one whose answers come from elsewhere, as through an
  // address that stands for the peer) cannot be judged by that silence.
  if (!p.validated || p.unanswered < 2 || p.stats.received_packets == 0 || ctx_.closed || validated_count() <= 1)
    return std::nullopt;
  const auto wait = std::max<std::chrono::nanoseconds>(3 * pto(p), kUnansweredWait);
  return p.unanswered_check.value_or(p.unanswered_since) + ns(wait);
}

diagnostics::Result<void, PathError> PathValidation::close(PathId id, std::uint64_t code, std::uint64_t now) {
  if (ctx_.closed) return PathError::ConnectionClosed;
  const Path* p = find(id);
  if (!p) return PathError::UnknownPath;
  if (p->validated && validated_count() <= 1) return PathError::LastPath;
  abandon(id, {PathAbandonReason::Kind::ApplicationClosed, code}, true, now);
  return {};
}

void PathValidation::abandon(PathId id, PathAbandonReason reason, bool tell_peer, std::uint64_t now) {
  auto it = paths_.find(id);
  if (it == paths_.end()) return;
  Path p = std::move(it->second);
  paths_.erase(it);
  if (closed_ids_.size() < kMaxClosedIds) closed_ids_.insert(id);
  if (tell_peer && ctx_.multipath && !ctx_.closed) {
    ctx_.send({std::nullopt, ext::PathAbandon{id, reason.code}, true});
  }
  retained_[id] = Retained{p.stats, now + ns(ctx_.config.retained_stats)};
  p.slot->complete(reason.kind == PathAbandonReason::Kind::ValidationFailed ? PathError::ValidationFailed
                                                                            : PathError::ConnectionClosed);
  PathEvent abandoned;
  abandoned.kind = PathEvent::Kind::Abandoned;
  abandoned.id = id;
  abandoned.reason = reason;
  ctx_.notice(abandoned);
  PathEvent discarded;
  discarded.kind = PathEvent::Kind::Discarded;
  discarded.id = id;
  discarded.stats = p.stats;
  ctx_.notice(discarded);
}

bool PathValidation::set_status(PathId id, PathStatus status) {
  if (!ctx_.multipath || ctx_.closed) return false;
  Path* p = find(id);
  if (!p) return false;
  p->explicit_status = true;
  if (p->status == status) return false;
  p->status = status;
  if (p->status_seq < PathContext::kMaxSequence) ++p->status_seq;
  ctx_.send({std::nullopt, ext::PathStatusUpdate{id, p->status_seq, status}, true});
  return true;
}

std::optional<std::uint64_t> PathValidation::status_sequence(PathId id) const {
  const Path* p = find(id);
  if (!p) return std::nullopt;
  return p->status_seq;
}

diagnostics::Result<void, PathError> PathValidation::set_idle_timeout(PathId id,
                                                                      std::chrono::nanoseconds timeout) {
  Path* p = find(id);
  if (!p) return PathError::UnknownPath;
  if (timeout.count() <= 0) {
    p->idle_timeout.reset();
  } else {
    p->idle_timeout = timeout;
  }
  return {};
}

diagnostics::Result<void, PathError> PathValidation::restart_idle_timer(PathId id, std::uint64_t now) {
  Path* p = find(id);
  if (!p) return PathError::UnknownPath;
  p->last_activity = now;
  return {};
}

diagnostics::Result<void, PathError> PathValidation::ping(PathId id, std::uint64_t now) {
  if (ctx_.closed) return PathError::ConnectionClosed;
  Path* p = find(id);
  if (!p) return PathError::UnknownPath;
  send_challenge(*p, now);
  return {};
}

std::optional<PathStats> PathValidation::stats(PathId id, std::uint64_t now) const {
  if (const Path* p = find(id)) return p->stats;
  auto it = retained_.find(id);
  if (it != retained_.end() && now < it->second.until) return it->second.stats;
  return std::nullopt;
}

std::optional<PathInfo> PathValidation::info(PathId id) const {
  const Path* p = find(id);
  if (!p) return std::nullopt;
  return info_of(*p);
}

std::vector<PathInfo> PathValidation::paths() const {
  std::vector<PathInfo> out;
  out.reserve(paths_.size());
  for (const auto& [id, p] : paths_) out.push_back(info_of(p));
  return out;
}

const PathValidation::Path* PathValidation::chosen() const {
  const Path* backup = nullptr;
  for (const auto& [id, p] : paths_) {
    if (!p.validated) continue;
    PathStatus effective = p.explicit_status || !p.remote_status ? p.status : *p.remote_status;
    if (effective == PathStatus::Available) return &p;
    if (!backup) backup = &p;
  }
  return backup;
}

Address PathValidation::send_address() const {
  const Path* p = chosen();
  const auto& move = p ? p->move : fallback_move_;
  if (may_send_to_move(move)) return move->to;
  return p ? p->remote : first_remote_;
}

void PathValidation::follow_move(Path& p, const Address& to) {
  if (first_remote_ == p.remote) first_remote_ = to;
  const bool changed = p.remote != to;
  p.remote = to;
  p.move.reset();
  if (changed) {
    // Another route: what the old address carried says nothing about it.
    p.size.reset(ctx_.packet_sizes.floor);
    if (p.validated) probe_size(p);
  }
  // The owner keeps what each path goes to (its kind, and from that its status): it learns of
  // the new remote as it did of the first.
  if (changed && p.established_sent) {
    PathEvent e;
    e.kind = PathEvent::Kind::Established;
    e.id = p.id;
    ctx_.notice(e);
  }
}

void PathValidation::follow_fallback_move(const Address& to) {
  first_remote_ = to;
  fallback_move_.reset();
  fallback_challenges_.clear();
}

bool PathValidation::reached_recently(const Address& a, std::uint64_t now) const {
  // As long as a check of the address would take.
  const std::uint64_t window =
      ns(ctx_.config.challenge_interval) * std::max<std::uint32_t>(1, ctx_.config.max_challenges);
  return std::ranges::any_of(reached_, [&](const Reached& r) { return r.to == a && now - r.at <= window; });
}

std::optional<PathInfo> PathValidation::on_reached(const Address& to_any, std::uint64_t now) {
  if (ctx_.closed) return std::nullopt;
  const Address to = to_ipv6(to_any);
  std::erase_if(reached_, [&](const Reached& r) { return r.to == to; });
  if (reached_.size() >= kMaxReached) reached_.erase(reached_.begin());
  reached_.push_back({to, now});
  for (auto& [id, p] : paths_) {
    if (p.move && p.move->to == to) {
      follow_move(p, to);
      return info_of(p);
    }
  }
  if (fallback_move_ && fallback_move_->to == to) follow_fallback_move(to);
  return std::nullopt;
}

std::optional<PathInfo> PathValidation::on_packet_received(const Address& from_any, std::size_t bytes,
                                                           std::uint64_t now, bool newest) {
  const bool probe = packet_had_challenge_;
  packet_had_challenge_ = false;
  const Address from = to_ipv6(from_any);
  Path* p = find_by_address(from);
  if (!p) {
    // Only the server follows a peer that moved; the peer's probes of new paths announce
    // themselves with a challenge and are not a move.
    if (ctx_.closed || ctx_.side != Side::Server || !(ctx_.multipath || ctx_.nat) || !usable_remote(from))
      return std::nullopt;
    const Path* current = chosen();
    Path* moved = current ? find(current->id) : nullptr;
    // With no validated path, what moves is the address traffic falls back to: the peer may
    // have left it, and the paths that went where it is now may have failed or been closed.
    if (!moved && from == first_remote_) return std::nullopt;
    auto& move = moved ? moved->move : fallback_move_;
    if (move) {
      if (move->to == from) move->received += bytes;
      return std::nullopt;
    }
    if (probe || !newest) return std::nullopt;
    return start_move(moved, from, bytes, now);
  }
  ++p->stats.received_packets;
  p->stats.received_bytes += bytes;
  p->unanswered = 0;
  p->unanswered_check.reset();
  if (p->validated) p->last_activity = now;
  return std::nullopt;
}

void PathValidation::on_packet_sent(const Address& to, std::size_t bytes, std::uint64_t now, std::size_t packets) {
  Path* p = find_by_address(to);
  if (!p) {
    const Address v6 = to_ipv6(to);
    for (auto& [id, q] : paths_) {
      if (q.move && q.move->to == v6) q.move->sent += bytes;
    }
    if (fallback_move_ && fallback_move_->to == v6) fallback_move_->sent += bytes;
    return;
  }
  p->stats.sent_packets += packets;
  p->stats.sent_bytes += bytes;
  // Only the path traffic goes on: a backup path's pings have its idle timer to answer to.
  const Path* current = chosen();
  if (current && current->id == p->id && p->unanswered < 2 && ++p->unanswered == 2) p->unanswered_since = now;
}

void PathValidation::on_rtt_sample(std::chrono::nanoseconds sample) {
  if (ctx_.closed) return;
  const Path* current = chosen();
  if (!current) return;
  rtt_sample(*find(current->id), sample);
}

void PathValidation::probe_size(Path& p) {
  if (ctx_.closed || !p.validated) return;
  if (const auto size = p.size.next_probe(ctx_.packet_sizes))
    ctx_.send({p.remote, ext::Padding{}, false, *size});
}

std::size_t PathValidation::packet_bound(const Address& to_any) const {
  const Address to = to_ipv6(to_any);
  const Path* found = nullptr;
  for (const auto& [id, p] : paths_) {
    if (p.move && p.move->to == to) return ctx_.packet_sizes.floor;
    if (p.remote == to) found = &p;
  }
  if (!found || !found->validated || found->move) return ctx_.packet_sizes.floor;
  return found->size.bound();
}

void PathValidation::on_carried(const Address& to, std::size_t bytes, bool probe) {
  Path* p = find_by_address(to);
  if (!p || ctx_.closed) return;
  p->size.on_carried(bytes, probe);
}

void PathValidation::on_probe_lost(const Address& to) {
  Path* p = find_by_address(to);
  if (!p) return;
  p->size.on_probe_lost();
  probe_size(*p);
}

void PathValidation::on_challenge(const ext::PathChallenge& m, const Address& from, std::uint64_t now) {
  packet_had_challenge_ = true;
  // Echo on the path it came from, whatever it is; only a validated path carries more.
  ctx_.send({from, ext::PathResponse{m.path, m.data}, false});
  if (ctx_.side == Side::Server && ctx_.multipath && !find(m.path) && !closed_ids_.contains(m.path) &&
      paths_.size() < ctx_.max_paths && !find_by_address(from) && usable_remote(from)) {
    Path& p = add_path(m.path, from, PathStatus::Backup, now);
    send_challenge(p, now);
  }
}

std::optional<PathInfo> PathValidation::on_response(const ext::PathResponse& m, const Address& from,
                                                    std::uint64_t now) {
  if (const auto f = fallback_challenges_.find(m.data); f != fallback_challenges_.end() && f->second.to == from) {
    // The peer answered at the address it moved to while no path was validated.
    fallback_challenges_.erase(f);
    if (fallback_move_ && fallback_move_->to == from) follow_fallback_move(from);
    return std::nullopt;
  }
  Path* p = find(m.path);
  if (!p) return std::nullopt;
  auto it = p->challenges.find(m.data);
  // Not a challenge of ours (forged or stale), or not answered from where it was sent.
  if (it == p->challenges.end() || it->second.to != from) return std::nullopt;
  const auto sample = std::chrono::nanoseconds(now >= it->second.at ? now - it->second.at : 0);
  p->challenges.erase(it);
  std::optional<PathInfo> confirmed;
  if (p->move && p->move->to == from) {
    // The peer answered at its new address: the path follows it.
    follow_move(*p, from);
    confirmed = info_of(*p);
  }
  if (p->remote != from) return confirmed;
  rtt_sample(*p, sample);
  p->last_activity = now;
  p->unanswered = 0;
  p->unanswered_check.reset();
  if (!p->validated) {
    p->validated = true;
    p->next_challenge = 0;
    p->challenges_sent = 0;
    p->slot->complete({});
    probe_size(*p);
    if (!p->established_sent) {
      p->established_sent = true;
      PathEvent e;
      e.kind = PathEvent::Kind::Established;
      e.id = p->id;
      ctx_.notice(e);
    }
    confirmed = info_of(*p);
  }
  return confirmed;
}

void PathValidation::on_status(const ext::PathStatusUpdate& m) {
  Path* p = find(m.path);
  if (!p || !ctx_.multipath) return;
  if (p->remote_status_seq && m.sequence <= *p->remote_status_seq) return;
  p->remote_status_seq = m.sequence;
  p->remote_status = m.status;
  PathEvent e;
  e.kind = PathEvent::Kind::RemoteStatus;
  e.id = m.path;
  e.status = m.status;
  ctx_.notice(e);
}

void PathValidation::on_abandon(const ext::PathAbandon& m, std::uint64_t now) {
  if (!ctx_.multipath) return;
  // A server keeps one path per peer address under the id the peer first probed it with, and
  // the peer may abandon that id for an address of its own it left: the path that goes where the
  // peer is now. When it was the last validated one, traffic falls back to where it went, not to
  // where the connection started.
  const Path* p = find(m.path);
  if (ctx_.side == Side::Server && p && p->validated && validated_count() == 1) first_remote_ = p->remote;
  abandon(m.path, {PathAbandonReason::Kind::PeerClosed, m.code}, false, now);
}

void PathValidation::on_connection_closed(std::uint64_t now) {
  std::vector<PathId> ids;
  for (const auto& [id, p] : paths_) ids.push_back(id);
  for (PathId id : ids) abandon(id, {PathAbandonReason::Kind::ConnectionClosed, 0}, false, now);
  fallback_move_.reset();
  fallback_challenges_.clear();
}

void PathValidation::network_changed(const NetworkHint& hint, std::uint64_t now) {
  std::vector<PathId> ids;
  for (const auto& [id, p] : paths_) ids.push_back(id);
  for (PathId id : ids) {
    Path* p = find(id);
    if (!p) continue;
    if (!hint.is_path_usable(unmap(p->remote), std::nullopt) && (!p->validated || validated_count() > 1)) {
      abandon(id, {PathAbandonReason::Kind::Unusable, 0}, true, now);
      continue;
    }
    send_challenge(*p, now);
    // The routes may have changed under every path: each probes its packet size again.
    p->size.reset(ctx_.packet_sizes.floor);
    if (p->validated) probe_size(*p);
  }
}

std::optional<std::uint64_t> PathValidation::next_deadline() const {
  std::optional<std::uint64_t> best;
  auto consider = [&](std::uint64_t t) {
    if (!best || t < *best) best = t;
  };
  for (const auto& [id, p] : paths_) {
    if (!p.validated && p.next_challenge) consider(p.next_challenge);
    if (p.move) consider(p.move->next_challenge);
    if (p.validated && p.idle_timeout) consider(idle_deadline(p));
    if (auto due = keep_alive_due(p)) consider(*due);
    if (auto due = unanswered_due(p)) consider(*due);
  }
  if (fallback_move_) consider(fallback_move_->next_challenge);
  for (const auto& [id, r] : retained_) consider(r.until);
  return best;
}

void PathValidation::on_timeout(std::uint64_t now) {
  if (fallback_move_ && now >= fallback_move_->next_challenge) {
    if (fallback_move_->challenges >= ctx_.config.max_challenges) {
      fallback_move_.reset();  // it never answered there: back to where traffic went
      fallback_challenges_.clear();
    } else {
      challenge_move(nullptr, now);
    }
  }
  std::vector<PathId> ids;
  for (const auto& [id, p] : paths_) ids.push_back(id);
  for (PathId id : ids) {
    Path* p = find(id);
    if (!p) continue;
    if (p->move && now >= p->move->next_challenge) {
      if (p->move->challenges >= ctx_.config.max_challenges) {
        p->move.reset();  // it never answered there: back to where it was
      } else {
        challenge_move(p, now);
      }
    }
    if (auto due = unanswered_due(*p); due && now >= *due) {
      if (p->unanswered_check) {
        abandon(id, {PathAbandonReason::Kind::IdleTimeout, 0}, true, now);
        continue;
      }
      p->unanswered_check = now;
      send_challenge(*p, now);
    }
    if (!p->validated && p->next_challenge && now >= p->next_challenge) {
      if (p->challenges_sent >= ctx_.config.max_challenges && now >= p->validation_deadline) {
        abandon(id, {PathAbandonReason::Kind::ValidationFailed, 0}, true, now);
      } else {
        send_challenge(*p, now);
      }
    } else if (p->validated && p->idle_timeout && now >= idle_deadline(*p)) {
      if (validated_count() > 1) {
        abandon(id, {PathAbandonReason::Kind::IdleTimeout, 0}, true, now);
      } else {
        p->last_activity = now;  // the connection's own idle timeout decides about the last path
      }
    } else if (auto due = keep_alive_due(*p); due && now >= *due) {
      p->last_ping = now;
      send_challenge(*p, now);
    }
  }
  std::erase_if(retained_, [now](const auto& e) { return e.second.until <= now; });
}

}  // namespace quic::detail
