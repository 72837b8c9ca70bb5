// The connection's operations on paths, observed addresses and NAT traversal.

#include "core.hpp"

namespace quic {

using detail::ConnectionCore;

// The outer optional stays empty while the opening is undecided; the inner one is empty on success
// and holds the error on failure.
std::optional<std::optional<PathError>> PathOpen::poll() const {
  return slot_ ? slot_->outcome : std::optional<std::optional<PathError>>(PathError::ConnectionClosed);
}

boost::asio::awaitable<std::optional<PathError>> PathOpen::wait() const {
  // The coroutine starts only when awaited, so the handle must live until then; after that these
  // copies keep what it needs across suspensions.
  auto c = c_;
  auto slot = slot_;
  if (!slot) co_return PathError::ConnectionClosed;
  while (!slot->outcome) co_await c->changed.wait();
  co_return *slot->outcome;
}

Outcome<PathOpen, PathError> Connection::open_path(const Address& remote, PathStatus initial) {
  auto& c = *c_;
  // An opening tried before the handshake is done gets the same error as one on a closed
  // connection.
  if (c.close_error || c.state != detail::ConnState::Established) return PathError::ConnectionClosed;
  PathId id = 0;
  if (auto e = c.ext->table.open(remote, initial, c.ep->now(), id)) return *e;
  auto slot = c.ext->table.open_slot(id);
  std::weak_ptr<ConnectionCore> weak = c_;
  // Opening an address that already has a path gives back that path's id and slot, so the hook may
  // be in place from an earlier call.
  if (slot && !slot->on_done) {
    // The core owns the table, which holds the slot: a strong pointer here would close a cycle and
    // keep the core alive.
    slot->on_done = [weak] {
      if (auto cc = weak.lock()) cc->changed.notify();
    };
  }
  // Opening has only queued the first challenge, so it still has to be sent.
  c.flush();
  return PathOpen(id, c_, slot);
}

std::vector<PathInfo> Connection::paths() const {
  auto out = c_->ext->table.paths();
  // The table keeps remotes in IPv6 form, so they are unmapped before callers see them.
  for (auto& p : out) p.remote = unmap(p.remote);
  return out;
}

std::optional<PathInfo> Connection::path(PathId id) const {
  auto p = c_->ext->table.info(id);
  if (p) p->remote = unmap(p->remote);
  return p;
}

std::optional<PathError> Connection::close_path(PathId id, std::uint64_t code) {
  // The last validated path cannot be closed and yields LastPath, while one still being validated
  // can.
  auto e = c_->ext->table.close(id, code, c_->ep->now());
  c_->flush();
  return e;
}

bool Connection::set_path_status(PathId id, PathStatus status) {
  bool changed = c_->ext->table.set_status(id, status);
  // False covers an unknown path, multipath not agreed and a status equal to the current one; none
  // of these queues a message.
  if (changed) c_->flush();
  return changed;
}

std::optional<PathError> Connection::set_path_idle_timeout(PathId id, std::chrono::nanoseconds timeout) {
  auto e = c_->ext->table.set_idle_timeout(id, timeout);
  // This moves deadlines but queues nothing, so the timer is set again without a flush. With
  // several validated paths, a timeout of 30 s makes a quiet one ping after 10 s; zero or less
  // removes the path's timeout.
  c_->rearm_timer();
  return e;
}

std::optional<PathError> Connection::restart_path_idle_timer(PathId id) {
  auto e = c_->ext->table.restart_idle_timer(id, c_->ep->now());
  c_->rearm_timer();
  return e;
}

std::optional<PathError> Connection::ping_path(PathId id) {
  // A ping is a challenge: its answer restarts the idle timer and gives a round-trip sample. On a
  // path not yet validated it also counts towards max_challenges.
  auto e = c_->ext->table.ping(id, c_->ep->now());
  c_->flush();
  return e;
}

std::optional<PathStats> Connection::path_stats(PathId id) const {
  // The time matters only for an abandoned path, whose statistics stay readable until
  // retained_stats has passed.
  return c_->ext->table.stats(id, c_->ep->now());
}

bool Connection::multipath_enabled() const {
  return c_->ext->table.multipath();
}

runtime::BroadcastReceiver<PathEvent> Connection::path_events() const {
  return c_->ext->table.subscribe_events();
}

void Connection::network_changed(std::shared_ptr<const NetworkHint> hint) {
  if (!hint) return;
  // Paths the hint rules out are abandoned, except the last validated one; the others are
  // challenged and probe their packet size anew.
  c_->ext->table.network_changed(*hint, c_->ep->now());
  c_->flush();
}

bool Connection::observed_address_reports_enabled() const {
  return c_->ext->table.receives_observed_addresses();
}

runtime::BroadcastReceiver<ObservedAddress> Connection::observed_addresses() const {
  return c_->ext->table.subscribe_observed();
}

std::optional<ObservedAddress> Connection::last_observed_address() const {
  return c_->ext->table.last_observed();
}

bool Connection::nat_traversal_enabled() const {
  return c_->ext->table.nat_traversal();
}

std::optional<NatTraversalError> Connection::add_nat_candidate(const Address& local) {
  auto e = c_->ext->table.add_local_candidate(local);
  c_->flush();
  return e;
}

void Connection::remove_nat_candidate(const Address& local) {
  c_->ext->table.remove_local_candidate(local);
  c_->flush();
}

std::vector<Address> Connection::nat_candidates() const {
  return c_->ext->table.local_candidates();
}

Outcome<std::vector<Address>, NatTraversalError> Connection::remote_nat_candidates() const {
  std::vector<Address> out;
  if (c_->close_error) return NatTraversalError::ConnectionClosed;
  if (auto e = c_->ext->table.remote_candidates(out)) return *e;
  return out;
}

Outcome<std::vector<Address>, NatTraversalError> Connection::initiate_nat_traversal_round() {
  std::vector<Address> out;
  // A closed connection is reported ahead of any error the table would give.
  if (c_->close_error) return NatTraversalError::ConnectionClosed;
  if (auto e = c_->ext->table.initiate_round(c_->ep->now(), out)) return *e;
  c_->flush();
  return out;
}

runtime::BroadcastReceiver<std::uint64_t> Connection::punch_requests() const {
  return c_->ext->table.subscribe_punch_requests();
}

}  // namespace quic
