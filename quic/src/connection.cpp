// One QUIC connection over ngtcp2: TLS set-up, packet processing, the send loop, streams
// and datagrams.

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cstring>

#include "core.hpp"

namespace quic::detail {

namespace {

std::atomic<std::uint64_t> next_stable_id{1};

constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";

ConnectionCore* core_of(void* user_data) {
  return static_cast<ConnectionCore*>(user_data);
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnectionCore*>(ref->user_data)->conn;
}

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  auto* c = core_of(ud);
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  c->ep->stateless_reset_token({cid->data, cid->datalen}, token);
  c->ep->register_cid({cid->data, cid->datalen}, c->shared_from_this());
  c->local_cids.push_back(cid_key({cid->data, cid->datalen}));
  return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = core_of(ud);
  auto key = cid_key({cid->data, cid->datalen});
  c->ep->unregister_cid({cid->data, cid->datalen});
  std::erase(c->local_cids, key);
  return 0;
}

int dcid_status_cb(ngtcp2_conn*, int type, std::uint64_t, const ngtcp2_cid*, const std::uint8_t* token,
                   void* ud) {
  auto* c = core_of(ud);
  if (!token) return 0;
  std::span<const std::uint8_t> t(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  if (type == NGTCP2_CONNECTION_ID_STATUS_TYPE_ACTIVATE) {
    c->ep->register_reset_token(t, c->shared_from_this());
    c->reset_tokens.push_back(cid_key(t));
  } else {
    c->ep->unregister_reset_token(t);
    std::erase(c->reset_tokens, cid_key(t));
  }
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  auto* c = core_of(ud);
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c->tls, &proto) == 0) {
    c->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  if (c->state == ConnState::Handshaking) {
    c->state = ConnState::Established;
    c->ext->start(c->remote, c->ep->now());
  }
  if (c->side == Side::Server && c->conn) {
    auto token = c->ep->make_address_token(c->remote);
    ngtcp2_conn_submit_new_token(c->conn, token.data(), token.size());
  }
  c->changed.notify();
  return 0;
}

int recv_new_token_cb(ngtcp2_conn*, const ngtcp2_vec* token, void* ud) {
  auto* c = core_of(ud);
  if (token->len > 0 && token->len <= 256) {
    c->ep->client_tokens[unmap(c->remote).address().to_string()] =
        Bytes(token->base, token->base + token->len);
  }
  return 0;
}

int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* ud) {
  auto* c = core_of(ud);
  if (!ngtcp2_is_bidi_stream(id)) return 0;  // no unidirectional streams are offered
  auto s = c->make_stream(id);
  c->incoming_streams.push_back(s);
  c->changed.notify();
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void*) {
  auto* c = core_of(ud);
  auto s = c->find_stream(id);
  if (!s || s->rx_stopped || s->rx_reset) {
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  if (len > 0) {
    // Coalesce small arrivals into 64 KiB blocks: one allocation per block, not per packet.
    constexpr std::size_t kBlock = 64 * 1024;
    if (s->rx.empty() || s->rx.back().size() + len > s->rx.back().capacity()) {
      s->rx.push_back(c->take_block(std::max(kBlock, len)));
    }
    s->rx.back().insert(s->rx.back().end(), data, data + len);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  s->changed.notify();
  return 0;
}

int acked_stream_data_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud,
                         void*) {
  auto* c = core_of(ud);
  auto s = c->find_stream(id);
  if (!s) return 0;
  std::uint64_t end = offset + len;
  if (end > s->tx_acked) {
    c->tx_buffered -= std::min(c->tx_buffered, end - s->tx_acked);
    s->tx_acked = end;
    while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= s->tx_acked) {
      s->tx_base += s->tx.front().size();
      c->give_block(std::move(s->tx.front()));
      s->tx.pop_front();
      if (s->tx_skip > 0) {
        --s->tx_skip;
      } else {
        s->tx_skip_base = s->tx_base;
      }
    }
  }
  if (s->fin_sent && s->tx_acked >= s->tx_end) s->all_acked = true;
  s->changed.notify();
  c->changed.notify();
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud,
                    void*) {
  auto* c = core_of(ud);
  // A stream the peer opened is retired: it may open another.
  if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id))
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  auto s = c->find_stream(id);
  if (!s) return 0;
  s->closed = true;
  // The transport reports no STOP_SENDING of its own; a send half that this side neither
  // reset nor saw acknowledged was stopped by the peer, with the stream's error code.
  if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !s->reset_sent && !s->all_acked) {
    s->peer_stop = code;
  } else if (s->write_shut && !s->reset_sent && !s->all_acked && !s->peer_stop) {
    s->peer_stop = 0;
  }
  if (s->fin_sent && !s->reset_sent) s->all_acked = true;
  c->tx_buffered -= std::min(c->tx_buffered, s->tx_end - s->tx_acked);
  s->tx.clear();
  s->tx_base = s->tx_skip_base = s->tx_end;
  s->tx_skip = 0;
  s->tx_acked = s->tx_end;
  c->streams.erase(id);
  s->changed.notify();
  c->changed.notify();
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  auto* c = core_of(ud);
  auto s = c->find_stream(id);
  if (!s) return 0;
  if (!s->rx_fin || !s->rx.empty()) {
    s->rx_reset = code;
    s->rx.clear();
    s->rx_pos = 0;
  }
  s->changed.notify();
  return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto* c = core_of(ud);
  auto s = c->find_stream(id);
  if (!s) return 0;
  s->blocked = false;
  c->queue_stream(s);
  return 0;
}

int extend_max_streams_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
  core_of(ud)->changed.notify();
  return 0;
}

int recv_datagram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t* raw, std::size_t raw_len, void* ud) {
  auto* c = core_of(ud);
  auto app = c->ext->on_datagram({raw, raw_len}, c->packet_from, c->ep->now());
  if (!app) return 0;  // an extension datagram, handled
  const std::uint8_t* data = app->data();
  std::size_t len = app->size();
  std::size_t limit = c->config.datagram_receive_buffer_size.value_or(0);
  if (len > limit) return 0;
  // The oldest datagrams make room for new ones.
  while (!c->dgram_rx.empty() && c->dgram_rx_bytes + len > limit) {
    c->dgram_rx_bytes -= c->dgram_rx.front().size();
    c->dgram_rx.pop_front();
  }
  c->dgram_rx.emplace_back(data, data + len);
  c->dgram_rx_bytes += len;
  c->changed.notify();
  return 0;
}

int ack_datagram_cb(ngtcp2_conn*, std::uint64_t id, void* ud) {
  core_of(ud)->ext->on_acked(id);
  return 0;
}

int lost_datagram_cb(ngtcp2_conn*, std::uint64_t id, void* ud) {
  core_of(ud)->ext->on_lost(id);
  return 0;
}

int recv_stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  auto* c = core_of(ud);
  c->set_closed(Error{ErrorKind::Reset});
  return 0;
}

int verify_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnectionCore*>(ref->user_data);
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    c->verifier_rejected = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  unsigned int n = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &n);
  if (!peers || n == 0) {
    c->verifier_rejected = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  Bytes der(peers[0].data, peers[0].data + peers[0].size);
  if (!ed25519_from_spki_der(der) || !c->verifier || !c->verifier(c->server_name, der)) {
    c->verifier_rejected = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  c->peer_spki = std::move(der);
  return 0;
}

ngtcp2_callbacks make_callbacks(Side side) {
  ngtcp2_callbacks cb{};
  if (side == Side::Client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.dcid_status = dcid_status_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.recv_new_token = recv_new_token_cb;
  cb.stream_open = stream_open_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_stream_data_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  cb.extend_max_local_streams_bidi = extend_max_streams_cb;
  cb.recv_datagram = recv_datagram_cb;
  cb.ack_datagram = ack_datagram_cb;
  cb.lost_datagram = lost_datagram_cb;
  cb.recv_stateless_reset = recv_stateless_reset_cb;
  return cb;
}

Address from_ngtcp2(const ngtcp2_addr& a) {
  Address out;
  if (a.addrlen >= sizeof(sockaddr_in6) || a.addrlen == sizeof(sockaddr_in)) {
    std::memcpy(out.data(), a.addr, a.addrlen);
  }
  return out;
}

}  // namespace

Anchor::~Anchor() {
  if (auto c = conn.lock()) c->handles_dropped();
}

ConnectionCore::ConnectionCore(std::shared_ptr<EndpointCore> e, Side s, const TransportConfig& cfg)
    : ep(std::move(e)), side(s), stable_id(next_stable_id++), config(cfg), changed(ep->executor) {
  conn_ref.get_conn = get_conn;
  conn_ref.user_data = this;
  timer = std::make_unique<Timer>(*ep->clock, ep->executor);
  ext = std::make_unique<ConnectionExtensions>(side, config.paths,
                                               config.datagram_receive_buffer_size.has_value(),
                                               std::chrono::nanoseconds(config.initial_rtt));
}

ConnectionCore::~ConnectionCore() {
  if (timer) timer->cancel();
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

void ConnectionCore::fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  ngtcp2_transport_params_default(&p);
  s.initial_ts = ep->now();
  s.initial_rtt = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(config.initial_rtt).count());
  switch (config.congestion_control) {
    case CongestionControl::Cubic:
      s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
      break;
    case CongestionControl::NewReno:
      s.cc_algo = NGTCP2_CC_ALGO_RENO;
      break;
    case CongestionControl::Bbr:
      s.cc_algo = NGTCP2_CC_ALGO_BBR2;
      break;
  }
  bool pmtud = config.mtu_discovery.has_value() && !ep->socket->may_fragment();
  std::size_t upper = pmtud ? config.mtu_discovery->upper_bound : config.initial_mtu;
  s.max_tx_udp_payload_size = std::clamp<std::size_t>(upper, 1200, kMaxUdpPayload);
  s.no_pmtud = pmtud ? 0 : 1;
  constexpr std::uint64_t kVarintMax = (std::uint64_t{1} << 62) - 1;
  std::uint64_t window = std::min(config.receive_window, kVarintMax);
  std::uint64_t stream_window = std::min(config.stream_receive_window, kVarintMax);
  s.max_window = window;
  s.max_stream_window = stream_window;
  if (config.max_idle_timeout) {
    s.handshake_timeout =
        static_cast<ngtcp2_duration>(std::chrono::nanoseconds(*config.max_idle_timeout).count());
  }

  p.initial_max_stream_data_bidi_local = stream_window;
  p.initial_max_stream_data_bidi_remote = stream_window;
  p.initial_max_stream_data_uni = stream_window;
  p.initial_max_data = window;
  p.initial_max_streams_bidi = config.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = 0;  // unidirectional streams are not offered to applications
  p.max_idle_timeout =
      config.max_idle_timeout
          ? static_cast<ngtcp2_duration>(std::chrono::nanoseconds(*config.max_idle_timeout).count())
          : 0;
  // Extension messages travel in datagrams, so the peer may always send them; whether the
  // application takes datagrams is announced in the handshake.
  p.max_datagram_frame_size = 65535;
  p.active_connection_id_limit = 4;
  p.grease_quic_bit = ep->config.grease_fixed_bit ? 1 : 0;
}

Result<void> ConnectionCore::setup_tls(bool server, const std::vector<std::string>& alpns) {
  unsigned flags =
      (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA;
  if (server) flags |= GNUTLS_NO_TICKETS;
  if (gnutls_init(&tls, flags) != 0) return Error{ErrorKind::Tls, "cannot create a TLS session"};
  const char* err = nullptr;
  if (int rv = gnutls_priority_set_direct(tls, kPriority, &err); rv != 0) {
    return Error{ErrorKind::Tls, std::string("TLS priority: ") + gnutls_strerror(rv)};
  }
  if (int rv = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, ep->cred); rv != 0) {
    return Error{ErrorKind::Tls, gnutls_strerror(rv)};
  }
  if (server) {
    gnutls_certificate_server_set_request(tls, GNUTLS_CERT_REQUIRE);
    if (ngtcp2_crypto_gnutls_configure_server_session(tls) != 0)
      return Error{ErrorKind::Tls, "QUIC TLS setup"};
  } else {
    if (ngtcp2_crypto_gnutls_configure_client_session(tls) != 0)
      return Error{ErrorKind::Tls, "QUIC TLS setup"};
    if (!server_name.empty()) {
      gnutls_server_name_set(tls, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
    }
  }
  gnutls_session_set_ptr(tls, &conn_ref);
  gnutls_session_set_verify_function(tls, verify_cb);
  if (auto r = ext->attach(tls); !r) return r;
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns) {
    if (a.empty() || a.size() > 255)
      return Error{ErrorKind::InvalidArgument, "an ALPN protocol is empty or too long"};
    protos.push_back(
        {reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  }
  if (!protos.empty()) {
    unsigned aflags = server ? (GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE) : 0;
    if (gnutls_alpn_set_protocols(tls, protos.data(), static_cast<unsigned>(protos.size()), aflags) != 0) {
      return Error{ErrorKind::Tls, "cannot set the ALPN protocols"};
    }
  }
  return {};
}

Result<void> ConnectionCore::init_client(const Address& to, const ConnectOptions& options,
                                         const Bytes& token) {
  remote = to_ipv6(to);
  server_name = options.server_name;
  verifier = options.verifier;
  if (!verifier) return Error{ErrorKind::InvalidArgument, "no verifier for the server's key"};
  if (options.alpn_protocols.empty()) return Error{ErrorKind::InvalidArgument, "no ALPN protocol"};
  if (auto r = setup_tls(false, options.alpn_protocols); !r) return r;

  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = 16;
  scid.datalen = kCidLength;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  fill_sockaddr(*ep->local, local_sa, path.local);
  fill_sockaddr(remote, remote_sa, path.remote);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fill_settings(s, p);
  if (!token.empty()) {
    s.token.base = const_cast<std::uint8_t*>(token.data());
    s.token.len = token.size();
  }
  auto cb = make_callbacks(Side::Client);
  if (int rv =
          ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, this);
      rv != 0) {
    return Error{ErrorKind::Internal, ngtcp2_strerror(rv)};
  }
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  if (config.keep_alive_interval) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(*config.keep_alive_interval).count()));
  }
  ep->register_cid({scid.data, scid.datalen}, shared_from_this());
  local_cids.push_back(cid_key({scid.data, scid.datalen}));
  return {};
}

Result<void> ConnectionCore::init_server(const Address& from, const ngtcp2_pkt_hd& hd, bool) {
  remote = to_ipv6(from);
  const auto& server = *ep->config.server;
  verifier = server.client_verifier;
  if (!verifier) return Error{ErrorKind::InvalidArgument, "no verifier for client keys"};
  if (auto r = setup_tls(true, server.alpn_protocols); !r) return r;

  ngtcp2_cid scid{};
  scid.datalen = kCidLength;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  fill_sockaddr(*ep->local, local_sa, path.local);
  fill_sockaddr(remote, remote_sa, path.remote);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fill_settings(s, p);
  p.original_dcid = hd.dcid;
  p.stateless_reset_token_present = 1;
  ep->stateless_reset_token({scid.data, scid.datalen}, p.stateless_reset_token);
  auto cb = make_callbacks(Side::Server);
  if (int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, this);
      rv != 0) {
    return Error{ErrorKind::Internal, ngtcp2_strerror(rv)};
  }
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  if (config.keep_alive_interval) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(*config.keep_alive_interval).count()));
  }
  auto self = shared_from_this();
  ep->register_cid({scid.data, scid.datalen}, self);
  local_cids.push_back(cid_key({scid.data, scid.datalen}));
  // Retransmitted Initial packets still carry the client's first destination ID.
  ep->register_cid({hd.dcid.data, hd.dcid.datalen}, self);
  local_cids.push_back(cid_key({hd.dcid.data, hd.dcid.datalen}));
  return {};
}

Bytes ConnectionCore::take_block(std::size_t capacity) {
  if (!spare_blocks.empty() && spare_blocks.back().capacity() >= capacity) {
    Bytes b = std::move(spare_blocks.back());
    spare_blocks.pop_back();
    return b;
  }
  Bytes b;
  b.reserve(capacity);
  return b;
}

void ConnectionCore::give_block(Bytes&& b) {
  constexpr std::size_t kKeep = 64;  // 4 MiB of 64 KiB blocks at most
  if (spare_blocks.size() >= kKeep || b.capacity() < 64 * 1024) return;
  b.clear();
  spare_blocks.push_back(std::move(b));
}

std::shared_ptr<StreamCore> ConnectionCore::make_stream(std::int64_t id) {
  auto s = std::make_shared<StreamCore>(ep->executor, id);
  s->conn = weak_from_this();
  streams[id] = s;
  return s;
}

std::shared_ptr<StreamCore> ConnectionCore::find_stream(std::int64_t id) {
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second;
}

void ConnectionCore::queue_stream(const std::shared_ptr<StreamCore>& s) {
  if (s->queued || s->closed) return;
  bool pending = s->tx_sent < s->tx_end || (s->fin_requested && !s->fin_sent);
  if (!pending) return;
  s->queued = true;
  send_queue.push_back(s);
}

Error ConnectionCore::error_from_peer_close() {
  ngtcp2_connection_close_error cc{};
  ngtcp2_conn_get_connection_close_error(conn, &cc);
  Error e;
  e.code = cc.error_code;
  e.reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    e.kind = ErrorKind::ApplicationClosed;
  } else if (cc.error_code == NGTCP2_CONNECTION_REFUSED) {
    e.kind = ErrorKind::Refused;
  } else if (cc.error_code >= NGTCP2_CRYPTO_ERROR && cc.error_code < NGTCP2_CRYPTO_ERROR + 0x100) {
    int alert = static_cast<int>(cc.error_code - NGTCP2_CRYPTO_ERROR);
    e.kind = alert == GNUTLS_A_NO_APPLICATION_PROTOCOL ? ErrorKind::AlpnMismatch : ErrorKind::Tls;
    e.detail = "the peer sent TLS alert " + tls_alert_name(alert);
  } else {
    e.kind = ErrorKind::TransportError;
  }
  return e;
}

Error ConnectionCore::error_from_liberr(int rv) {
  if (rv == NGTCP2_ERR_CRYPTO) {
    if (verifier_rejected)
      return Error{ErrorKind::PeerRejected, server_name.empty() ? "" : "server " + server_name};
    int alert = ngtcp2_conn_get_tls_alert(conn);
    if (alert == GNUTLS_A_NO_APPLICATION_PROTOCOL) return Error{ErrorKind::AlpnMismatch};
    return Error{ErrorKind::Tls, "TLS alert " + tls_alert_name(alert)};
  }
  if (rv == NGTCP2_ERR_RECV_VERSION_NEGOTIATION || rv == NGTCP2_ERR_VERSION_NEGOTIATION_FAILURE) {
    return Error{ErrorKind::VersionMismatch};
  }
  return Error{ErrorKind::TransportError, ngtcp2_strerror(rv)};
}

void ConnectionCore::set_closed(Error why) {
  if (!close_error) close_error = std::move(why);
  if (ext) ext->table.on_connection_closed(ep->now());
  changed.notify();
  for (auto& [id, s] : streams) s->changed.notify();
  for (auto& s : incoming_streams) s->changed.notify();
}

void ConnectionCore::rearm_timer() {
  if (!conn || state == ConnState::Gone) return;
  if (state == ConnState::Closing || state == ConnState::Draining) return;  // the close timer runs
  auto expiry = ngtcp2_conn_get_expiry(conn);
  if (auto due = ext->table.next_deadline()) expiry = std::min<std::uint64_t>(expiry, *due);
  if (expiry == UINT64_MAX) {
    if (timer_armed) timer->cancel();
    timer_armed = false;
    return;
  }
  // An earlier wake-up is already set: it looks again when it fires. Moving the timer on
  // every packet would cost a system call each time.
  if (timer_armed && timer_deadline <= expiry) return;
  timer_armed = true;
  timer_deadline = expiry;
  std::weak_ptr<ConnectionCore> weak = weak_from_this();
  timer->schedule(expiry, [weak] {
    if (auto c = weak.lock()) c->on_timer();
  });
}

void ConnectionCore::finish_gone() {
  if (state == ConnState::Gone) return;
  state = ConnState::Gone;
  if (!close_error) close_error = Error{ErrorKind::LocallyClosed};
  timer->cancel();
  set_closed(*close_error);
  ep->remove(this);
}

void ConnectionCore::enter_draining() {
  if (state == ConnState::Closing || state == ConnState::Draining || state == ConnState::Gone) return;
  state = ConnState::Draining;
  set_closed(error_from_peer_close());
  auto pto = ngtcp2_conn_get_pto(conn);
  std::weak_ptr<ConnectionCore> weak = weak_from_this();
  timer_armed = false;
  timer->schedule(ep->now() + 3 * pto, [weak] {
    if (auto c = weak.lock()) c->finish_gone();
  });
}

void ConnectionCore::fail(Error why, bool send_close) {
  if (state == ConnState::Closing || state == ConnState::Draining || state == ConnState::Gone) return;
  set_closed(std::move(why));
  if (!send_close || !conn) {
    finish_gone();
    return;
  }
  ngtcp2_connection_close_error cc{};
  const Error& e = *close_error;
  if (e.kind == ErrorKind::LocallyClosed) {
    ngtcp2_connection_close_error_set_application_error(
        &cc, e.code, reinterpret_cast<const std::uint8_t*>(e.reason.data()), e.reason.size());
  } else if (e.kind == ErrorKind::PeerRejected || e.kind == ErrorKind::Tls ||
             e.kind == ErrorKind::AlpnMismatch) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn), nullptr,
                                                                0);
  } else {
    ngtcp2_connection_close_error_set_transport_error(&cc, NGTCP2_INTERNAL_ERROR, nullptr, 0);
  }
  close_packet.resize(kMaxUdpPayload);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, close_packet.data(), close_packet.size(),
                                              &cc, ep->now());
  if (n > 0) {
    close_packet.resize(static_cast<std::size_t>(n));
    ep->transmit(ext->routing() ? ext->table.send_address() : remote, std::nullopt, close_packet,
                 close_packet.size());
  } else {
    close_packet.clear();
  }
  state = ConnState::Closing;
  auto pto = ngtcp2_conn_get_pto(conn);
  std::weak_ptr<ConnectionCore> weak = weak_from_this();
  timer_armed = false;
  timer->schedule(ep->now() + 3 * pto, [weak] {
    if (auto c = weak.lock()) c->finish_gone();
  });
}

void ConnectionCore::close_app(std::uint64_t code, std::string_view reason) {
  Error e{ErrorKind::LocallyClosed};
  e.code = code;
  e.reason = std::string(reason.substr(0, 1024));
  fail(std::move(e), true);
}

void ConnectionCore::abandon(Error why) {
  if (state == ConnState::Gone) return;
  set_closed(std::move(why));
  finish_gone();
}

void ConnectionCore::on_stateless_reset() {
  if (state == ConnState::Gone) return;
  set_closed(Error{ErrorKind::Reset});
  finish_gone();
}

void ConnectionCore::handles_dropped() {
  if (state == ConnState::Handshaking || state == ConnState::Established) close_app(0, "");
}

void ConnectionCore::on_packet(const Address& from, std::optional<Ecn> ecn,
                               std::span<const std::uint8_t> packet) {
  auto self = shared_from_this();
  if (state == ConnState::Closing) {
    if (!close_packet.empty())
      ep->transmit(ext->routing() ? ext->table.send_address() : remote, std::nullopt, close_packet,
                   close_packet.size());
    return;
  }
  if (state == ConnState::Draining || state == ConnState::Gone) return;
  sockaddr_storage from_sa{};
  ngtcp2_path p = path;
  // With paths of our own the transport keeps one path and never migrates; which address a
  // packet came from is the path table's business.
  if (!ext->routing()) fill_sockaddr(from, from_sa, p.remote);
  packet_from = to_ipv6(from);
  ngtcp2_pkt_info pi{};
  pi.ecn = ecn ? static_cast<std::uint8_t>(*ecn) : 0;
  int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, packet.data(), packet.size(), ep->now());
  if (close_error && state != ConnState::Closing) {  // a stateless reset arrived
    finish_gone();
    return;
  }
  if (rv == 0) ext->table.on_packet_received(from, packet.size(), ep->now());
  if (rv != 0) {
    switch (rv) {
      case NGTCP2_ERR_DRAINING:
        enter_draining();
        return;
      case NGTCP2_ERR_CLOSING:
        return;
      case NGTCP2_ERR_DROP_CONN:
        abandon(Error{ErrorKind::TransportError, "connection dropped"});
        return;
      case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
        abandon(Error{ErrorKind::VersionMismatch});
        return;
      case NGTCP2_ERR_DISCARD_PKT:
        break;
      default:
        fail(error_from_liberr(rv), true);
        return;
    }
  }
  if (state == ConnState::Established && side == Side::Client && alpn.empty()) {
    fail(Error{ErrorKind::AlpnMismatch}, true);
    return;
  }
  // Answer once for everything this receive brought (fewer, fuller packets).
  ep->mark_dirty(self);
}

void ConnectionCore::on_timer() {
  if (state == ConnState::Gone) return;
  if (state == ConnState::Closing || state == ConnState::Draining) {
    finish_gone();
    return;
  }
  auto self = shared_from_this();
  timer_armed = false;
  auto now = ep->now();
  if (auto due = ext->table.next_deadline(); due && *due <= now) ext->table.on_timeout(now);
  if (now < ngtcp2_conn_get_expiry(conn)) {
    if (ext->has_pending()) {
      flush();
    } else {
      rearm_timer();
    }
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    abandon(Error{ErrorKind::TimedOut});
    return;
  }
  if (rv != 0) {
    fail(error_from_liberr(rv), true);
    return;
  }
  flush();
}

void ConnectionCore::flush() {
  if (!conn || state == ConnState::Closing || state == ConnState::Draining || state == ConnState::Gone)
    return;
  if (in_flush) {
    flush_again = true;
    return;
  }
  auto self = shared_from_this();
  in_flush = true;
  for (int round = 0; round < 4; ++round) {
    flush_again = false;
    if (ep->send_blocked()) {
      ep->wait_for_send(self);
      break;
    }
    const std::uint64_t ts = ep->now();
    const std::size_t pkt_max = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
    const std::size_t path_max = std::max<std::size_t>(1, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn));
    std::size_t max_pkts = std::min(ep->max_segments(), kMaxBatch);
    max_pkts = std::min(max_pkts, std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn) / path_max));
    std::uint8_t* buf = ep->send_buf.data();
    std::size_t off = 0, npkts = 0, seg = 0;
    int dgram_misses = 0;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    bool stop = false;
    auto destination = [&] {
      if (ext->routing()) return ext->table.send_address();
      return from_ngtcp2(ps.path.remote).port() ? from_ngtcp2(ps.path.remote) : remote;
    };
    // Extension datagrams go first, each in a packet of its own, so that a probe leaves on
    // the path it is for.
    for (int n = 0; n < 64 && !stop && ext->framed(); ++n) {
      auto* d = ext->front();
      if (!d) break;
      int accepted = 0;
      ngtcp2_vec dv{d->bytes.data(), d->bytes.size()};
      auto nw =
          ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf, pkt_max, &accepted, 0, d->id, &dv, 1, ts);
      if (nw < 0) {
        ext->discard_front();
        continue;
      }
      if (nw == 0) break;  // congestion or pacing: the next flush sends it
      Address to = accepted && d->to ? *d->to : destination();
      if (accepted) ext->pop_front(true);
      auto size = static_cast<std::size_t>(nw);
      ep->transmit(to, pi.ecn ? std::optional<Ecn>(static_cast<Ecn>(pi.ecn & 3)) : std::nullopt, {buf, size},
                   size);
      ext->table.on_packet_sent(to, size);
      if (ep->send_blocked()) {
        ep->wait_for_send(self);
        stop = true;
      }
    }
    auto send_batch = [&] {
      if (npkts == 0) return;
      Address to = destination();
      ext->table.on_packet_sent(to, off, npkts);
      ep->transmit(to, pi.ecn ? std::optional<Ecn>(static_cast<Ecn>(pi.ecn & 3)) : std::nullopt, {buf, off},
                   seg);
      off = 0;
      npkts = 0;
      if (ep->send_blocked()) {
        ep->wait_for_send(self);
        stop = true;
      }
    };
    for (int guard = 0; guard < 1'000'000 && !stop; ++guard) {
      ngtcp2_ssize nwrite = 0;
      std::shared_ptr<StreamCore> s;
      ngtcp2_ssize ndatalen = -1;
      bool sent_fin = false;
      if (!dgram_tx.empty()) {
        int accepted = 0;
        ngtcp2_vec dv{dgram_tx.front().data(), dgram_tx.front().size()};
        nwrite = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf + off, pkt_max, &accepted,
                                             NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &dv, 1, ts);
        // A datagram that did not fit goes into the next packet; one that keeps missing
        // (the path shrank under it) is dropped, as unreliable data may be.
        if (accepted || nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE ||
            (nwrite > 0 && ++dgram_misses >= 8)) {
          dgram_tx_bytes -= dgram_tx.front().size();
          dgram_tx.pop_front();
          dgram_misses = 0;
          if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) continue;
        }
        if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      } else {
        while (!send_queue.empty()) {
          auto& f = send_queue.front();
          bool pending = f->tx_sent < f->tx_end || (f->fin_requested && !f->fin_sent);
          if (f->closed || f->reset_sent || f->write_shut || f->blocked || !pending) {
            f->queued = false;
            send_queue.pop_front();
            continue;
          }
          s = f;
          break;
        }
        std::array<ngtcp2_vec, 8> vec{};
        std::size_t vcnt = 0;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        std::int64_t sid = -1;
        if (s) {
          sid = s->id;
          // Skip the chunks already handed over (their start offset is cached).
          while (s->tx_skip < s->tx.size() && s->tx_skip_base + s->tx[s->tx_skip].size() <= s->tx_sent) {
            s->tx_skip_base += s->tx[s->tx_skip].size();
            ++s->tx_skip;
          }
          std::uint64_t pos = s->tx_skip_base;
          for (std::size_t i = s->tx_skip; i < s->tx.size() && vcnt < vec.size(); ++i) {
            auto& chunk = s->tx[i];
            std::uint64_t from = std::max(pos, s->tx_sent) - pos;
            vec[vcnt++] = {chunk.data() + from, static_cast<std::size_t>(chunk.size() - from)};
            pos += chunk.size();
          }
          if (s->fin_requested && (vcnt == 0 || pos >= s->tx_end)) {
            flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            sent_fin = true;
          }
        }
        nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf + off, pkt_max, &ndatalen, flags, sid,
                                           vec.data(), vcnt, ts);
        if (s && ndatalen >= 0) {
          s->tx_sent += static_cast<std::uint64_t>(ndatalen);
          if (sent_fin && s->tx_sent >= s->tx_end) s->fin_sent = true;
        }
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
          s->blocked = true;
          continue;
        }
        if ((nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
          // The peer stopped the stream (the transport answered with RESET_STREAM).
          s->write_shut = true;
          s->changed.notify();
          continue;
        }
        if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      }
      if (nwrite < 0) {
        send_batch();
        fail(error_from_liberr(static_cast<int>(nwrite)), true);
        in_flush = false;
        return;
      }
      if (nwrite == 0) break;
      auto n = static_cast<std::size_t>(nwrite);
      if (npkts > 0 && n > seg) {
        // Segments of one transmit share a size; a larger packet starts the next transmit.
        Bytes tmp(buf + off, buf + off + n);
        send_batch();
        if (stop) break;  // the packet is lost; recovery resends its frames
        std::memcpy(buf, tmp.data(), n);
      }
      if (npkts == 0) seg = n;
      off += n;
      ++npkts;
      if (npkts >= max_pkts || n < seg) send_batch();
    }
    send_batch();
    // Pacing starts once the handshake is done: before it, the pacing rate comes from the
    // initial round-trip estimate alone (a third of a second), which would stretch every
    // handshake flight for nothing.
    if (state == ConnState::Established) ngtcp2_conn_update_pkt_tx_time(conn, ts);
    if (!flush_again || stop) break;
  }
  in_flush = false;
  rearm_timer();
}

void ConnectionCore::extend_read(StreamCore& s, std::size_t n) {
  if (!conn || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
  ngtcp2_conn_extend_max_offset(conn, n);
}

std::optional<std::size_t> ConnectionCore::max_datagram_size() const {
  if (!conn || state != ConnState::Established) return std::nullopt;
  const auto* params = ngtcp2_conn_get_remote_transport_params(conn);
  if (!params || params->max_datagram_frame_size == 0) return std::nullopt;
  if (ext->framed() && !ext->peer()->takes_app_datagrams) return std::nullopt;
  // Short header (1 + connection ID + 4-byte packet number), AEAD tag, frame type and length.
  std::size_t dcid_len = ngtcp2_conn_get_dcid(conn)->datalen;
  std::size_t overhead = 1 + dcid_len + 4 + 16 + 1 + 2;
  std::size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  std::size_t by_path = path_max > overhead ? path_max - overhead : 0;
  std::size_t by_peer = params->max_datagram_frame_size > 3 ? params->max_datagram_frame_size - 3 : 0;
  std::size_t most = std::min(by_path, by_peer);
  if (ext->framed()) most = most > 0 ? most - 1 : 0;  // the leading byte
  return most;
}

std::chrono::nanoseconds ConnectionCore::rtt() const {
  if (!conn) return {};
  ngtcp2_conn_stat st{};
  ngtcp2_conn_get_conn_stat(conn, &st);
  return std::chrono::nanoseconds(st.smoothed_rtt);
}

}  // namespace quic::detail
