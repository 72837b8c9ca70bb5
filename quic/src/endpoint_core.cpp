#include "endpoint_core.hpp"

#include <malloc.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <string_view>

#include "client_initial.hpp"
#include "connection_core.hpp"
#include "crypto/random.hpp"

namespace quic::detail {

namespace {

// The smallest short-header packet this endpoint can receive: the first byte, one of its
// connection IDs, and the header-protection sample four bytes after the packet number starts.
// Anything shorter is not a packet, so it gets no stateless reset.
constexpr std::size_t kMinShortHeaderPacket = 1 + kCidLength + 4 + NGTCP2_HP_SAMPLELEN;
// RFC 9000 §10.3: a stateless reset looks like a short-header packet of at least this size.
constexpr std::size_t kMinStatelessReset = 21;
constexpr std::size_t kMaxStatelessReset = 43;
// A receive that keeps finding datagrams answers its connections after this many packets.
constexpr std::size_t kAnswerEveryPackets = 16;

std::shared_ptr<KeyedSigner> signer_of(EndpointConfig& config) {
  if (!config.signer) config.signer = make_random_hmac_signer();
  return config.signer;
}

std::chrono::nanoseconds token_lifetime(const EndpointConfig& config) {
  return config.server ? std::chrono::nanoseconds(config.server->token_lifetime) : std::chrono::nanoseconds(0);
}

AttemptTable::Limits attempt_limits(const EndpointConfig& config) {
  AttemptTable::Limits limits;
  if (config.server) {
    limits.retry_threshold = config.server->retry_threshold;
    limits.max_handshakes = config.server->max_handshakes;
    limits.max_queued = config.server->max_pending_incoming;
  }
  return limits;
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLength;
  crypto::random_fill({cid.data, cid.datalen});
  return cid;
}

}  // namespace

EndpointCore::EndpointCore(boost::asio::any_io_executor ex, std::unique_ptr<DatagramSocket> sock,
                           EndpointConfig cfg)
    : ConnectionHost(std::move(ex), cfg.clock ? *cfg.clock : runtime::current_clock()),
      socket(std::move(sock)),
      config(std::move(cfg)),
      tokens(signer_of(config), token_lifetime(config)),
      attempts(attempt_limits(config)),
      replies_(config.stateless_replies.per_second, config.stateless_replies.burst, to_ns(clock->now())),
      expiry_timer_(std::make_unique<CallbackTimer>(*clock, executor)),
      trim_timer_(std::make_unique<CallbackTimer>(*clock, executor)) {}

diagnostics::Result<void> EndpointCore::start() {
  local = socket->local_address();
  if (!local) return make_error(Errc::Socket, "the socket has no local address");
  local = to_ipv6(*local);
  auto c = tls::Credentials::from_seed(config.identity.secret_key);
  if (!c) return make_error(Errc::Tls, "cannot load the Ed25519 identity").with_source(std::move(c).error());
  credentials.emplace(std::move(*c));
  start_loop(recv_loop());
  return {};
}

namespace {
// Keeps the endpoint alive from the moment a loop is handed over, not only once it first runs.
boost::asio::awaitable<void> holding(std::shared_ptr<EndpointCore> /*self*/, boost::asio::awaitable<void> loop) {
  co_await std::move(loop);
}
}  // namespace

void EndpointCore::start_loop(boost::asio::awaitable<void> loop) {
  auto held = holding(shared_from_this(), std::move(loop));
  if (config.spawn) {
    config.spawn(std::move(held));
    return;
  }
  boost::asio::co_spawn(executor, std::move(held), boost::asio::detached);
}

void EndpointCore::network_changed(const std::shared_ptr<const NetworkHint>& hint) {
  std::vector<std::shared_ptr<ConnectionCore>> all;
  for (auto& [id, c] : connections) all.push_back(c);
  for (auto& c : all) {
    c->ext().network_changed(*hint, now());
    c->flush();
  }
}

std::size_t EndpointCore::max_segments() const {
  return std::max<std::size_t>(1, socket->max_transmit_segments());
}

boost::asio::awaitable<void> EndpointCore::recv_loop() {
  auto self = shared_from_this();
  // Left unfilled: a socket that receives in place of its own leaves it unwritten, and the
  // others write only the pages of the largest receive so far.
  const std::size_t size = std::max<std::size_t>(1, socket->max_receive_segments()) * 1500 + 65536;
  const auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  const std::span<std::uint8_t> buf(storage.get(), size);
  for (;;) {
    RecvMeta meta;
    std::error_code ec;
    // Where the socket left the datagrams: in `buf`, or in its own memory until the next receive.
    std::span<const std::uint8_t> data;
    try {
      ec = co_await socket->receive_in_place(buf, meta, data);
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
    handle_datagram(meta, data.first(std::min(meta.length, data.size())));
  }
  idle_changed.notify_all();
}

void EndpointCore::handle_datagram(const RecvMeta& meta, std::span<const std::uint8_t> data) {
  std::size_t stride = meta.stride == 0 ? data.size() : meta.stride;
  Address from = to_ipv6(meta.source);
  // The segments of one receive arrived together: one clock reading serves them all, read again
  // only after this endpoint sent something in between (a packet acknowledged later must not
  // look acknowledged before it left). Runs of segments for one connection ID find their
  // connection once while the table of IDs stays as it was.
  std::uint64_t ts = now();
  std::uint64_t flushes = flushes_;
  std::shared_ptr<ConnectionCore> last;
  std::string last_key;
  std::uint64_t last_generation = 0;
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
    if (flushes_ != flushes) {
      ts = now();
      flushes = flushes_;
    }
    const std::string_view dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    if (last && last_generation == cid_generation_ && dcid == last_key) {
      last->on_packet(from, meta.ecn, pkt, ts);
      continue;
    }
    auto key = cid_key({vc.dcid, vc.dcidlen});
    if (auto it = by_cid.find(key); it != by_cid.end()) {
      if (auto c = it->second.lock()) {
        last = c;
        last_key = std::move(key);
        last_generation = cid_generation_;
        c->on_packet(from, meta.ecn, pkt, ts);
        continue;
      }
    }
    if (pkt[0] & 0x80) {
      on_first_initial(from, meta.ecn, pkt);
      continue;
    }
    // A short header for no known connection: a stateless reset of ours, or a packet for a
    // connection this endpoint forgot.
    if (pkt.size() >= kMinStatelessReset) {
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

void EndpointCore::on_first_initial(const Address& from, std::optional<Ecn> ecn,
                                    std::span<const std::uint8_t> pkt) {
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kCidLength) != 0) return;
  // A client repeating the first Initial of an attempt that waits already.
  if (attempts.holds({vc.dcid, vc.dcidlen})) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return;
  // Only a real first flight costs anything from here on.
  if (!client_initial_decrypts(pkt)) {
    ++counts_.initials_undecryptable;
    return;
  }
  if (closed) {
    // A closed endpoint turns attempts away at once instead of letting them time out.
    ++counts_.attempts_refused;
    send_refusal(from, hd);
    return;
  }
  const std::uint64_t t = now();
  const std::span<const std::uint8_t> token(hd.token, hd.tokenlen);
  bool validated = false;
  std::optional<ngtcp2_cid> original_dcid;
  if (AddressTokens::is_retry_token(token)) {
    original_dcid = tokens.check_retry_token(from, token, hd.dcid, t);
    if (!original_dcid) {
      // The client takes no second Retry: tell it at once rather than let it time out.
      ++counts_.attempts_refused;
      send_refusal(from, hd, NGTCP2_INVALID_TOKEN);
      return;
    }
    validated = true;
  } else if (!token.empty()) {
    validated = tokens.check_new_token(from, token, t);  // an invalid one counts as none
  }
  switch (attempts.admit(validated, running_handshakes_)) {
    case AttemptTable::Admission::Refuse:
      ++counts_.attempts_refused;
      send_refusal(from, hd);
      return;
    case AttemptTable::Admission::Retry:
      send_retry(from, hd);
      return;
    case AttemptTable::Admission::Queue:
      break;
  }
  auto in = std::make_shared<IncomingState>();
  in->ep = weak_from_this();
  in->remote = from;
  in->ecn = ecn;
  in->packet.assign(pkt.begin(), pkt.end());
  in->validated = validated;
  in->original_dcid = original_dcid;
  in->arrived = t;
  const auto timeout = config.server ? config.server->handshake_timeout : ServerConfig{}.handshake_timeout;
  in->deadline = t + static_cast<std::uint64_t>(std::chrono::nanoseconds(timeout).count());
  // The header points into the datagram; keep pointers into our own copy instead.
  if (ngtcp2_accept(&in->hd, in->packet.data(), in->packet.size()) != 0) return;
  attempts.add(std::move(in), {vc.dcid, vc.dcidlen});
  arm_expiry();
  incoming_changed.notify_all();
}

bool EndpointCore::reply_allowed() {
  if (replies_.take(now())) return true;
  ++counts_.replies_dropped;
  return false;
}

void EndpointCore::send_version_negotiation(const Address& to, std::span<const std::uint8_t> dcid,
                                            std::span<const std::uint8_t> scid) {
  if (!reply_allowed()) return;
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
  if (received < kMinShortHeaderPacket || !reply_allowed()) return;
  // The reset is shorter than what provoked it, so two endpoints cannot loop on each other.
  const std::size_t len = std::min(received - 1, kMaxStatelessReset);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
  tokens.stateless_reset_token(dcid, token.data());
  std::array<std::uint8_t, 64> rand{};
  std::size_t randlen = len - NGTCP2_STATELESS_RESET_TOKENLEN;
  crypto::random_fill({rand.data(), randlen});
  std::array<std::uint8_t, 64> buf{};
  auto n = ngtcp2_pkt_write_stateless_reset(buf.data(), buf.size(), token.data(), rand.data(), randlen);
  if (n > 0) {
    ++counts_.stateless_resets_sent;
    transmit(to, std::nullopt, {buf.data(), static_cast<std::size_t>(n)}, static_cast<std::size_t>(n));
  }
}

void EndpointCore::send_refusal(const Address& to, const ngtcp2_pkt_hd& hd, std::uint64_t code) {
  if (!reply_allowed()) return;
  // Initial keys come from the client's first destination ID, which the answer carries as
  // its source ID.
  std::array<std::uint8_t, 256> buf{};
  auto n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid, code,
                                                nullptr, 0);
  if (n > 0) transmit(to, std::nullopt, {buf.data(), static_cast<std::size_t>(n)}, static_cast<std::size_t>(n));
}

void EndpointCore::send_retry(const Address& to, const ngtcp2_pkt_hd& hd) {
  // The client answers to the Retry's source ID, which the token names, so nothing about the
  // attempt needs keeping here.
  const ngtcp2_cid retry_scid = random_cid();
  auto token = tokens.make_retry_token(to, retry_scid, hd.dcid, now());
  if (!token) return;
  std::array<std::uint8_t, 256> buf{};
  auto n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &retry_scid, &hd.dcid,
                                     token->data(), token->size());
  if (n <= 0) return;
  ++counts_.retries_sent;
  transmit(to, std::nullopt, {buf.data(), static_cast<std::size_t>(n)}, static_cast<std::size_t>(n));
}

void EndpointCore::decide(IncomingState& in) {
  attempts.decide(in);
  live_dropped();
}

void EndpointCore::live_dropped() {
  if (!burst_.update(connections.size() + attempts.undecided()) || trim_armed_ || stopped) return;
  // A little later: what a connection holds is freed after it leaves the table (its handles,
  // the tasks that waited on it), and a walk of the heap per closing connection would cost.
  trim_armed_ = true;
  trim_timer_->schedule(to_ns(clock->now()) + kTrimDelayNs, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->trim_armed_ = false;
    malloc_trim(0);
  });
}

void EndpointCore::arm_expiry() {
  if (expiry_armed_ || stopped) return;
  const auto due = attempts.next_deadline();
  if (!due) return;
  expiry_armed_ = true;
  std::weak_ptr<EndpointCore> weak = weak_from_this();
  expiry_timer_->schedule(*due, [weak] {
    if (auto self = weak.lock()) self->on_expiry();
  });
}

void EndpointCore::expire_attempts() {
  const auto expired = attempts.expire(now());
  counts_.attempts_expired += expired;
  if (expired > 0) live_dropped();
}

void EndpointCore::on_expiry() {
  expiry_armed_ = false;
  expire_attempts();
  arm_expiry();
}

EndpointStats EndpointCore::stats() const {
  EndpointStats s = counts_;
  s.handshakes_in_progress = attempts.undecided() + running_handshakes_;
  s.queued_attempts = attempts.queued();
  return s;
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
      start_loop(writer_loop());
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
  if (!c->routes().dirty) {
    c->routes().dirty = true;
    dirty_.push_back(c);
  }
  // Bounded batching: a steady stream of arrivals still gets answers, several in each of the
  // sender's windows. The sender's congestion controller grows its window only up to about three
  // times the highest delivery rate it measured × its smallest round trip. Answered once a window,
  // it measures little more than the window over the loaded round trip, and a connection whose
  // smallest round trip was one quick idle exchange stays held at a small window; answers after
  // 16 packets measure higher rates and loosen that hold, at no cost to a bulk transfer (after 8
  // they cost it about a tenth).
  if (++since_flush_ >= kAnswerEveryPackets) {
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
  ++flushes_;
  auto list = std::move(dirty_);
  dirty_.clear();
  for (auto& w : list) {
    if (auto c = w.lock()) {
      c->routes().dirty = false;
      c->flush();
    }
  }
}

void EndpointCore::remember_token(const Address& server, Bytes token) {
  client_tokens[unmap(server).address().to_string()] = std::move(token);
}

void EndpointCore::register_cid(std::span<const std::uint8_t> cid, const std::shared_ptr<ConnectionCore>& c) {
  by_cid[cid_key(cid)] = c;
  ++cid_generation_;
}

void EndpointCore::unregister_cid(std::span<const std::uint8_t> cid) {
  by_cid.erase(cid_key(cid));
  ++cid_generation_;
}

void EndpointCore::register_reset_token(std::span<const std::uint8_t> token,
                                        const std::shared_ptr<ConnectionCore>& c) {
  by_reset_token[cid_key(token)] = c;
}

void EndpointCore::unregister_reset_token(std::span<const std::uint8_t> token) {
  by_reset_token.erase(cid_key(token));
}

void EndpointCore::remove(ConnectionCore* c) {
  for (const auto& key : c->routes().local_cids) {
    auto it = by_cid.find(key);
    if (it != by_cid.end() && it->second.lock().get() == c) {
      by_cid.erase(it);
      ++cid_generation_;
    }
  }
  c->routes().local_cids.clear();
  for (const auto& key : c->routes().reset_tokens) {
    auto it = by_reset_token.find(key);
    if (it != by_reset_token.end() && it->second.lock().get() == c) by_reset_token.erase(it);
  }
  c->routes().reset_tokens.clear();
  auto keep = connections.find(c->stable_id());
  if (keep != connections.end()) {
    auto hold = keep->second;  // the connection may be freed with its map entry
    connections.erase(keep);
    boost::asio::post(executor, [hold] {});
  }
  idle_changed.notify_all();
  live_dropped();
}

void EndpointCore::close(std::uint64_t code, std::string_view reason) {
  closed = true;
  for (auto& in : attempts.take_queued()) send_refusal(in->remote, in->hd);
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
  expiry_timer_->cancel();
  trim_timer_->cancel();
  socket->close();
}

}  // namespace quic::detail
