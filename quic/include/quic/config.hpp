#pragma once
// Settings of endpoints and connections. Plain values; copy them freely.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quic/identity.hpp"
#include "quic/keyed_signer.hpp"
#include "quic/path.hpp"
#include "quic/x509.hpp"

namespace runtime {
class Clock;
}

namespace quic {

enum class CongestionControl : std::uint8_t { Cubic, NewReno, Bbr };

struct MtuDiscoveryConfig {
  std::chrono::seconds interval{600};
  // The largest datagram payload probed: a jumbo frame's. Below it the route's own limit
  // applies (the MTU of its interface), or, where the socket cannot tell it, what a padded probe
  // showed each path carries. Each connection that receives a packet keeps a buffer of its size
  // for the rest of its life, so larger packets (loopback carries 64 KiB) save processor time at
  // a memory cost per connection.
  std::uint16_t upper_bound = 9000 - 48;
  std::uint16_t minimum_change = 20;
  std::chrono::seconds black_hole_cooldown{60};
};

// Transport settings of one connection. The defaults are the transport's own where a field
// does not say otherwise.
struct TransportConfig {
  std::uint64_t max_concurrent_bidi_streams = 100;
  std::uint64_t max_concurrent_uni_streams = 100;
  std::uint64_t stream_receive_window = 1'250'000;
  std::uint64_t receive_window = (std::uint64_t{1} << 62) - 1;
  std::uint64_t send_window = 10'000'000;
  std::size_t crypto_buffer_size = 16'384;
  // nullopt: the peer may send no datagrams.
  std::optional<std::size_t> datagram_receive_buffer_size = 1'250'000;
  std::size_t datagram_send_buffer_size = 1'048'576;
  // nullopt: no idle timeout.
  std::optional<std::chrono::milliseconds> max_idle_timeout = std::chrono::milliseconds{30'000};
  std::optional<std::chrono::milliseconds> keep_alive_interval;
  std::chrono::milliseconds initial_rtt{333};
  std::uint16_t initial_mtu = 1200;
  std::uint16_t min_mtu = 1200;
  // nullopt: no path-MTU probing.
  std::optional<MtuDiscoveryConfig> mtu_discovery = MtuDiscoveryConfig{};
  // BBR moved more than Cubic in every alternating pair measured: over loopback, through a
  // forwarded session, and on a path that loses 1 % of its datagrams.
  CongestionControl congestion_control = CongestionControl::Bbr;
  std::uint64_t initial_window = 12'000;
  // Several paths, observed-address reports and NAT traversal.
  PathConfig paths;
};

// Accepting connections: the ALPN protocols offered (in preference order), the verifier of
// client keys, and the transport settings of accepted connections.
struct ServerConfig {
  std::vector<std::string> alpn_protocols;
  // Ignored when `x509` is set.
  Verifier client_verifier;
  // Set: present this certificate chain instead of the endpoint's raw key, and ask clients for
  // no key (web-PKI servers, such as a relay's address discovery).
  std::shared_ptr<const tls::X509ServerCredentials> x509;
  TransportConfig transport;
  // How long an address-validation token handed to a client stays valid.
  std::chrono::seconds token_lifetime{24 * 3600};
  // At most this many connection attempts wait for accept(); more are refused.
  std::size_t max_pending_incoming = 64;
  // Handshakes in progress (attempts waiting for their owner's decision and handshakes
  // running) above which an attempt without a valid address token is answered with a Retry:
  // nothing is kept for it until the client answers from its address.
  std::size_t retry_threshold = 256;
  // At most this many handshakes in progress; further attempts are refused and keep nothing.
  std::size_t max_handshakes = 1024;
  // A handshake must complete this long after the client's first Initial arrived. An attempt
  // still undecided then leaves the queue; accept() after it fails with TimedOut.
  std::chrono::milliseconds handshake_timeout{10'000};
};

// Answers the endpoint sends without keeping state (stateless resets, refusals of attempts,
// version negotiation) leave at most this often, in bursts of at most `burst`; more are
// dropped. A flood of junk is then answered with a trickle.
struct StatelessReplyLimit {
  std::uint32_t per_second = 200;
  std::uint32_t burst = 50;
};

struct EndpointConfig {
  Identity identity;
  // nullopt: the endpoint only dials; incoming attempts are dropped.
  std::optional<ServerConfig> server;
  // Outgoing packets always carry the fixed bit unless this is set.
  bool grease_fixed_bit = false;
  // Signs stateless-reset and address-validation tokens; a random HMAC key when empty.
  std::shared_ptr<KeyedSigner> signer;
  StatelessReplyLimit stateless_replies;
  // Every timer of the endpoint and its connections reads this clock; the runtime kit's
  // current clock when empty. It must outlive the endpoint.
  runtime::Clock* clock = nullptr;
  // Starts the endpoint's own loops (receiving, and sending once the socket would block) on
  // its executor; co_spawn, detached, when empty. An owner that tracks its tasks hands in its
  // spawner, so that the loops end when it shuts down.
  std::function<void(boost::asio::awaitable<void>)> spawn;
};

struct ConnectOptions {
  std::string server_name;
  std::vector<std::string> alpn_protocols;
  // Judges the server's raw key; ignored when `x509` is set.
  Verifier verifier;
  // Set: the server authenticates with an X.509 chain for `server_name` (a DNS name, or an IP
  // address's text), and this side presents no key.
  std::optional<X509ServerCheck> x509;
  TransportConfig transport;
};

}  // namespace quic
