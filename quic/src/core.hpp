#pragma once
// Inner workings shared by the endpoint and its connections. Single executor: nothing here
// is locked, everything runs on the endpoint's executor.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "multipath.hpp"
#include "quic/config.hpp"
#include "quic/connection.hpp"
#include "quic/endpoint.hpp"
#include "quic/error.hpp"
#include "quic/socket.hpp"
#include "timer.hpp"

namespace quic::detail {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kCidLength = 8;
inline constexpr std::size_t kMaxUdpPayload = 1452;
inline constexpr std::size_t kMaxBatch = 64;

// A level-triggered wake-up: waiters re-check their condition after every wake.
class Event {
 public:
  explicit Event(const boost::asio::any_io_executor& ex);
  void notify();
  // Returns after a notify (or spuriously). Throws when the awaiting operation is cancelled.
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::steady_timer timer_;
};

// Keeps the connection open while any handle holds it.
struct Anchor {
  std::weak_ptr<ConnectionCore> conn;
  ~Anchor();
};

struct StreamCore {
  StreamCore(const boost::asio::any_io_executor& ex, std::int64_t id_) : changed(ex), id(id_) {}
  Event changed;
  std::weak_ptr<ConnectionCore> conn;
  std::int64_t id;

  // Receive half.
  std::deque<Bytes> rx;
  std::size_t rx_pos = 0;  // read position in rx.front()
  bool rx_fin = false;     // the peer's end of stream arrived
  bool rx_done = false;    // the end was read
  std::optional<std::uint64_t> rx_reset;
  bool rx_stopped = false;

  // Send half. Offsets are stream offsets.
  std::deque<Bytes> tx;
  std::uint64_t tx_base = 0;       // offset of tx.front()[0]
  std::uint64_t tx_acked = 0;      // everything before is acknowledged
  std::uint64_t tx_sent = 0;       // everything before was handed to the transport
  std::uint64_t tx_end = 0;        // end of the buffered data
  std::size_t tx_skip = 0;         // leading chunks wholly handed to the transport
  std::uint64_t tx_skip_base = 0;  // offset of tx[tx_skip]
  bool fin_requested = false;
  bool fin_sent = false;
  bool reset_sent = false;
  bool all_acked = false;
  bool queued = false;  // in the connection's send queue
  bool blocked = false;
  bool write_shut = false;  // the transport refused more data: the peer stopped the stream
  std::optional<std::uint64_t> peer_stop;
  bool closed = false;  // the transport forgot the stream
  bool send_handle_alive = false;
  bool recv_handle_alive = false;
};

enum class ConnState : std::uint8_t { Handshaking, Established, Closing, Draining, Gone };

class EndpointCore;

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  ConnectionCore(std::shared_ptr<EndpointCore> ep, Side side, const TransportConfig& config);
  ~ConnectionCore();
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  // Sets up the client side; sends nothing yet.
  Result<void> init_client(const Address& remote, const ConnectOptions& options, const Bytes& token);
  // Sets up the server side from a client's first Initial packet.
  Result<void> init_server(const Address& remote, const ngtcp2_pkt_hd& hd, bool validated);
  // Waits until the handshake of `c` ends and hands out the first handle, or
  // the reason it closed. A cancelled wait closes the connection.
  static boost::asio::awaitable<Result<Connection>> established(std::shared_ptr<ConnectionCore> c);

  void on_packet(const Address& remote, std::optional<Ecn> ecn, std::span<const std::uint8_t> packet);
  void flush();
  void on_timer();
  // Closes with an application code and reason (sends CONNECTION_CLOSE).
  void close_app(std::uint64_t code, std::string_view reason);
  // The stateless reset of the peer arrived.
  void on_stateless_reset();
  // The endpoint is going away at once.
  void abandon(Error why);
  void handles_dropped();

  ConnectionCore* self() { return this; }

  // Public-facing state.
  std::shared_ptr<EndpointCore> ep;
  Side side;
  std::uint64_t stable_id;
  TransportConfig config;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  Address remote;
  sockaddr_storage local_sa{};
  sockaddr_storage remote_sa{};
  ngtcp2_path path{};
  ConnState state = ConnState::Handshaking;
  std::optional<Error> close_error;
  Event changed;
  std::weak_ptr<Anchor> anchor;
  bool had_handle = false;

  std::string server_name;
  Verifier verifier;
  bool verifier_rejected = false;
  Bytes peer_spki;
  std::string alpn;

  // Paths, observed addresses and NAT traversal; the address the packet being read came from.
  std::unique_ptr<ConnectionExtensions> ext;
  Address packet_from;

  std::map<std::int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> incoming_streams;
  std::deque<std::shared_ptr<StreamCore>> send_queue;
  std::uint64_t tx_buffered = 0;  // unacknowledged bytes of all streams

  // Buffers of finished stream data, kept for reuse: fresh memory costs page faults.
  std::vector<Bytes> spare_blocks;
  Bytes take_block(std::size_t capacity);
  void give_block(Bytes&& b);

  std::deque<Bytes> dgram_rx;
  std::size_t dgram_rx_bytes = 0;
  std::deque<Bytes> dgram_tx;
  std::size_t dgram_tx_bytes = 0;

  std::vector<std::string> local_cids;    // registered with the endpoint
  std::vector<std::string> reset_tokens;  // the peer's, registered with the endpoint
  Bytes close_packet;
  std::unique_ptr<Timer> timer;
  bool in_flush = false;
  bool flush_again = false;
  bool flush_posted = false;
  bool dirty = false;  // waits for the endpoint's flush after a receive
  bool timer_armed = false;
  std::uint64_t timer_deadline = 0;

  std::shared_ptr<StreamCore> make_stream(std::int64_t id);
  std::shared_ptr<StreamCore> find_stream(std::int64_t id);
  void queue_stream(const std::shared_ptr<StreamCore>& s);
  void fail(Error why, bool send_close);
  void enter_draining();
  void set_closed(Error why);
  void rearm_timer();
  void finish_gone();
  Error error_from_peer_close();
  Error error_from_liberr(int rv);
  void extend_read(StreamCore& s, std::size_t n);
  void release_stream_if_done(StreamCore& s);

  std::optional<std::size_t> max_datagram_size() const;
  std::chrono::nanoseconds rtt() const;

 private:
  Result<void> setup_tls(bool server, const std::vector<std::string>& alpns);
  void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p);
};

struct IncomingState {
  std::weak_ptr<EndpointCore> ep;
  Address remote;
  std::optional<Ecn> ecn;
  Bytes packet;  // the first datagram
  ngtcp2_pkt_hd hd{};
  bool validated = false;
  bool decided = false;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(boost::asio::any_io_executor ex, std::unique_ptr<DatagramSocket> sock, EndpointConfig cfg);
  ~EndpointCore();

  Result<void> start();
  void close(std::uint64_t code, std::string_view reason);
  void shutdown();  // the last public handle is gone

  // Receiving.
  boost::asio::awaitable<void> recv_loop();
  void handle_datagram(const RecvMeta& meta, std::span<const std::uint8_t> data);
  void send_version_negotiation(const Address& to, std::span<const std::uint8_t> dcid,
                                std::span<const std::uint8_t> scid);
  void maybe_send_stateless_reset(const Address& to, std::span<const std::uint8_t> dcid,
                                  std::size_t received);
  void send_refusal(const IncomingState& in);

  // Sending: whole batches, or nothing when the socket would block.
  bool send_blocked() const { return !pending_.empty(); }
  void transmit(const Address& to, std::optional<Ecn> ecn, std::span<const std::uint8_t> data,
                std::size_t segment);
  void wait_for_send(const std::shared_ptr<ConnectionCore>& c);
  // Flushes `c` once the datagrams at hand are processed.
  void mark_dirty(const std::shared_ptr<ConnectionCore>& c);
  void flush_dirty();
  boost::asio::awaitable<void> writer_loop();

  // Connection-ID table.
  void register_cid(std::span<const std::uint8_t> cid, const std::shared_ptr<ConnectionCore>& c);
  void unregister_cid(std::span<const std::uint8_t> cid);
  void register_reset_token(std::span<const std::uint8_t> token, const std::shared_ptr<ConnectionCore>& c);
  void unregister_reset_token(std::span<const std::uint8_t> token);
  void stateless_reset_token(std::span<const std::uint8_t> cid, std::uint8_t* out) const;
  void remove(ConnectionCore* c);

  // Address tokens.
  Bytes make_address_token(const Address& client) const;
  bool check_address_token(const Address& client, std::span<const std::uint8_t> token) const;

  std::uint64_t now() const { return to_ns(clock->now()); }
  std::size_t max_segments() const;

  boost::asio::any_io_executor executor;
  std::unique_ptr<DatagramSocket> socket;
  EndpointConfig config;
  runtime::Clock* clock;
  gnutls_certificate_credentials_t cred = nullptr;
  std::optional<Address> local;
  bool closed = false;
  bool stopped = false;

  std::unordered_map<std::string, std::weak_ptr<ConnectionCore>> by_cid;
  std::unordered_map<std::string, std::weak_ptr<ConnectionCore>> by_reset_token;
  std::map<std::uint64_t, std::shared_ptr<ConnectionCore>> connections;  // by stable id
  std::deque<std::shared_ptr<IncomingState>> incoming;
  std::unordered_map<std::string, Bytes> client_tokens;  // address text -> token to present
  std::unordered_map<std::string, std::weak_ptr<IncomingState>> pending_by_dcid;
  Event incoming_changed;
  Event idle_changed;

  Bytes send_buf;

 private:
  struct Pending {
    Address to;
    std::optional<Ecn> ecn;
    Bytes data;
    std::size_t segment;
  };
  std::deque<Pending> pending_;
  std::vector<std::weak_ptr<ConnectionCore>> waiting_send_;
  Event send_ready_;
  bool writer_running_ = false;
  std::vector<std::weak_ptr<ConnectionCore>> dirty_;
  bool dirty_posted_ = false;
  std::size_t since_flush_ = 0;
  bool receiving_ = false;
};

// TLS helpers.
Result<gnutls_certificate_credentials_t> load_credentials(const Identity& identity);
std::string tls_alert_name(int alert);

std::string cid_key(std::span<const std::uint8_t> cid);
void fill_sockaddr(const Address& a, sockaddr_storage& ss, ngtcp2_addr& out);

}  // namespace quic::detail
