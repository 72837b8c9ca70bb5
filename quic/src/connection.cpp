// The Connection and WeakConnection handles: what applications call on a connection.

#include "quic/connection.hpp"

#include <gnutls/gnutls.h>

#include <algorithm>

#include "connection_core.hpp"
#include "tls/raw_public_key.hpp"

namespace quic {

using detail::ConnectionCore;
using detail::ConnState;

// The anchor is shared with every stream handed out here, and a weak handle can be upgraded only
// while both the core and the anchor are alive.
Connection::Connection(std::shared_ptr<ConnectionCore> c, std::shared_ptr<detail::Anchor> a)
    : c_(std::move(c)), anchor_(std::move(a)) {}

Side Connection::side() const {
  return c_->side();
}
std::uint64_t Connection::stable_id() const {
  return c_->stable_id();
}
Address Connection::remote_address() const {
  return c_->remote();
}

// Null when the peer's SPKI does not yield an Ed25519 key; peer_spki_der() still returns the raw
// bytes in that case.
std::optional<crypto::Ed25519PublicKey> Connection::peer_public_key() const {
  auto key = tls::ed25519_from_spki(c_->peer().spki);
  if (!key) return std::nullopt;
  return *key;
}
std::vector<std::uint8_t> Connection::peer_spki_der() const {
  return c_->peer().spki;
}
std::string Connection::alpn() const {
  return c_->peer().alpn;
}
std::chrono::nanoseconds Connection::rtt() const {
  return c_->rtt();
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  c_->close_app(code, reason);
}

std::optional<diagnostics::Error> Connection::close_reason() const {
  return c_->close_error();
}

boost::asio::awaitable<diagnostics::Error> Connection::closed() {
  // The body first runs when the awaitable is awaited, so the handle must live until then. From
  // here on the frame's own copy keeps the core alive, and the wait and the result use only that
  // copy.
  auto c = c_;
  co_await c->changed().wait_until([&] { return c->close_error().has_value(); });
  co_return *c->close_error();
}

boost::asio::awaitable<diagnostics::Result<BiStream>> Connection::open_bi() {
  auto c = c_;
  for (;;) {
    // Checked again after each wake, because the change may have been the end of the connection
    // and not a higher stream limit.
    if (!c->usable()) co_return c->closed_error();
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(c->transport(), &id, nullptr);
    if (rv == 0) {
      auto s = c->make_stream(id);
      co_return BiStream{SendStream(s, anchor_), RecvStream(s, anchor_)};
    }
    // Only a reached stream limit is worth waiting for. Other failures from ngtcp2 will not pass
    // by themselves and end the call with its error text.
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return make_error(Errc::Internal, ngtcp2_strerror(rv));
    co_await c->changed().wait();  // the peer may allow more streams
  }
}

boost::asio::awaitable<diagnostics::Result<BiStream>> Connection::accept_bi() {
  auto c = c_;
  co_await c->changed().wait_until([&] { return !c->streams().incoming.empty() || !c->usable(); });
  // Tests the queue and not usable(), so streams still queued when the connection ends are handed
  // out first; the error comes once none is left.
  if (c->streams().incoming.empty()) co_return c->closed_error();
  auto s = std::move(c->streams().incoming.front());
  c->streams().incoming.pop_front();
  // Both halves refer to the same stream object, one for each direction.
  co_return BiStream{SendStream(s, anchor_), RecvStream(s, anchor_)};
}

diagnostics::Result<void> Connection::send_datagram(std::span<const std::uint8_t> data) {
  if (!c_->usable()) return c_->closed_error();
  const auto max = c_->max_datagram_size();
  if (!max) return make_error(Errc::DatagramsUnsupported);
  if (data.size() > *max) {
    return make_error(Errc::DatagramTooLarge,
                      std::to_string(data.size()) + " bytes, at most " + std::to_string(*max));
  }
  const std::size_t limit = c_->config().datagram_send_buffer_size;
  // Makes room by dropping the oldest unsent datagrams, so a full buffer never blocks or fails the
  // caller. With a limit of 1000 and 400 and 500 bytes queued, sending 300 drops the 400 and
  // leaves 800 unframed. A datagram larger than the whole limit empties the queue and is still
  // queued.
  while (!c_->datagrams().tx.empty() && c_->datagrams().tx_bytes + data.size() > limit) {
    c_->datagrams().tx_bytes -= c_->datagrams().tx.front().size();
    c_->datagrams().tx.pop_front();
  }
  if (c_->ext().framed()) {
    // One leading byte marks the datagram as the application's when the extension layer frames
    // datagrams; the payload starts after it.
    detail::Bytes framed(data.size() + 1);
    framed[0] = detail::ext::kAppDatagram;
    std::copy(data.begin(), data.end(), framed.begin() + 1);
    // Counted before the move empties the buffer, and with the leading byte included, because the
    // loop above subtracts the stored size when it drops an entry.
    c_->datagrams().tx_bytes += framed.size();
    c_->datagrams().tx.push_back(std::move(framed));
  } else {
    c_->datagrams().tx.emplace_back(data.begin(), data.end());
    c_->datagrams().tx_bytes += data.size();
  }
  c_->request_flush();
  return {};
}

boost::asio::awaitable<diagnostics::Result<std::vector<std::uint8_t>>> Connection::read_datagram() {
  auto c = c_;
  co_await c->changed().wait_until(
      [&] { return !c->datagrams().rx.empty() || c->close_error().has_value(); });
  // Waking with an empty queue means close_error() is set, which is why it can be dereferenced
  // here. Waiting on usable() instead would not guarantee that. Datagrams still queued at the
  // close are delivered before the error.
  if (c->datagrams().rx.empty()) co_return *c->close_error();
  auto d = std::move(c->datagrams().rx.front());
  c->datagrams().rx.pop_front();
  c->datagrams().rx_bytes -= d.size();
  co_return d;
}

std::optional<std::size_t> Connection::max_datagram_size() const {
  return c_->max_datagram_size();
}

diagnostics::Result<std::vector<std::uint8_t>> Connection::export_keying_material(
    std::string_view label, std::span<const std::uint8_t> context, std::size_t length) const {
  // Both conditions count: even a ready exporter is refused while the state is still Handshaking.
  if (!c_->exporter().ready() || c_->state() == ConnState::Handshaking)
    return make_error(Errc::InvalidArgument, "no handshake yet");
  // 16384 bytes is the largest length accepted; zero and 16385 are both turned away before the
  // exporter is asked.
  if (length == 0 || length > 16 * 1024)
    return make_error(Errc::InvalidArgument, "exporter length out of range");
  auto out = c_->exporter().derive(label, context, length);
  if (!out) {
    // A request the exporter itself rejects is reported as the caller's mistake, anything else as
    // a TLS failure. The exporter's own error stays attached as the source.
    const auto errc = out.error().is(tls::ExporterErrc::BadRequest) ? Errc::InvalidArgument : Errc::Tls;
    return make_error(errc, "keying-material exporter").with_source(std::move(out).error());
  }
  return std::move(*out);
}

// --- paths ---

diagnostics::Result<PathOpen, PathError> Connection::open_path(const Address& remote, PathStatus initial) {
  auto& c = *c_;
  // A connection still in its handshake gets the same ConnectionClosed as one that has ended.
  if (c.close_error() || c.state() != ConnState::Established) return PathError::ConnectionClosed;
  auto id = c.ext().open_path(remote, initial, c.host().now());
  if (!id) return id.error();
  c.flush();
  // The result carries the core and the slot for this path, so the outcome can be followed after
  // this call returns.
  return PathOpen(*id, c_, c.ext().open_slot(*id));
}

std::vector<PathInfo> Connection::paths() const {
  auto out = c_->ext().paths();
  // Changes the returned copies only; the extension layer keeps its addresses in the form it uses.
  for (auto& p : out) p.remote = unmap(p.remote);
  return out;
}

std::optional<PathInfo> Connection::path(PathId id) const {
  auto p = c_->ext().path(id);
  if (p) p->remote = unmap(p->remote);
  return p;
}

diagnostics::Result<void, PathError> Connection::close_path(PathId id, std::uint64_t code) {
  auto r = c_->ext().close_path(id, code, c_->host().now());
  c_->flush();
  return r;
}

bool Connection::set_path_status(PathId id, PathStatus status) {
  const bool changed = c_->ext().set_path_status(id, status);
  // An unchanged status gives the peer nothing new to learn, so nothing is flushed.
  if (changed) c_->flush();
  return changed;
}

diagnostics::Result<void, PathError> Connection::set_path_idle_timeout(PathId id,
                                                                       std::chrono::nanoseconds timeout) {
  auto r = c_->ext().set_path_idle_timeout(id, timeout);
  // The idle timeout feeds the connection's timer, so the timer is set again here; otherwise it
  // could still be waiting for the old deadline.
  c_->rearm_timer();
  return r;
}

diagnostics::Result<void, PathError> Connection::restart_path_idle_timer(PathId id) {
  auto r = c_->ext().restart_path_idle_timer(id, c_->host().now());
  c_->rearm_timer();
  return r;
}

diagnostics::Result<void, PathError> Connection::ping_path(PathId id) {
  auto r = c_->ext().ping_path(id, c_->host().now());
  c_->flush();
  return r;
}

std::optional<PathStats> Connection::path_stats(PathId id) const {
  return c_->ext().path_stats(id, c_->host().now());
}

namespace {

// Counts a waiter among those the connection wakes for each packet it reads.
class ReceiveWaiter {
 public:
  // Tied to scope so that the count also falls when a waiting coroutine is destroyed before its
  // wait ends.
  explicit ReceiveWaiter(ConnectionCore& c) : c_(c) { ++c_.receive_waiters(); }
  ReceiveWaiter(const ReceiveWaiter&) = delete;
  ReceiveWaiter& operator=(const ReceiveWaiter&) = delete;
  ~ReceiveWaiter() { --c_.receive_waiters(); }

 private:
  ConnectionCore& c_;
};

// Holds the core only, not the anchor, so that waiting keeps no connection open.
boost::asio::awaitable<void> wait_received(std::shared_ptr<ConnectionCore> c, PathId id, std::uint64_t seen) {
  // Declared after the parameter that owns the core, so it is destroyed first and its reference
  // stays valid while it counts down.
  const ReceiveWaiter counted(*c);
  co_await c->changed().wait_until([&] {
    if (c->close_error() || !c->ext().path(id)) return true;
    const auto stats = c->ext().path_stats(id, c->host().now());
    // Strictly more: with `seen` at 10 the wait ends at 11. It also ends when the connection
    // closes or the path is gone, so returning does not prove that a packet arrived; the caller
    // has to look at the path again.
    return !stats || stats->received_packets > seen;
  });
}

}  // namespace

boost::asio::awaitable<void> Connection::received_beyond(PathId id, std::uint64_t seen) const {
  // Not a coroutine itself: the core pointer is copied during the call, so the awaitable does not
  // depend on this handle staying alive.
  return wait_received(c_, id, seen);
}

bool Connection::multipath_enabled() const {
  return c_->ext().multipath();
}

runtime::BroadcastReceiver<PathEvent> Connection::path_events() const {
  return c_->ext().path_events();
}

void Connection::network_changed(std::shared_ptr<const NetworkHint> hint) {
  // A null hint is ignored, and nothing is flushed for it.
  if (!hint) return;
  c_->ext().network_changed(*hint, c_->host().now());
  c_->flush();
}

bool Connection::observed_address_reports_enabled() const {
  return c_->ext().receives_observed_addresses();
}

runtime::BroadcastReceiver<ObservedAddress> Connection::observed_addresses() const {
  return c_->ext().observed_addresses();
}

std::optional<ObservedAddress> Connection::last_observed_address() const {
  return c_->ext().last_observed();
}

bool Connection::nat_traversal_enabled() const {
  return c_->ext().nat_traversal();
}

diagnostics::Result<void, NatTraversalError> Connection::add_nat_candidate(const Address& local) {
  auto r = c_->ext().add_nat_candidate(local);
  c_->flush();
  return r;
}

void Connection::remove_nat_candidate(const Address& local) {
  c_->ext().remove_nat_candidate(local);
  c_->flush();
}

std::vector<Address> Connection::nat_candidates() const {
  return c_->ext().nat_candidates();
}

diagnostics::Result<std::vector<Address>, NatTraversalError> Connection::remote_nat_candidates() const {
  if (c_->close_error()) return NatTraversalError::ConnectionClosed;
  return c_->ext().remote_nat_candidates();
}

diagnostics::Result<std::vector<Address>, NatTraversalError> Connection::initiate_nat_traversal_round() {
  if (c_->close_error()) return NatTraversalError::ConnectionClosed;
  auto r = c_->ext().initiate_nat_traversal_round(c_->host().now());
  // Only a round that started is flushed; on an error the result goes straight back to the caller.
  if (r) c_->flush();
  return r;
}

runtime::BroadcastReceiver<std::uint64_t> Connection::punch_requests() const {
  return c_->ext().punch_requests();
}

WeakConnection Connection::downgrade() const {
  WeakConnection w;
  w.c_ = c_;
  w.anchor_ = anchor_;
  return w;
}

std::optional<Connection> WeakConnection::upgrade() const {
  auto a = anchor_.lock();
  auto c = c_.lock();
  // Both are needed. A pending closed() or received_beyond() can keep the core alive after the
  // last anchor is gone, and upgrading then would return a handle without an anchor.
  if (!a || !c) return std::nullopt;
  return Connection(std::move(c), std::move(a));
}

}  // namespace quic
