/*
 * Plays a remote connection from public fields: a test fills in paths, stats and errors, and the
 * overridden calls answer from them while noting their arguments in other fields. Calls made on
 * the connection leave the scripted paths and stats as they are, so an open or close shows up in
 * the record, not in the path list. Coroutines waiting for packets or for the close share one
 * notifier, which close_now and receive signal after changing the state.
 */
#include "scripted_connection.hpp"

#include <algorithm>
#include <array>
#include <tuple>

namespace pellok::testing {

EndpointId id_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> s{};
  // The other 31 bytes stay zero, so the same number gives the same id in every call.
  s[0] = n;
  return SecretKey::from_bytes(s).public_key();
}

RemoteStateMessage numbered(std::uint8_t n) {
  SendDatagram d;
  d.contents = {n};
  return d;
}

std::vector<int> numbers(const std::vector<RemoteStateMessage>& ms) {
  std::vector<int> out;
  for (const auto& m : ms) {
    const auto* d = std::get_if<SendDatagram>(&m);
    // Other message kinds and empty datagrams are skipped, so the result can be shorter than the
    // input.
    if (d && !d->contents.empty()) out.push_back(d->contents[0]);
  }
  return out;
}

ScriptedConnection::ScriptedConnection(std::uint64_t id, quic::Side side) : id_(id), side_(side) {
  std::tie(events_tx, events_rx_) = runtime::broadcast<quic::PathEvent>(64);
  std::tie(punch_tx, punch_rx_) = runtime::broadcast<std::uint64_t>(64);
}

void ScriptedConnection::add_path(quic::PathId id, const quic::Address& remote,
                                  std::optional<std::chrono::nanoseconds> rtt) {
  path_list.push_back(quic::PathInfo{id, remote, quic::PathStatus::Backup, true});
  // Without an rtt the path gets no stats entry: path_stats returns nullopt and received_beyond
  // finishes at once, until receive creates one.
  if (rtt) {
    quic::PathStats s;
    s.rtt = *rtt;
    stats[id] = s;
  }
}

void ScriptedConnection::close_now(ConnectionCloseInfo info) {
  // Set before the notify, because woken waiters test it again. It leaves is_alive alone, so
  // alive() changes only when the test sets that field.
  close_info = std::move(info);
  closing.notify_all();
}

void ScriptedConnection::receive(quic::PathId id, std::uint64_t packets) {
  stats[id].received_packets += packets;
  closing.notify_all();
}

std::uint64_t ScriptedConnection::id() const {
  return id_;
}
bool ScriptedConnection::alive() const {
  return is_alive;
}
quic::Side ScriptedConnection::side() const {
  return side_;
}
std::vector<quic::PathInfo> ScriptedConnection::paths() const {
  return path_list;
}

std::optional<quic::PathInfo> ScriptedConnection::path(quic::PathId id) const {
  for (const auto& p : path_list) {
    if (p.id == id) return p;
  }
  return std::nullopt;
}

std::optional<quic::PathError> ScriptedConnection::open_path(const quic::Address& remote,
                                                             quic::PathStatus initial) {
  // Recorded before the refusal lookup, so refused opens are listed too.
  opens.emplace_back(remote, initial);
  const auto it = open_refusals.find(remote);
  if (it == open_refusals.end()) return std::nullopt;
  return it->second;
}

bool ScriptedConnection::close_path(quic::PathId id, std::uint64_t code) {
  closed_paths.emplace_back(id, code);
  return true;
}

void ScriptedConnection::set_path_status(quic::PathId id, quic::PathStatus status) {
  statuses[id] = status;
}

void ScriptedConnection::set_path_idle_timeout(quic::PathId id, std::chrono::nanoseconds timeout) {
  idle_timeouts[id] = timeout;
}

void ScriptedConnection::ping_path(quic::PathId id) {
  pings.push_back(id);
}

std::optional<quic::PathStats> ScriptedConnection::path_stats(quic::PathId id) const {
  const auto it = stats.find(id);
  if (it == stats.end()) return std::nullopt;
  return it->second;
}

runtime::Awaitable<void> ScriptedConnection::received_beyond(quic::PathId id, std::uint64_t seen) {
  co_await closing.wait_until([this, id, seen] {
    const auto it = stats.find(id);
    // The count must pass the mark, not just reach it: with seen = 3, a total of 3 keeps waiting
    // and 5 ends the wait. A close, an unlisted path or missing stats also end it, so a caller has
    // to check which one happened.
    return close_info || !path(id) || it == stats.end() || it->second.received_packets > seen;
  });
}

runtime::BroadcastReceiver<quic::PathEvent> ScriptedConnection::path_events() const {
  return events_tx.subscribe();
}

runtime::BroadcastReceiver<std::uint64_t> ScriptedConnection::punch_requests() const {
  return punch_tx.subscribe();
}

runtime::Awaitable<ConnectionCloseInfo> ScriptedConnection::closed() {
  auto closed_now = [this] { return close_info.has_value(); };
  co_await closing.wait_until(closed_now);
  // Returns a copy, so several waiters, and calls made after the close, get the same info.
  co_return *close_info;
}

bool ScriptedConnection::nat_traversal_enabled() const {
  return nat_enabled;
}
std::vector<quic::Address> ScriptedConnection::nat_candidates() const {
  return candidates;
}

diagnostics::Result<void, quic::NatTraversalError> ScriptedConnection::add_nat_candidate(
    const quic::Address& local) {
  candidates.push_back(local);
  return {};
}

void ScriptedConnection::remove_nat_candidate(const quic::Address& local) {
  // Removes every equal entry, including repeats that add_nat_candidate let in.
  std::erase(candidates, local);
}

diagnostics::Result<std::vector<quic::Address>, quic::NatTraversalError>
ScriptedConnection::remote_nat_candidates() const {
  if (remote_candidates_error) return *remote_candidates_error;
  return remote_candidates;
}

diagnostics::Result<std::vector<quic::Address>, quic::NatTraversalError>
ScriptedConnection::initiate_nat_traversal_round() {
  // Counted before the error check: two calls with round_error set and one without leave
  // round_attempts at 3 and rounds at 1.
  ++round_attempts;
  if (round_error) return *round_error;
  ++rounds;
  return remote_candidates;
}

}  // namespace pellok::testing
