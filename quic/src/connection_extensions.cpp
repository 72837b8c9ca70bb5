// The connection's extension seam: handshake announcement, datagram framing, packing and
// resending, and publishing what the path table reports.

#include "connection_extensions.hpp"

#include <string>

#include "quic/error.hpp"

namespace quic::detail {

namespace {

// A private-use TLS extension number.
constexpr int kTlsExtension = 0xff5a;

// Returns the object that attach() stored in the session under the same extension number, or null
// when none is stored. Both callbacks then return 0, so the handshake goes on without the
// extension.
ConnectionExtensions* self_of(gnutls_session_t session) {
  gnutls_ext_priv_data_t p = nullptr;
  if (gnutls_ext_get_data(session, kTlsExtension, &p) < 0) return nullptr;
  return static_cast<ConnectionExtensions*>(p);
}

}  // namespace

// local_ is filled once, here: the send callback encodes it during the handshake and start() gives
// the same values to the table, so what was announced and what is applied agree.
ConnectionExtensions::ConnectionExtensions(Side side, const PathConfig& config, bool takes_app_datagrams,
                                           std::chrono::nanoseconds initial_rtt,
                                           std::function<void()> changed)
    : table_(side, config, initial_rtt), changed_(std::move(changed)) {
  local_.version = 1;
  local_.max_paths = config.max_concurrent_paths;
  local_.max_nat_addresses = config.max_nat_addresses;
  local_.sends_observed_addresses = config.send_observed_address_reports;
  local_.wants_observed_addresses = config.receive_observed_address_reports;
  local_.takes_app_datagrams = takes_app_datagrams;
}

diagnostics::Result<void> ConnectionExtensions::attach(gnutls_session_t session) {
  // GnuTLS takes plain function pointers, so the lambdas capture nothing and find the object
  // through the session. Returning 0 even for settings that do not decode keeps the handshake
  // alive.
  auto recv = [](gnutls_session_t s, const unsigned char* data, std::size_t len) -> int {
    auto* self = self_of(s);
    if (!self) return 0;
    self->on_peer_settings({data, len});
    return 0;
  };
  // The return value is the number of bytes appended; a negative one is an error that fails the
  // handshake.
  auto send = [](gnutls_session_t s, gnutls_buffer_t out) -> int {
    auto* self = self_of(s);
    if (!self) return 0;
    auto bytes = ext::encode(self->local_);
    if (gnutls_buffer_append_data(out, bytes.data(), bytes.size()) < 0) return GNUTLS_E_MEMORY_ERROR;
    return static_cast<int>(bytes.size());
  };
  // The two message flags let the extension travel in the client's hello and in the server's
  // encrypted extensions, so each side can announce its settings.
  int rv = gnutls_session_ext_register(
      session, "kestrune-paths", kTlsExtension, GNUTLS_EXT_TLS, recv, send, nullptr, nullptr, nullptr,
      GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
  if (rv < 0)
    return make_error(Errc::Tls, std::string("cannot add the path extension: ") + gnutls_strerror(rv));
  // The session holds a bare pointer and was given no function to free it, so ownership stays with
  // the caller.
  gnutls_ext_set_data(session, kTlsExtension, this);
  return {};
}

// Setting peer_ switches framed() on, which changes how on_datagram() reads payloads and lets
// pack() queue messages.
void ConnectionExtensions::on_peer_settings(std::span<const std::uint8_t> bytes) {
  if (auto caps = ext::decode_capabilities(bytes)) peer_ = *caps;
}

void ConnectionExtensions::start(const Address& first_remote, std::uint64_t now) {
  table_.start(local_, peer_, first_remote, now);
  publish();
}

std::optional<std::span<const std::uint8_t>> ConnectionExtensions::on_datagram(
    std::span<const std::uint8_t> data, const Address& from, std::uint64_t now) {
  // Without framing the payload has no leading byte, so it is passed on whole.
  if (!framed()) return data;
  if (data.empty()) return std::nullopt;
  // The result points into `data` and lives no longer than it. A datagram of the leading byte and
  // two more yields two bytes; the leading byte alone yields an empty span, which is still an
  // application datagram, unlike nullopt.
  if (data[0] == ext::kAppDatagram) {
    if (!local_.takes_app_datagrams) return std::nullopt;
    return data.subspan(1);
  }
  if (data[0] != ext::kExtensionDatagram) return std::nullopt;
  auto msgs = ext::decode_messages(data.subspan(1));
  if (!msgs) return std::nullopt;  // a malformed datagram is dropped whole
  table_.on_messages(*msgs, from, now);
  publish();
  return std::nullopt;
}

void ConnectionExtensions::on_timeout(std::uint64_t now) {
  table_.on_timeout(now);
  publish();
}

void ConnectionExtensions::on_connection_closed(std::uint64_t now) {
  table_.on_connection_closed(now);
  publish();
}

// The outbox is taken before the check, so without framing its messages are dropped here, not held
// for later.
void ConnectionExtensions::pack() {
  auto out = table_.take_outbox();
  if (framed()) datagrams_.pack(std::move(out));  // without the peer's consent nothing is sent
}

bool ConnectionExtensions::has_pending() {
  if (table_.has_outgoing()) pack();
  return !datagrams_.empty();
}

ConnectionExtensions::Datagram* ConnectionExtensions::front() {
  if (table_.has_outgoing()) pack();
  return datagrams_.front();
}

// Messages to resend go back to the table, not into the datagram queue, so a later pack() places
// them in a new datagram.
void ConnectionExtensions::settle(ExtensionDatagrams::Dropped dropped) {
  if (!dropped.resend.empty()) table_.resend(std::move(dropped.resend));
  if (dropped.probe) table_.on_probe_lost(*dropped.probe);
}

void ConnectionExtensions::pop_front(bool written, std::size_t packet_bytes) {
  settle(datagrams_.pop_front(written, packet_bytes));
}

void ConnectionExtensions::discard_front() {
  settle(datagrams_.discard_front());
}

// An id the queue does not return a datagram for changes nothing.
void ConnectionExtensions::on_acked(std::uint64_t id, std::uint64_t now) {
  if (auto d = datagrams_.on_acked(id)) {
    table_.on_reached(d->to, now);
    table_.on_carried(d->to, d->bytes, d->probe);
    publish();
  }
}

void ConnectionExtensions::on_lost(std::uint64_t id) {
  settle(datagrams_.on_lost(id));
}

diagnostics::Result<PathId, PathError> ConnectionExtensions::open_path(const Address& remote,
                                                                       PathStatus status, std::uint64_t now) {
  return table_.open(remote, status, now);
}

diagnostics::Result<void, PathError> ConnectionExtensions::close_path(PathId id, std::uint64_t code,
                                                                      std::uint64_t now) {
  auto r = table_.close(id, code, now);
  publish();
  return r;
}

void ConnectionExtensions::network_changed(const NetworkHint& hint, std::uint64_t now) {
  table_.network_changed(hint, now);
  publish();
}

diagnostics::Result<std::vector<Address>, NatTraversalError>
ConnectionExtensions::initiate_nat_traversal_round(std::uint64_t now) {
  return table_.initiate_round(now);
}

// Notices go out before the feeds end, so subscribers still get the last ones, such as those of
// the closing itself. `changed_` is tested because it may be empty, and calling an empty
// std::function throws. Once the table has closed, each further call ends the feeds again, so
// ending them must stay repeatable.
void ConnectionExtensions::publish() {
  if (table_.has_notices()) {
    feeds_.publish(table_.take_notices());
    if (changed_) changed_();
  }
  if (table_.closed()) feeds_.end();
}

}  // namespace quic::detail
