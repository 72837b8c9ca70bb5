#pragma once
// One connection over the transport library: the state its handles share, and the mechanisms
// that act on it, each in a file of its own:
//   connection_setup.cpp      TLS session, transport settings, one create_conn for both sides
//   connection_callbacks.cpp  what the transport library reports
//   connection_core.cpp       arriving packets, timers, streams and datagram bookkeeping
//   send_loop.cpp             writing packets (flush)
//   connection_close.cpp      closing, draining and the reasons a connection ended
// A connection reaches its endpoint only through ConnectionHost (connection_host.hpp).
// Single executor (the endpoint's): nothing here is locked, and no member may be called from
// inside a transport callback unless the callback file says so.

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <boost/asio/awaitable.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "attempts.hpp"
#include "callback_timer.hpp"
#include "connection_extensions.hpp"
#include "connection_host.hpp"
#include "diagnostics/error.hpp"
#include "diagnostics/result.hpp"
#include "packet_numbers.hpp"
#include "quic/config.hpp"
#include "quic/connection.hpp"
#include "quic/error.hpp"
#include "runtime/notify.hpp"
#include "stream_core.hpp"
#include "tls/exporter.hpp"

namespace quic::detail {

// Keeps the connection open while any handle holds it.
struct Anchor {
  std::weak_ptr<ConnectionCore> conn;
  ~Anchor();
};

enum class ConnState : std::uint8_t { Handshaking, Established, Closing, Draining, Gone };

// The connection's streams, the buffers their data leaves from, and who waits for room.
struct StreamSet {
  std::map<std::int64_t, std::shared_ptr<StreamCore>> open;
  // Queues are lists: most connections leave them empty, and an empty deque already holds
  // half a KiB.
  std::list<std::shared_ptr<StreamCore>> incoming;    // opened by the peer, not yet accepted
  std::list<std::shared_ptr<StreamCore>> send_queue;  // with data (or an end) to send
  std::uint64_t tx_buffered = 0;                      // unacknowledged bytes of all streams
  std::vector<Bytes> spare_blocks;
  bool acked_since_wake = false;  // stream data was acknowledged; `changed` not told yet
  // Writers waiting on `changed` for room in the send buffer: only they care that stream data
  // was acknowledged, so the other waiters are not woken for it (once per arriving packet).
  std::size_t room_waiters = 0;
};

// Datagrams received and not yet read, and datagrams waiting to be sent.
struct DatagramQueues {
  std::list<Bytes> rx;
  std::size_t rx_bytes = 0;
  std::list<Bytes> tx;
  std::size_t tx_bytes = 0;
};

// The peer's identity as the handshake established it, and what checks it.
struct PeerIdentity {
  std::string server_name;
  Verifier verifier;
  // A client's check of a server's X.509 chain, and the anchors its session reads (they must
  // outlive the session).
  std::optional<X509ServerCheck> x509_check;
  std::shared_ptr<const tls::X509Trust> x509_trust;
  bool verifier_rejected = false;
  Bytes spki;
  std::string alpn;
};

// What routes packets to this connection at the endpoint, for the endpoint to drop when it goes.
struct Routes {
  std::vector<std::string> local_cids;    // registered with the endpoint
  std::vector<std::string> reset_tokens;  // the peer's, registered with the endpoint
  bool dirty = false;                     // waits for the endpoint's flush after a receive
};

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  // `config` may be shared: accepted connections all read their endpoint's.
  ConnectionCore(std::shared_ptr<ConnectionHost> host, Side side,
                 std::shared_ptr<const TransportConfig> config);
  ~ConnectionCore();
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  // --- set-up (connection_setup.cpp) ---
  // The client side, presenting `token` (an address token of the server's) when not empty;
  // sends nothing yet.
  diagnostics::Result<void> init_client(const Address& remote, const ConnectOptions& options,
                                        const Bytes& token);
  // The server side, from an attempt's first Initial packet. When the attempt proved its
  // address (a token of this endpoint, or an answered Retry) the client's address needs no
  // proof. The handshake must complete by the attempt's deadline. Counts as a handshake in
  // progress of the endpoint until it completes or the connection is gone.
  diagnostics::Result<void> init_server(const IncomingState& attempt);
  // The handshake of a server connection no longer counts as in progress. Idempotent.
  void end_handshake();
  // The handshake is confirmed: the TLS session has nothing left to do, and goes once the
  // packet being read is done with (its exporter secret was kept at the handshake).
  void set_confirmed() { confirmed_ = true; }
  // Waits until the handshake of `c` ends and hands out the first handle, or the reason it
  // closed. A cancelled wait closes the connection.
  static boost::asio::awaitable<diagnostics::Result<Connection>> established(
      std::shared_ptr<ConnectionCore> c);

  // --- packets and timers (connection_core.cpp) ---
  // A packet that arrived at `ts` (the endpoint's clock, read once for the datagrams of one
  // receive that came before any send of this endpoint's in between).
  void on_packet(const Address& remote, std::optional<Ecn> ecn, std::span<const std::uint8_t> packet,
                 std::uint64_t ts);
  // The timer fired.
  void on_timer();
  // Handles what is due (or re-arms the timer when nothing is yet).
  void on_expiry();
  // Sets the timer for the next deadline; one already reached is handled after the current
  // handler (post_expiry). `unpaced` is the transport's deadline before a send pass that just
  // sent everything queued set its pacing deadline (see flush()).
  void rearm_timer(std::optional<std::uint64_t> unpaced = std::nullopt);
  void post_expiry();

  // --- sending (send_loop.cpp) ---
  // Writes what the transport has to send, in batches, until it has nothing more or the
  // socket would block (then the endpoint calls it again once writable).
  void flush();
  // Flushes once after the current handler, so several calls share one send pass. A connection
  // waiting for the endpoint's flush after a receive (`dirty`) needs no pass of its own.
  void request_flush();

  // --- closing (connection_close.cpp) ---
  // Closes with an application code and reason (sends CONNECTION_CLOSE).
  void close_app(std::uint64_t code, std::string_view reason);
  // The stateless reset of the peer arrived.
  void on_stateless_reset();
  // The endpoint is going away at once.
  void abandon(diagnostics::Error why);
  // The last handle is gone.
  void handles_dropped();
  // Records why the connection closed (the first reason stays) and wakes every waiter.
  void set_closed(diagnostics::Error why);
  void fail(diagnostics::Error why, bool send_close);
  void enter_draining();
  void finish_gone();
  diagnostics::Error error_from_peer_close();
  diagnostics::Error error_from_liberr(int rv);

  // --- streams and datagrams (connection_core.cpp) ---
  std::shared_ptr<StreamCore> make_stream(std::int64_t id);
  std::shared_ptr<StreamCore> find_stream(std::int64_t id);
  // The stream without taking a reference, for the callbacks that run for every packet: the
  // stream stays in the open streams while they run.
  StreamCore* stream_of(std::int64_t id) {
    auto it = streams_.open.find(id);
    return it == streams_.open.end() ? nullptr : it->second.get();
  }
  // Puts a stream with data (or an end) to send in the send queue.
  void queue_stream(const std::shared_ptr<StreamCore>& s);
  // The application read (or dropped) `n` bytes of `s`: the peer may send that many more.
  void extend_read(StreamCore& s, std::size_t n);
  // Buffers of finished stream data, kept for reuse: fresh memory costs page faults.
  Bytes take_block(std::size_t capacity);
  void give_block(Bytes&& b);
  bool usable() const { return state_ == ConnState::Established && !close_error_; }
  // The close error, or LocallyClosed while the connection winds down without one.
  diagnostics::Error closed_error() const;
  std::optional<std::size_t> max_datagram_size() const;
  std::chrono::nanoseconds rtt() const;
  // The largest packet the next send may write where traffic goes now: the bound the path
  // table learnt for that path when packet sizes are per path, else what the transport's own
  // discovery found.
  std::size_t packet_limit() const;
  // True when the socket cannot tell what a route carries and the path table learns each
  // path's packet size (see PacketSizeProbe); the transport then writes packets as large as
  // the buffer it is given.
  bool sizes_per_path() const { return sizes_per_path_; }
  // The handshake completed (the transport said so): streams and paths may start.
  void set_established();

  // --- what the handles, the callbacks and the endpoint read ---
  ConnectionHost& host() const { return *host_; }
  Side side() const { return side_; }
  std::uint64_t stable_id() const { return stable_id_; }
  const TransportConfig& config() const { return config_; }
  ngtcp2_conn* transport() const { return conn_; }
  gnutls_session_t tls() const { return tls_; }
  // The keying-material exporter, kept apart from the TLS session so that it outlives it.
  tls::Exporter& exporter() { return exporter_; }
  const tls::Exporter& exporter() const { return exporter_; }
  const Address& remote() const { return remote_; }
  ConnState state() const { return state_; }
  const std::optional<diagnostics::Error>& close_error() const { return close_error_; }
  // Wakes the connection's waiters (handshake, streams to accept, datagrams, close, paths).
  runtime::Notify& changed() { return changed_; }
  // Waiters on `changed` for a path's next received packet: while there are any, each packet
  // read wakes the waiters.
  std::size_t& receive_waiters() { return receive_waiters_; }
  // Paths, observed addresses and NAT traversal.
  ConnectionExtensions& ext() const { return *ext_; }
  // The address the packet being read came from.
  const Address& packet_from() const { return packet_from_; }
  StreamSet& streams() { return streams_; }
  DatagramQueues& datagrams() { return datagrams_; }
  PeerIdentity& peer() { return peer_; }
  Routes& routes() { return routes_; }

 private:
  diagnostics::Result<void> setup_tls(const std::vector<std::string>& alpns);
  // Path MTU discovery's probe sizes, which `s` points into until the transport copies them.
  using ProbeSizes = std::array<std::uint16_t, 8>;
  void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, ProbeSizes& probes);
  // The transport's own Path MTU discovery, up to what the route carries (`route`, where the
  // socket tells it), or none.
  void fill_size_discovery(ngtcp2_settings& s, ngtcp2_transport_params& p, ProbeSizes& probes, bool pmtud,
                           std::optional<std::size_t> route);
  // The path table's probe sizes: the transport's bound and the common sizes below it, within
  // what the peer said it receives.
  PacketSizes path_packet_sizes() const;
  // The transport's connection, for either side: the client passes the random destination ID
  // it chose and its token, the server the client's source ID, the token that validated the
  // client (or none) and the client's first packet header.
  diagnostics::Result<void> create_conn(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, std::uint32_t version,
                                        std::span<const std::uint8_t> token,
                                        const IncomingState* attempt);
  // Ends a closing or draining connection after three probe timeouts.
  void start_close_timer();
  // A closing connection needs only its close packet (and a draining one nothing) until it
  // ends: the transport's connection goes soon after the close (the handles then read the
  // round-trip time it last had), and so does the TLS session of one that never completed its
  // handshake.
  void release_after_close();
  // Frees the TLS session (some 10 KiB a connection) once it has nothing left to do.
  void release_tls();
  // Hands a round-trip sample the transport took from the last packet's acknowledgements to the
  // path traffic goes on.
  void pass_on_rtt_sample();

  std::shared_ptr<ConnectionHost> host_;
  Side side_;
  std::uint64_t stable_id_;
  std::shared_ptr<const TransportConfig> config_owner_;
  const TransportConfig& config_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  tls::Exporter exporter_;
  bool confirmed_ = false;
  Address remote_;
  ConnState state_ = ConnState::Handshaking;
  std::optional<diagnostics::Error> close_error_;
  runtime::Notify changed_;
  std::size_t receive_waiters_ = 0;
  std::unique_ptr<ConnectionExtensions> ext_;
  Address packet_from_;
  PacketNumbers packet_numbers_;  // the numbers of the peer's packets read so far
  StreamSet streams_;
  DatagramQueues datagrams_;
  PeerIdentity peer_;
  Routes routes_;

  // Every address the transport sees is IPv6 (IPv4 peers as mapped addresses).
  sockaddr_in6 local_sa_{};
  sockaddr_in6 remote_sa_{};
  ngtcp2_path path_{};
  Bytes close_packet_;
  std::unique_ptr<CallbackTimer> timer_;
  bool timer_armed_ = false;
  bool expiry_posted_ = false;  // a deadline already reached waits for its handler
  std::uint64_t timer_deadline_ = 0;
  bool counts_handshake_ = false;
  bool sizes_per_path_ = false;
  bool in_flush_ = false;
  bool flush_again_ = false;
  bool flush_posted_ = false;
  // The transport's round-trip figures when last looked at: a change is a new sample.
  std::uint64_t seen_latest_rtt_ = 0;
  std::uint64_t seen_smoothed_rtt_ = 0;
  std::uint64_t seen_rttvar_ = 0;
  std::chrono::nanoseconds closed_rtt_{0};
};

}  // namespace quic::detail
