// Setting a connection up: its TLS session, its transport settings, and the transport's
// connection object for either side.

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "connection_callbacks.hpp"
#include "connection_core.hpp"
#include "crypto/random.hpp"
#include "ngtcp2_address.hpp"
#include "tls/session.hpp"
#include "transport_memory.hpp"

namespace quic::detail {

namespace {

std::atomic<std::uint64_t> next_stable_id{1};

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnectionCore*>(ref->user_data)->transport();
}

ngtcp2_cid random_cid(std::size_t length) {
  ngtcp2_cid cid{};
  cid.datalen = length;
  crypto::random_fill({cid.data, cid.datalen});
  return cid;
}

ngtcp2_duration duration(std::chrono::nanoseconds d) {
  return static_cast<ngtcp2_duration>(d.count());
}

// Datagram sizes Path MTU discovery tries below the route's own limit, largest first: jumbo
// Ethernet, Ethernet under IPv4 and IPv6, PPPoE, and three common tunnels (IPv6 headers).
constexpr std::array<std::uint16_t, 7> kProbeSizes = {9000 - 48, 1500 - 28, 1500 - 48, 1492 - 48,
                                                      1454 - 48, 1390 - 48, 1280 - 48};

// X.509 sessions under QUIC: TLS 1.3 only, the cipher suites QUIC protects packets with, no
// middlebox-compatibility records.
constexpr const char* kX509QuicPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

}  // namespace

ConnectionCore::ConnectionCore(std::shared_ptr<ConnectionHost> h, Side s,
                               std::shared_ptr<const TransportConfig> cfg)
    : host_(std::move(h)),
      side_(s),
      stable_id_(next_stable_id++),
      config_owner_(std::move(cfg)),
      config_(*config_owner_) {
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
  timer_ = std::make_unique<CallbackTimer>(*host_->clock, host_->executor);
  ext_ = std::make_unique<ConnectionExtensions>(
      side_, config_.paths, config_.datagram_receive_buffer_size.has_value(),
      std::chrono::nanoseconds(config_.initial_rtt), [this] { changed_.notify_all(); });
}

ConnectionCore::~ConnectionCore() {
  if (timer_) timer_->cancel();
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

void ConnectionCore::fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, ProbeSizes& probes) {
  ngtcp2_settings_default(&s);
  ngtcp2_transport_params_default(&p);
  s.initial_ts = host_->now();
  s.initial_rtt = duration(config_.initial_rtt);
  switch (config_.congestion_control) {
    case CongestionControl::Cubic:
      s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
      break;
    case CongestionControl::NewReno:
      s.cc_algo = NGTCP2_CC_ALGO_RENO;
      break;
    case CongestionControl::Bbr:
      s.cc_algo = NGTCP2_CC_ALGO_BBR;
      break;
  }
  const bool pmtud = config_.mtu_discovery.has_value() && !host_->may_fragment();
  const auto route = pmtud ? host_->max_payload_to(remote_) : std::nullopt;
  if (pmtud && !route) {
    // The socket stands in front of paths it cannot tell apart by route (relayed ones among
    // them), and the transport's discovery would learn one size for all of them, with no way
    // to lower it when traffic moves to a path that carries less. The path table learns each
    // path's size instead, and every send is cut to the bound of the path it goes on.
    sizes_per_path_ = true;
    s.no_pmtud = 1;
    s.no_tx_udp_payload_size_shaping = 1;
    s.max_tx_udp_payload_size =
        std::clamp<std::size_t>(config_.mtu_discovery->upper_bound, 1200, kLargestUdpPayload);
    p.max_udp_payload_size = std::max<std::size_t>(s.max_tx_udp_payload_size, kMaxUdpPayload);
  } else {
    fill_size_discovery(s, p, probes, pmtud, route);
  }
  const std::uint64_t window = std::min(config_.receive_window, ext::kMaxVarint);
  const std::uint64_t stream_window = std::min(config_.stream_receive_window, ext::kMaxVarint);
  s.max_window = window;
  s.max_stream_window = stream_window;
  if (config_.max_idle_timeout) s.handshake_timeout = duration(*config_.max_idle_timeout);
  if (side_ == Side::Server && host_->endpoint_config().server)
    s.handshake_timeout = duration(host_->endpoint_config().server->handshake_timeout);

  p.initial_max_stream_data_bidi_local = stream_window;
  p.initial_max_stream_data_bidi_remote = stream_window;
  p.initial_max_stream_data_uni = stream_window;
  p.initial_max_data = window;
  p.initial_max_streams_bidi = config_.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = 0;  // unidirectional streams are not offered to applications
  p.max_idle_timeout = config_.max_idle_timeout ? duration(*config_.max_idle_timeout) : 0;
  // Extension messages travel in datagrams, so the peer may always send them; whether the
  // application takes datagrams is announced in the handshake.
  p.max_datagram_frame_size = 65535;
  p.active_connection_id_limit = 4;
  p.grease_quic_bit = host_->endpoint_config().grease_fixed_bit ? 1 : 0;
}

void ConnectionCore::fill_size_discovery(ngtcp2_settings& s, ngtcp2_transport_params& p, ProbeSizes& probes,
                                         bool pmtud, std::optional<std::size_t> route) {
  std::size_t upper = config_.initial_mtu;
  if (pmtud) upper = std::min<std::size_t>(config_.mtu_discovery->upper_bound, route.value_or(kMaxUdpPayload));
  s.max_tx_udp_payload_size = std::clamp<std::size_t>(upper, 1200, kLargestUdpPayload);
  // The peer's packets keep to the same bound, as the transport keeps a decrypt buffer as large
  // as the largest packet it received for the life of the connection; never below what any path
  // is taken to carry (a socket that may fragment sends small packets for its own sake only).
  p.max_udp_payload_size = std::max<std::size_t>(s.max_tx_udp_payload_size, kMaxUdpPayload);
  s.no_pmtud = pmtud ? 0 : 1;
  // Largest first: the route's own limit is what most paths carry, and each size that fails
  // costs a few probe timeouts before the next is tried.
  static_assert(std::tuple_size_v<ProbeSizes> >= kProbeSizes.size() + 1);
  std::size_t probe_count = 0;
  if (pmtud) {
    probes[probe_count++] = static_cast<std::uint16_t>(s.max_tx_udp_payload_size);
    for (const std::uint16_t size : kProbeSizes)
      if (size < probes[probe_count - 1] && size > 1200) probes[probe_count++] = size;
    if (probes[0] > 1200) {
      s.pmtud_probes = probes.data();
      s.pmtud_probeslen = probe_count;  // the transport copies them
    }
  }
}

diagnostics::Result<void> ConnectionCore::setup_tls(const std::vector<std::string>& alpns) {
  const bool server = side_ == Side::Server;
  const bool x509 = server ? host_->endpoint_config().server->x509 != nullptr : peer_.x509_check.has_value();
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (!x509) flags |= tls::kSessionInitFlags;
  if (server) flags |= GNUTLS_NO_TICKETS;
  if (gnutls_init(&tls_, flags) != 0) return make_error(Errc::Tls, "cannot create a TLS session");
  diagnostics::Result<void> configured;
  if (!x509) {
    configured = tls::configure_session(tls_, server ? tls::Role::Server : tls::Role::Client,
                                        host_->identity(), peer_.server_name);
  } else if (server) {
    configured = tls::configure_x509_server(tls_, *host_->endpoint_config().server->x509, kX509QuicPriority);
  } else {
    const auto identity = tls::ServerIdentity::parse(peer_.server_name);
    if (!identity) return make_error(Errc::InvalidArgument, "the server name is neither a DNS name nor an address");
    peer_.x509_trust = peer_.x509_check->trust;
    if (!peer_.x509_trust) {
      auto none = tls::X509Trust::none();
      if (!none) return make_error(Errc::Tls, "TLS session set-up").with_source(std::move(none).error());
      peer_.x509_trust = std::move(*none);
    }
    // The chain is checked by verify_x509_peer, which tells a refused server from a failed handshake.
    configured = tls::configure_x509_client(tls_, *peer_.x509_trust, *identity);
    const char* err_pos = nullptr;
    if (configured && gnutls_priority_set_direct(tls_, kX509QuicPriority, &err_pos) != 0)
      return make_error(Errc::Tls, "cannot set the TLS priorities");
  }
  if (!configured) return make_error(Errc::Tls, "TLS session set-up").with_source(std::move(configured).error());
  const int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                        : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (rv != 0) return make_error(Errc::Tls, "QUIC TLS setup");
  gnutls_session_set_ptr(tls_, &conn_ref_);
  gnutls_session_set_keylog_function(tls_, keep_exporter_secret);
  if (!x509) {
    gnutls_session_set_verify_function(tls_, verify_peer);
  } else if (!server) {
    gnutls_session_set_verify_function(tls_, verify_x509_peer);
  }
  if (auto r = ext_->attach(tls_); !r) return r;
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns) {
    if (a.empty() || a.size() > 255)
      return make_error(Errc::InvalidArgument, "an ALPN protocol is empty or too long");
    protos.push_back(
        {reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  }
  if (!protos.empty()) {
    const unsigned aflags = server ? (GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE) : 0;
    if (gnutls_alpn_set_protocols(tls_, protos.data(), static_cast<unsigned>(protos.size()), aflags) != 0) {
      return make_error(Errc::Tls, "cannot set the ALPN protocols");
    }
  }
  return {};
}

diagnostics::Result<void> ConnectionCore::create_conn(const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                                      std::uint32_t version,
                                                      std::span<const std::uint8_t> token,
                                                      const IncomingState* attempt) {
  fill_sockaddr(host_->local_address(), local_sa_, path_.local);
  fill_sockaddr(remote_, remote_sa_, path_.remote);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  ProbeSizes probes{};
  fill_settings(s, p, probes);
  // The transport copies the token.
  s.token = token.data();
  s.tokenlen = token.size();
  if (attempt) {
    // The handshake deadline counts from the first Initial, not from the owner's accept().
    s.initial_ts = attempt->arrived;
    if (attempt->original_dcid) {
      // After a Retry the client's first destination ID is the one its token named, and the
      // Retry's source ID is the one it uses now.
      p.original_dcid = *attempt->original_dcid;
      p.retry_scid = attempt->hd.dcid;
      p.retry_scid_present = 1;
    } else {
      p.original_dcid = attempt->hd.dcid;
    }
    p.original_dcid_present = 1;
    if (!token.empty())
      s.token_type = attempt->original_dcid ? NGTCP2_TOKEN_TYPE_RETRY : NGTCP2_TOKEN_TYPE_NEW_TOKEN;
    p.stateless_reset_token_present = 1;
    host_->stateless_reset_token({scid.data, scid.datalen}, p.stateless_reset_token);
  }
  const auto cb = make_callbacks(side_);
  const int rv = side_ == Side::Client ? ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, version, &cb,
                                                                &s, &p, transport_memory().mem(), this)
                                       : ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path_, version, &cb,
                                                                &s, &p, transport_memory().mem(), this);
  if (rv != 0) return make_error(Errc::Internal, ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  if (config_.keep_alive_interval)
    ngtcp2_conn_set_keep_alive_timeout(conn_, duration(*config_.keep_alive_interval));
  host_->register_cid({scid.data, scid.datalen}, shared_from_this());
  routes_.local_cids.push_back(cid_key({scid.data, scid.datalen}));
  return {};
}

diagnostics::Result<void> ConnectionCore::init_client(const Address& to, const ConnectOptions& options,
                                                      const Bytes& token) {
  remote_ = to_ipv6(to);
  peer_.server_name = options.server_name;
  peer_.verifier = options.verifier;
  peer_.x509_check = options.x509;
  if (!peer_.verifier && !peer_.x509_check)
    return make_error(Errc::InvalidArgument, "no verifier for the server's key");
  if (options.alpn_protocols.empty()) return make_error(Errc::InvalidArgument, "no ALPN protocol");
  if (auto r = setup_tls(options.alpn_protocols); !r) return r;
  return create_conn(random_cid(16), random_cid(kCidLength), NGTCP2_PROTO_VER_V1, token, nullptr);
}

diagnostics::Result<void> ConnectionCore::init_server(const IncomingState& attempt) {
  const ngtcp2_pkt_hd& hd = attempt.hd;
  const bool validated = attempt.validated;
  remote_ = to_ipv6(attempt.remote);
  const auto& server = *host_->endpoint_config().server;
  peer_.verifier = server.client_verifier;
  if (!peer_.verifier && !server.x509)
    return make_error(Errc::InvalidArgument, "no verifier for client keys");
  if (auto r = setup_tls(server.alpn_protocols); !r) return r;
  // A token this endpoint issued proves the client's address: the transport then lifts the
  // limit on what it sends before the handshake completes.
  const std::span<const std::uint8_t> token = validated
                                                  ? std::span<const std::uint8_t>(hd.token, hd.tokenlen)
                                                  : std::span<const std::uint8_t>();
  if (auto r = create_conn(hd.scid, random_cid(kCidLength), hd.version, token, &attempt); !r) return r;
  // Retransmitted Initial packets still carry the client's first destination ID.
  host_->register_cid({hd.dcid.data, hd.dcid.datalen}, shared_from_this());
  routes_.local_cids.push_back(cid_key({hd.dcid.data, hd.dcid.datalen}));
  counts_handshake_ = true;
  host_->handshake_started();
  return {};
}

PacketSizes ConnectionCore::path_packet_sizes() const {
  PacketSizes sizes;
  sizes.floor = std::max<std::size_t>(config_.initial_mtu, 1200);
  std::size_t upper = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  if (const auto* peer = ngtcp2_conn_get_remote_transport_params(conn_))
    upper = std::min<std::size_t>(upper, peer->max_udp_payload_size);
  if (upper > sizes.floor) sizes.probes.push_back(static_cast<std::uint16_t>(upper));
  for (const std::uint16_t size : kProbeSizes)
    if (size < upper && size > sizes.floor) sizes.probes.push_back(size);
  return sizes;
}

void ConnectionCore::set_established() {
  if (state_ != ConnState::Handshaking) return;
  state_ = ConnState::Established;
  if (sizes_per_path_) ext_->set_packet_sizes(path_packet_sizes());
  ext_->start(remote_, host_->now());
}

void ConnectionCore::end_handshake() {
  if (!counts_handshake_) return;
  counts_handshake_ = false;
  host_->handshake_ended();
}

boost::asio::awaitable<diagnostics::Result<Connection>> ConnectionCore::established(
    std::shared_ptr<ConnectionCore> c) {
  try {
    co_await c->changed().wait_until(
        [&] { return c->state() != ConnState::Handshaking || c->close_error(); });
  } catch (...) {
    c->close_app(0, "");
    throw;
  }
  if (c->close_error()) co_return *c->close_error();
  auto anchor = std::make_shared<Anchor>();
  anchor->conn = c;
  co_return Connection(c, anchor);
}

}  // namespace quic::detail
