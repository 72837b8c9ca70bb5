#include "endpoint_core.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "crypto/random.hpp"

namespace quic::detail {

namespace {
constexpr std::uint8_t kTokenMagic = 0x4b;
constexpr std::size_t kMinStatelessResetLength = 21;
}  // namespace

EndpointCore::EndpointCore(boost::asio::any_io_executor ex, std::unique_ptr<DatagramSocket> sock,
                           EndpointConfig cfg)
    : executor(std::move(ex)),
      socket(std::move(sock)),
      config(std::move(cfg)),
      clock(config.clock ? config.clock : &runtime::current_clock()) {
  if (!config.signer) config.signer = make_random_hmac_signer();
  send_buf.resize(kMaxBatch * kMaxUdpPayload);
}

diagnostics::Result<void> EndpointCore::start() {
  local = socket->local_address();
  if (!local) return make_error(Errc::Socket, "the socket has no local address");
  local = to_ipv6(*local);
  auto c = tls::Credentials::from_seed(config.identity.secret_key);
  if (!c) return make_error(Errc::Tls, "cannot load the Ed25519 identity").with_source(std::move(c).error());
  credentials.emplace(std::move(*c));
  boost::asio::co_spawn(
      executor, [self = shared_from_this()]() { return self->recv_loop(); }, boost::asio::detached);
  return {};
}

std::size_t EndpointCore::max_segments() const {
  return std::max<std::size_t>(1, socket->max_transmit_segments());
}

boost::asio::awaitable<void> EndpointCore::recv_loop() {
  auto self = shared_from_this();
  Bytes buf(std::max<std::size_t>(1, socket->max_receive_segments()) * 1500 + 65536);
  for (;;) {
    RecvMeta meta;
    std::error_code ec;
    try {
      ec = co_await socket->receive(buf, meta);
    } catch (const std::exception&) {
      ec = std::make_error_code(std::errc::operation_canceled);
    }
    if (stopped) break;
    if (ec) {
      if (ec == std::errc::operation_canceled || ec.value() == boost::asio::error::operation_aborted ||
          ec == std::errc::bad_file_descriptor) {
        break;
      }
      continue;  // a transient receive error (an ICMP error report, say)
    }
    handle_datagram(meta, {buf.data(), std::min(meta.length, buf.size())});
  }
  idle_changed.notify_all();
}

void EndpointCore::handle_datagram(const RecvMeta& meta, std::span<const std::uint8_t> data) {
  std::size_t stride = meta.stride == 0 ? data.size() : meta.stride;
  Address from = to_ipv6(meta.source);
  for (std::size_t off = 0; off < data.size(); off += stride) {
    auto pkt = data.subspan(off, std::min(stride, data.size() - off));
    if (pkt.empty()) continue;
    ngtcp2_version_cid vc{};
    int rv = ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kCidLength);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
      // An unknown version: answer only datagrams large enough to carry a client's first flight.
      if (pkt.size() >= 1200 && config.server && !closed) {
        send_version_negotiation(from, {vc.scid, vc.scidlen}, {vc.dcid, vc.dcidlen});
      }
      continue;
    }
    if (rv != 0) continue;
    auto key = cid_key({vc.dcid, vc.dcidlen});
    if (auto it = by_cid.find(key); it != by_cid.end()) {
      if (auto c = it->second.lock()) {
        c->on_packet(from, meta.ecn, pkt);
        continue;
      }
    }
    if (pkt[0] & 0x80) {
      // A long header for no known connection: the first Initial of a new attempt, or junk.
      if (auto it = pending_by_dcid.find(key); it != pending_by_dcid.end() && !it->second.expired()) continue;
      ngtcp2_pkt_hd hd{};
      if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) continue;
      if (closed) {
        // A closed endpoint turns attempts away at once instead of letting them time out.
        IncomingState refused;
        refused.remote = from;
        refused.hd = hd;
        send_refusal(refused);
        continue;
      }
      auto in = std::make_shared<IncomingState>();
      in->ep = weak_from_this();
      in->remote = from;
      in->ecn = meta.ecn;
      in->packet.assign(pkt.begin(), pkt.end());
      in->hd = hd;
      if (hd.token.len > 0) {
        in->validated = check_address_token(from, {hd.token.base, hd.token.len});
      }
      // The header points into the datagram; keep pointers into our own copy instead.
      ngtcp2_pkt_hd own{};
      if (ngtcp2_accept(&own, in->packet.data(), in->packet.size()) == 0) in->hd = own;
      std::size_t limit = config.server ? config.server->max_pending_incoming : 64;
      if (incoming.size() >= limit) {
        send_refusal(*in);
        continue;
      }
      if (pending_by_dcid.size() > 4 * limit)
        std::erase_if(pending_by_dcid, [](auto& e) { return e.second.expired(); });
      pending_by_dcid[key] = in;
      incoming.push_back(std::move(in));
      incoming_changed.notify_all();
      continue;
    }
    // A short header for no known connection: a stateless reset of ours, or a packet for a
    // connection this endpoint forgot.
    if (pkt.size() >= kMinStatelessResetLength) {
      auto token = cid_key(pkt.subspan(pkt.size() - NGTCP2_STATELESS_RESET_TOKENLEN));
      if (auto it = by_reset_token.find(token); it != by_reset_token.end()) {
        if (auto c = it->second.lock()) {
          c->on_stateless_reset();
          continue;
        }
      }
    }
    maybe_send_stateless_reset(from, {vc.dcid, vc.dcidlen}, pkt.size());
  }
}

void EndpointCore::send_version_negotiation(const Address& to, std::span<const std::uint8_t> dcid,
                                            std::span<const std::uint8_t> scid) {
  std::array<std::uint8_t, 256> buf{};
  std::uint8_t unused = 0;
  crypto::random_fill({&unused, 1});
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  auto n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, dcid.data(), dcid.size(),
                                                scid.data(), scid.size(), versions, 1);
  if (n > 0)
    transmit(to, std::nullopt, {buf.data(), static_cast<std::size_t>(n)}, static_cast<std::size_t>(n));
}

void EndpointCore::maybe_send_stateless_reset(const Address& to, std::span<const std::uint8_t> dcid,
                                              std::size_t received) {
  // The reset is shorter than what provoked it, so two endpoints cannot loop on each other.
  if (received <= kMinStatelessResetLength + 1) return;
  std::size_t len = std::min<std::size_t>(received - 1, 43);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
  stateless_reset_token(dcid, token.data());
  std::array<std::uint8_t, 64> rand{};
  std::size_t randlen = len - NGTCP2_STATELESS_RESET_TOKENLEN;
  crypto::random_fill({rand.data(), randlen});
  std::array<std::uint8_t, 64> buf{};
  auto n = ngtcp2_pkt_write_stateless_reset(buf.data(), buf.size(), token.data(), rand.data(), randlen);
  if (n > 0)
    transmit(to, std::nullopt, {buf.data(), static_cast<std::size_t>(n)}, static_cast<std::size_t>(n));
}

void EndpointCore::send_refusal(const IncomingState& in) {
  // Initial keys come from the client's first destination ID, which the answer carries as
  // its source ID.
  std::array<std::uint8_t, 1500> buf{};
  auto n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), in.hd.version, &in.hd.scid,
                                                &in.hd.dcid, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n > 0)
    transmit(in.remote, std::nullopt, {buf.data(), static_cast<std::size_t>(n)}, static_cast<std::size_t>(n));
}

void EndpointCore::transmit(const Address& to, std::optional<Ecn> ecn, std::span<const std::uint8_t> data,
                            std::size_t segment) {
  if (stopped || data.empty()) return;
  if (!pending_.empty()) {
    // Keep the order: queue behind what waits already, within a bound.
    if (pending_.size() < 256) pending_.push_back({to, ecn, Bytes(data.begin(), data.end()), segment});
    return;
  }
  Transmit t;
  t.destination = to;
  t.ecn = ecn;
  t.contents = data;
  if (segment < data.size()) t.segment_size = segment;
  auto st = socket->try_send(t);
  if (st == SendStatus::WouldBlock) {
    pending_.push_back({to, ecn, Bytes(data.begin(), data.end()), segment});
    if (!writer_running_) {
      writer_running_ = true;
      boost::asio::co_spawn(
          executor, [self = shared_from_this()]() { return self->writer_loop(); }, boost::asio::detached);
    }
  }
}

void EndpointCore::wait_for_send(const std::shared_ptr<ConnectionCore>& c) {
  for (auto& w : waiting_send_) {
    if (w.lock() == c) return;
  }
  waiting_send_.push_back(c);
}

boost::asio::awaitable<void> EndpointCore::writer_loop() {
  auto self = shared_from_this();
  while (!pending_.empty() && !stopped) {
    co_await socket->writable();
    while (!pending_.empty() && !stopped) {
      auto& p = pending_.front();
      Transmit t;
      t.destination = p.to;
      t.ecn = p.ecn;
      t.contents = p.data;
      if (p.segment < p.data.size()) t.segment_size = p.segment;
      if (socket->try_send(t) == SendStatus::WouldBlock) break;
      pending_.pop_front();
    }
  }
  writer_running_ = false;
  auto waiting = std::move(waiting_send_);
  waiting_send_.clear();
  for (auto& w : waiting) {
    if (auto c = w.lock()) c->flush();
  }
}

void EndpointCore::mark_dirty(const std::shared_ptr<ConnectionCore>& c) {
  if (!c->dirty) {
    c->dirty = true;
    dirty_.push_back(c);
  }
  // Bounded batching: a steady stream of arrivals still gets answers.
  if (++since_flush_ >= 32) {
    flush_dirty();
    return;
  }
  if (!dirty_posted_) {
    dirty_posted_ = true;
    boost::asio::post(executor, [self = shared_from_this()] {
      self->dirty_posted_ = false;
      self->flush_dirty();
    });
  }
}

void EndpointCore::flush_dirty() {
  since_flush_ = 0;
  auto list = std::move(dirty_);
  dirty_.clear();
  for (auto& w : list) {
    if (auto c = w.lock()) {
      c->dirty = false;
      c->flush();
    }
  }
}

void EndpointCore::register_cid(std::span<const std::uint8_t> cid, const std::shared_ptr<ConnectionCore>& c) {
  by_cid[cid_key(cid)] = c;
}

void EndpointCore::unregister_cid(std::span<const std::uint8_t> cid) {
  by_cid.erase(cid_key(cid));
}

void EndpointCore::register_reset_token(std::span<const std::uint8_t> token,
                                        const std::shared_ptr<ConnectionCore>& c) {
  by_reset_token[cid_key(token)] = c;
}

void EndpointCore::unregister_reset_token(std::span<const std::uint8_t> token) {
  by_reset_token.erase(cid_key(token));
}

namespace {
// label || parts..., built without growing a vector piecewise.
Bytes concat(std::string_view label, std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::size_t total = label.size();
  for (auto p : parts) total += p.size();
  Bytes out(total);
  std::memcpy(out.data(), label.data(), label.size());
  std::size_t off = label.size();
  for (auto p : parts) {
    if (!p.empty()) std::memcpy(out.data() + off, p.data(), p.size());
    off += p.size();
  }
  return out;
}

Bytes token_signed_data(const Address& client, std::span<const std::uint8_t> body) {
  auto ip = to_ipv6(client).address().to_v6().to_bytes();
  return concat("address token", {std::span<const std::uint8_t>(ip.data(), ip.size()), body});
}

constexpr std::size_t kTokenBody = 1 + 8 + 8;
}  // namespace

void EndpointCore::stateless_reset_token(std::span<const std::uint8_t> cid, std::uint8_t* out) const {
  auto data = concat("stateless reset", {cid});
  Bytes sig(std::max<std::size_t>(config.signer->signature_length(), NGTCP2_STATELESS_RESET_TOKENLEN));
  config.signer->sign(data, {sig.data(), config.signer->signature_length()});
  std::memcpy(out, sig.data(), NGTCP2_STATELESS_RESET_TOKENLEN);
}

Bytes EndpointCore::make_address_token(const Address& client) const {
  // magic, issue time (8 bytes, big-endian nanoseconds), 8 random bytes, signature.
  const std::size_t sig_len = config.signer->signature_length();
  Bytes token(kTokenBody + sig_len);
  token[0] = kTokenMagic;
  std::uint64_t ts = now();
  for (int i = 0; i < 8; ++i)
    token[1 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ts >> ((7 - i) * 8));
  crypto::random_fill({token.data() + 9, 8});
  auto data = token_signed_data(client, {token.data(), kTokenBody});
  config.signer->sign(data, {token.data() + kTokenBody, sig_len});
  return token;
}

bool EndpointCore::check_address_token(const Address& client, std::span<const std::uint8_t> token) const {
  if (token.size() != kTokenBody + config.signer->signature_length() || token[0] != kTokenMagic) return false;
  auto body = token.first(kTokenBody);
  if (!config.signer->verify(token_signed_data(client, body), token.subspan(kTokenBody))) return false;
  std::uint64_t ts = 0;
  for (int i = 0; i < 8; ++i) ts = (ts << 8) | body[1 + static_cast<std::size_t>(i)];
  std::uint64_t t = now();
  auto lifetime = static_cast<std::uint64_t>(
      std::chrono::nanoseconds(config.server ? config.server->token_lifetime : std::chrono::seconds(0))
          .count());
  return ts <= t && t - ts <= lifetime;
}

void EndpointCore::remove(ConnectionCore* c) {
  for (const auto& key : c->local_cids) {
    auto it = by_cid.find(key);
    if (it != by_cid.end() && it->second.lock().get() == c) by_cid.erase(it);
  }
  c->local_cids.clear();
  for (const auto& key : c->reset_tokens) {
    auto it = by_reset_token.find(key);
    if (it != by_reset_token.end() && it->second.lock().get() == c) by_reset_token.erase(it);
  }
  c->reset_tokens.clear();
  auto keep = connections.find(c->stable_id);
  if (keep != connections.end()) {
    auto hold = keep->second;  // the connection may be freed with its map entry
    connections.erase(keep);
    boost::asio::post(executor, [hold] {});
  }
  idle_changed.notify_all();
}

void EndpointCore::close(std::uint64_t code, std::string_view reason) {
  closed = true;
  for (auto& in : incoming) {
    if (!in->decided) {
      in->decided = true;
      send_refusal(*in);
    }
  }
  incoming.clear();
  pending_by_dcid.clear();
  incoming_changed.notify_all();
  std::vector<std::shared_ptr<ConnectionCore>> all;
  for (auto& [id, c] : connections) all.push_back(c);
  for (auto& c : all) c->close_app(code, reason);
  idle_changed.notify_all();
}

void EndpointCore::shutdown() {
  if (!closed) close(0, "");
  // Without an owner, closing connections are not waited for: they go at once.
  std::vector<std::shared_ptr<ConnectionCore>> all;
  for (auto& [id, c] : connections) all.push_back(c);
  for (auto& c : all) c->abandon(make_error(Errc::EndpointClosed));
  stopped = true;
  socket->close();
}

}  // namespace quic::detail
