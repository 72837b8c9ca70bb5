#include "pellok/quic_remote_connection.hpp"

#include <map>

namespace pellok {

QuicRemoteConnection::QuicRemoteConnection(const quic::Connection& connection)
    : weak_(connection.downgrade()),
      id_(connection.stable_id()),
      side_(connection.side()),
      close_feed_(connection.path_events()),
      events_(connection.path_events()),
      punches_(connection.punch_requests()) {}

std::optional<quic::Connection> QuicRemoteConnection::get() const {
  auto c = weak_.upgrade();
  if (c && c->close_reason()) return std::nullopt;
  return c;
}

bool QuicRemoteConnection::alive() const {
  return get().has_value();
}

std::vector<quic::PathInfo> QuicRemoteConnection::paths() const {
  auto c = get();
  return c ? c->paths() : std::vector<quic::PathInfo>{};
}

std::optional<quic::PathInfo> QuicRemoteConnection::path(quic::PathId id) const {
  auto c = get();
  return c ? c->path(id) : std::nullopt;
}

std::optional<quic::PathError> QuicRemoteConnection::open_path(const quic::Address& remote,
                                                               quic::PathStatus initial) {
  auto c = get();
  if (!c) return quic::PathError::ConnectionClosed;
  auto opened = c->open_path(remote, initial);
  if (!opened) return opened.error();
  if (auto outcome = opened->poll(); outcome && !*outcome) return outcome->error();
  return std::nullopt;
}

bool QuicRemoteConnection::close_path(quic::PathId id, std::uint64_t code) {
  auto c = get();
  return c && static_cast<bool>(c->close_path(id, code));
}

void QuicRemoteConnection::set_path_status(quic::PathId id, quic::PathStatus status) {
  if (auto c = get()) (void)c->set_path_status(id, status);
}

void QuicRemoteConnection::set_path_idle_timeout(quic::PathId id, std::chrono::nanoseconds timeout) {
  if (auto c = get()) {
    (void)c->set_path_idle_timeout(id, timeout);
    (void)c->restart_path_idle_timer(id);
  }
}

void QuicRemoteConnection::ping_path(quic::PathId id) {
  if (auto c = get()) (void)c->ping_path(id);
}

std::optional<quic::PathStats> QuicRemoteConnection::path_stats(quic::PathId id) const {
  // Statistics stay readable a while after the path (or the connection) is gone.
  auto c = weak_.upgrade();
  return c ? c->path_stats(id) : std::nullopt;
}

runtime::BroadcastReceiver<quic::PathEvent> QuicRemoteConnection::path_events() const {
  if (auto c = get()) return c->path_events();
  return events_.resubscribe();
}

runtime::BroadcastReceiver<std::uint64_t> QuicRemoteConnection::punch_requests() const {
  if (auto c = get()) return c->punch_requests();
  return punches_.resubscribe();
}

runtime::Awaitable<ConnectionCloseInfo> QuicRemoteConnection::closed() {
  // The paths the close discarded, with their last statistics.
  std::map<quic::PathId, quic::PathStats> last;
  for (;;) {
    auto next = close_feed_.recv();
    auto got = co_await std::move(next);
    if (got.closed()) break;
    if (!got.has_value()) continue;  // lagged: only the end matters
    const auto& e = *got.value;
    if (e.kind == quic::PathEvent::Kind::Discarded && e.stats) last[e.id] = *e.stats;
  }
  co_return ConnectionCloseInfo(last.begin(), last.end());
}

bool QuicRemoteConnection::nat_traversal_enabled() const {
  auto c = get();
  return c && c->nat_traversal_enabled();
}

std::vector<quic::Address> QuicRemoteConnection::nat_candidates() const {
  auto c = get();
  return c ? c->nat_candidates() : std::vector<quic::Address>{};
}

diagnostics::Result<void, quic::NatTraversalError> QuicRemoteConnection::add_nat_candidate(
    const quic::Address& local) {
  auto c = get();
  if (!c) return quic::NatTraversalError::ConnectionClosed;
  return c->add_nat_candidate(local);
}

void QuicRemoteConnection::remove_nat_candidate(const quic::Address& local) {
  if (auto c = get()) c->remove_nat_candidate(local);
}

diagnostics::Result<std::vector<quic::Address>, quic::NatTraversalError>
QuicRemoteConnection::remote_nat_candidates() const {
  auto c = get();
  if (!c) return quic::NatTraversalError::ConnectionClosed;
  return c->remote_nat_candidates();
}

diagnostics::Result<std::vector<quic::Address>, quic::NatTraversalError>
QuicRemoteConnection::initiate_nat_traversal_round() {
  auto c = get();
  if (!c) return quic::NatTraversalError::ConnectionClosed;
  return c->initiate_nat_traversal_round();
}

}  // namespace pellok
