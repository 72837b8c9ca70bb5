/*
 * Finds out whether a selected path still delivers by comparing received-packet counters, since a
 * ping by itself returns no result here. A check pings the paths and stores the counters per
 * connection; ending it reads them again, turns the differences into a verdict and records the
 * silent connections. Those records feed back: a connection silent as a whole is left out of the
 * next check. A record is tested against the live counters when it is queried and erased once it
 * no longer holds, so even the query methods change state.
 */
#include "selection_check.hpp"

#include <algorithm>

namespace pellok {
namespace {

using namespace remote_state;

// What the connection has received on its paths to `addr`.
std::uint64_t received_on(const ConnectionEntry& entry, const TransportAddr& addr) {
  // A connection may hold several path ids to one address, so their counters are summed; a path
  // without stats adds nothing.
  std::uint64_t n = 0;
  for (const auto& [path_id, path_addr] : entry.paths) {
    if (path_addr != addr) continue;
    if (const auto stats = entry.connection->path_stats(path_id)) n += stats->received_packets;
  }
  return n;
}

// What each of the connection's other direct paths has received.
std::map<quic::PathId, std::uint64_t> received_elsewhere(const ConnectionEntry& entry,
                                                         const TransportAddr& addr) {
  std::map<quic::PathId, std::uint64_t> out;
  for (const auto& [path_id, path_addr] : entry.paths) {
    // Paths without an IP address, such as relay ones, are left out: packets there do not show
    // that a direct path lives.
    if (path_addr == addr || !path_addr.ip()) continue;
    if (const auto stats = entry.connection->path_stats(path_id))
      out.emplace(path_id, stats->received_packets);
  }
  return out;
}

}  // namespace

bool SelectionCheck::start(const TransportAddr& selected, bool dialled, const ConnectionEntries& connections,
                           runtime::Instant now) {
  // A dial replaces a check that was not a dial's. If that one began at 0 s and the dial comes at
  // 0.4 s, the new deadline is 1.4 s and the counters are read afresh.
  if (running_ && running_->path == selected && (running_->dialled || !dialled)) return true;
  running_.reset();  // one of a path no longer selected has nothing to tell either
  Running check{now + kSelectedPathAnswerWait, selected, {}, {}, dialled};
  for (const auto& [conn_id, entry] : connections) {
    // This query may erase an outdated silence, so a connection that has heard again takes part in
    // this very check.
    if (!entry.alive() || is_silent(conn_id, entry)) continue;
    bool holds = false;
    for (const auto& [path_id, addr] : entry.paths) {
      if (addr != selected || !entry.connection->path(path_id)) continue;
      entry.connection->ping_path(path_id);
      holds = true;
    }
    // The other direct paths are pinged only once the connection is known to hold the selected
    // one, which is why the paths are walked twice.
    if (!holds) continue;
    for (const auto& [path_id, addr] : entry.paths) {
      if (addr.ip() && addr != selected && entry.connection->path(path_id))
        entry.connection->ping_path(path_id);
    }
    check.heard.emplace(conn_id, received_on(entry, selected));
    check.elsewhere.emplace(conn_id, received_elsewhere(entry, selected));
  }
  // The earlier check was already dropped above, so after false no check is running.
  if (check.heard.empty()) return false;
  running_ = std::move(check);
  return true;
}

std::optional<runtime::Instant> SelectionCheck::next_deadline() const {
  if (!running_) return std::nullopt;
  return running_->due;
}

std::vector<SelectionCheck::AwaitedAnswer> SelectionCheck::awaited_answers(
    const ConnectionEntries& connections) const {
  std::vector<AwaitedAnswer> out;
  if (!running_) return out;
  for (const auto& [conn_id, before] : running_->heard) {
    const auto it = connections.find(conn_id);
    if (it == connections.end() || !it->second.alive()) continue;
    const auto& entry = it->second;
    for (const auto& [path_id, addr] : entry.paths) {
      if (addr != running_->path) continue;
      const auto stats = entry.connection->path_stats(path_id);
      // One element per path id, so a connection with two paths to the address appears twice;
      // missing stats count as 0.
      out.push_back(AwaitedAnswer{entry.connection, path_id, stats ? stats->received_packets : 0});
    }
  }
  return out;
}

bool SelectionCheck::heard_on_checked(const ConnectionEntries& connections) const {
  return std::any_of(running_->heard.begin(), running_->heard.end(), [&](const auto& kv) {
    const auto it = connections.find(kv.first);
    return it != connections.end() && it->second.alive() &&
           received_on(it->second, running_->path) != kv.second;
  });
}

std::optional<SelectionCheck::End> SelectionCheck::take_end(const std::optional<TransportAddr>& selected,
                                                            const ConnectionEntries& connections,
                                                            runtime::Instant now) {
  // A check due exactly at `now` counts as due. The test for a running check comes first because
  // heard_on_checked dereferences it.
  if (!running_ || (running_->due > now && !heard_on_checked(connections))) return std::nullopt;
  // Taken out before the verdict, so each return below leaves no check behind and a new one can
  // start.
  auto check = std::move(*running_);
  running_.reset();
  // An empty selection also differs from the checked path and ends as Moved.
  if (selected != check.path) return End::Moved;
  std::map<std::uint64_t, Silence> silent;
  bool alive = false;
  for (const auto& [conn_id, before] : check.heard) {
    const auto it = connections.find(conn_id);
    if (it == connections.end() || !it->second.alive()) continue;
    alive = true;
    const auto now_received = received_on(it->second, check.path);
    // One answer settles it for all: silences gathered so far are still local and are discarded
    // with this return.
    if (now_received != before) return End::Answered;
    const auto& then = check.elsewhere[conn_id];
    bool heard_elsewhere = false;
    for (const auto& [path_id, received] : received_elsewhere(it->second, check.path)) {
      const auto was = then.find(path_id);
      // A path opened since the start has no earlier count and is measured against 0, so its first
      // packet counts. A known path that went from 12 to 15 counts too.
      if (received > (was == then.end() ? 0 : was->second)) heard_elsewhere = true;
    }
    if (heard_elsewhere || check.dialled)
      silent.emplace(conn_id, Silence{check.path, now_received, !heard_elsewhere});
  }
  // Connections that heard nothing at all may only be slow to answer (their pings wait behind
  // what they resend): outside a dial's check that teaches nothing.
  if (silent.empty()) return alive ? End::Unheard : End::Closed;
  // One wholly silent connection is enough for RemoteSilent, even if the others only have a quiet
  // path.
  const bool whole =
      std::any_of(silent.begin(), silent.end(), [](const auto& kv) { return kv.second.whole_connection; });
  // There is one record per connection, so a newer finding replaces the one for an earlier path.
  for (auto& [conn_id, s] : silent) silent_.insert_or_assign(conn_id, std::move(s));
  return whole ? End::RemoteSilent : End::PathQuiet;
}

// The record goes once the connection has heard on the path that went quiet, once it is gone, or
// once that path is gone from a connection that is not silent as a whole.
bool SelectionCheck::silence_holds(std::uint64_t id, const ConnectionEntry& entry) {
  const auto it = silent_.find(id);
  if (it == silent_.end()) return false;
  const auto& s = it->second;
  const bool path_gone =
      !s.whole_connection && std::none_of(entry.paths.begin(), entry.paths.end(),
                                          [&](const auto& kv) { return kv.second == s.path; });
  if (entry.alive() && !path_gone && received_on(entry, s.path) == s.received) return true;
  silent_.erase(it);
  return false;
}

bool SelectionCheck::is_silent(std::uint64_t id, const ConnectionEntry& entry) {
  // The order matters: silence_holds returns true only while the record exists, so at() cannot
  // throw.
  return silence_holds(id, entry) && silent_.at(id).whole_connection;
}

bool SelectionCheck::is_quiet(std::uint64_t id, const ConnectionEntry& entry, const TransportAddr& addr) {
  return silence_holds(id, entry) && silent_.at(id).path == addr;
}

void SelectionCheck::forget(std::uint64_t id) {
  silent_.erase(id);
}

}  // namespace pellok
