// The connection's extension messages: handshake announcement, datagram framing, packing
// and resending.

#include "multipath.hpp"

#include <algorithm>

namespace quic::detail {

namespace {

// A private-use TLS extension number.
constexpr int kTlsExtension = 0xff5a;

// The callbacks receive only the session, so the object is looked up in the extension's private
// data that attach stores. Null when none is stored; the callbacks then return 0.
ConnectionExtensions* self_of(gnutls_session_t session) {
  gnutls_ext_priv_data_t p = nullptr;
  if (gnutls_ext_get_data(session, kTlsExtension, &p) < 0) return nullptr;
  return static_cast<ConnectionExtensions*>(p);
}

}  // namespace

// Fills in this side's announcement, which attach's send callback encodes and start passes to the
// table. peer_ stays empty, so framed() is false until on_peer_settings succeeds.
ConnectionExtensions::ConnectionExtensions(Side side, const PathConfig& config, bool takes_app_datagrams,
                                           std::chrono::nanoseconds initial_rtt)
    : table(side, config, initial_rtt) {
  local_.version = 1;
  local_.max_paths = config.max_concurrent_paths;
  local_.max_nat_addresses = config.max_nat_addresses;
  local_.sends_observed_addresses = config.send_observed_address_reports;
  local_.wants_observed_addresses = config.receive_observed_address_reports;
  local_.takes_app_datagrams = takes_app_datagrams;
}

Result<void> ConnectionExtensions::attach(gnutls_session_t session) {
  auto recv = [](gnutls_session_t s, const unsigned char* data, std::size_t len) -> int {
    auto* self = self_of(s);
    if (!self) return 0;
    self->on_peer_settings({data, len});
    return 0;
  };
  auto send = [](gnutls_session_t s, gnutls_buffer_t out) -> int {
    auto* self = self_of(s);
    if (!self) return 0;
    auto bytes = ext::encode(self->local_);
    if (gnutls_buffer_append_data(out, bytes.data(), bytes.size()) < 0) return GNUTLS_E_MEMORY_ERROR;
    return static_cast<int>(bytes.size());
  };
  int rv = gnutls_session_ext_register(
      session, "kestrune-paths", kTlsExtension, GNUTLS_EXT_TLS, recv, send, nullptr, nullptr, nullptr,
      GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
  if (rv < 0)
    return Error{ErrorKind::Tls, std::string("cannot add the path extension: ") + gnutls_strerror(rv)};
  gnutls_ext_set_data(session, kTlsExtension, this);
  return {};
}

void ConnectionExtensions::on_peer_settings(std::span<const std::uint8_t> bytes) {
  // Settings that cannot be decoded leave peer_ untouched, and no error reaches the handshake.
  auto caps = ext::decode_capabilities(bytes);
  if (caps) peer_ = *caps.value;
}

// The returned span points into `data`, so it is valid only as long as that buffer. With framing,
// a lone kAppDatagram byte gives an empty span, which is a real empty datagram; nullopt means
// there is nothing for the application.
std::optional<std::span<const std::uint8_t>> ConnectionExtensions::on_datagram(
    std::span<const std::uint8_t> data, const Address& from, std::uint64_t now) {
  if (!framed()) return data;
  if (data.empty()) return std::nullopt;
  if (data[0] == ext::kAppDatagram) {
    if (!local_.takes_app_datagrams) return std::nullopt;
    return data.subspan(1);
  }
  if (data[0] != ext::kExtensionDatagram) return std::nullopt;
  auto msgs = ext::decode_messages(data.subspan(1));
  if (!msgs) return std::nullopt;  // a malformed datagram is dropped whole
  table.on_messages(*msgs.value, from, now);
  return std::nullopt;
}

void ConnectionExtensions::pack() {
  // A peer that did not announce the extensions cannot be sent these messages, so the outbox is
  // emptied and its content dropped.
  if (!framed()) {
    (void)table.take_outbox();
    return;
  }
  auto out = table.take_outbox();
  // Directed messages go one datagram per message, so each packet reaches its own address;
  // the others share datagrams up to the size limit.
  std::pair<Datagram, std::vector<Outgoing>> shared;
  // Starts at 1 for the leading byte. Messages of 600 and 499 bytes share a datagram (1 + 600 +
  // 499 = 1100, the limit); with 600 and 500 the second begins a new one.
  std::size_t shared_size = 1;
  auto flush_shared = [&] {
    shared_size = 1;
    if (shared.second.empty()) return;
    std::vector<ext::Message> msgs;
    for (auto& o : shared.second) msgs.push_back(o.message);
    shared.first.bytes = ext::encode_datagram(msgs);
    shared.first.id = next_id_++;
    queue_.push_back(std::move(shared));
    shared = {};
  };
  for (auto& o : out) {
    // A directed message is queued at once while shared ones wait for a flush, so it can overtake
    // undirected messages that came before it.
    if (o.to) {
      std::pair<Datagram, std::vector<Outgoing>> d;
      d.first.to = o.to;
      d.first.bytes = ext::encode_datagram({&o.message, 1});
      d.first.id = next_id_++;
      d.second.push_back(std::move(o));
      queue_.push_back(std::move(d));
      continue;
    }
    std::vector<std::uint8_t> one;
    ext::encode(o.message, one);
    if (shared_size + one.size() > kMaxDatagram) flush_shared();
    shared_size += one.size();
    shared.second.push_back(std::move(o));
  }
  flush_shared();
}

bool ConnectionExtensions::has_pending() {
  if (table.has_outgoing()) pack();
  return !queue_.empty();
}

ConnectionExtensions::Datagram* ConnectionExtensions::front() {
  // Packing only appends to the deque, so a pointer returned earlier stays valid until the front
  // is removed.
  if (table.has_outgoing()) pack();
  return queue_.empty() ? nullptr : &queue_.front().first;
}

// Unreliable messages are forgotten here either way. Reliable ones wait under the datagram id for
// on_acked or on_lost; an unwritten datagram gets no such report, so they go back to the table at
// once.
void ConnectionExtensions::pop_front(bool written) {
  if (queue_.empty()) return;
  auto [d, msgs] = std::move(queue_.front());
  queue_.pop_front();
  std::vector<Outgoing> reliable;
  for (auto& m : msgs) {
    if (m.reliable) reliable.push_back(std::move(m));
  }
  if (reliable.empty()) return;
  if (written) {
    in_flight_[d.id] = std::move(reliable);
  } else {
    table.resend(std::move(reliable));
  }
}

// Unlike pop_front(false), this does not hand reliable messages back to the table.
void ConnectionExtensions::discard_front() {
  if (!queue_.empty()) queue_.pop_front();
}

void ConnectionExtensions::on_acked(std::uint64_t id) {
  in_flight_.erase(id);
}

// The entry is removed with the first report, so a repeated loss or a late acknowledgement of the
// same id finds nothing. Messages packed again travel under a new id.
void ConnectionExtensions::on_lost(std::uint64_t id) {
  auto it = in_flight_.find(id);
  if (it == in_flight_.end()) return;
  auto msgs = std::move(it->second);
  in_flight_.erase(it);
  table.resend(std::move(msgs));
}

}  // namespace quic::detail
