#pragma once
// Settings of endpoints and connections, the TLS identity, the peer verifier and the
// keyed-signature interface the endpoint signs its own data with.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quic/path.hpp"

namespace runtime {
class Clock;
}

namespace quic {

// Ed25519 identity: the 32-byte secret key (seed). Its public key is what peers see.
struct Identity {
  std::array<std::uint8_t, 32> secret_key{};
  std::array<std::uint8_t, 32> public_key() const;
};

// Decides whether a peer may connect: given the server name (empty when a server judges a
// client) and the peer's SubjectPublicKeyInfo in DER. True accepts.
using Verifier =
    std::function<bool(std::string_view server_name, std::span<const std::uint8_t> peer_spki_der)>;

// The SubjectPublicKeyInfo DER of an Ed25519 public key, and back (nullopt when the DER is
// not an Ed25519 key).
std::vector<std::uint8_t> ed25519_spki_der(std::span<const std::uint8_t, 32> public_key);
std::optional<std::array<std::uint8_t, 32>> ed25519_from_spki_der(std::span<const std::uint8_t> der);

// A keyed signature over the endpoint's own data (stateless-reset tokens, address tokens).
class KeyedSigner {
 public:
  virtual ~KeyedSigner() = default;
  // Writes the signature of `data` into `out`, which holds signature_length() bytes.
  virtual void sign(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) const = 0;
  virtual std::size_t signature_length() const = 0;
  virtual bool verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) const = 0;
};

// HMAC-SHA-256 under a key chosen at random when it is made: the signer an endpoint uses
// when its owner hands it none.
std::shared_ptr<KeyedSigner> make_random_hmac_signer();

enum class CongestionControl : std::uint8_t { Cubic, NewReno, Bbr };

struct MtuDiscoveryConfig {
  std::chrono::seconds interval{600};
  std::uint16_t upper_bound = 1452;
  std::uint16_t minimum_change = 20;
  std::chrono::seconds black_hole_cooldown{60};
};

// Transport settings of one connection. The defaults are the transport's defaults.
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
  CongestionControl congestion_control = CongestionControl::Cubic;
  std::uint64_t initial_window = 12'000;
  // Several paths, observed-address reports and NAT traversal.
  PathConfig paths;
};

// Accepting connections: the ALPN protocols offered (in preference order), the verifier of
// client keys, and the transport settings of accepted connections.
struct ServerConfig {
  std::vector<std::string> alpn_protocols;
  Verifier client_verifier;
  TransportConfig transport;
  // How long an address-validation token handed to a client stays valid.
  std::chrono::seconds token_lifetime{24 * 3600};
  // At most this many connection attempts wait for accept(); more are refused.
  std::size_t max_pending_incoming = 64;
};

struct EndpointConfig {
  Identity identity;
  // nullopt: the endpoint only dials; incoming attempts are dropped.
  std::optional<ServerConfig> server;
  // Outgoing packets always carry the fixed bit unless this is set.
  bool grease_fixed_bit = false;
  // Signs stateless-reset and address-validation tokens; a random HMAC key when empty.
  std::shared_ptr<KeyedSigner> signer;
  // Every timer of the endpoint and its connections reads this clock; the runtime kit's
  // current clock when empty. It must outlive the endpoint.
  runtime::Clock* clock = nullptr;
};

struct ConnectOptions {
  std::string server_name;
  std::vector<std::string> alpn_protocols;
  Verifier verifier;
  TransportConfig transport;
};

}  // namespace quic
