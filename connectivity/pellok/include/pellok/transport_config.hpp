// What a socket is bound with: the list of transports (UDP sockets, at most one relay transport,
// custom transports that an application plugs in), and the errors of binding.
//
// Threads: configurations are plain values; a custom transport is used from the socket's
// executor only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "diagnostics/error.hpp"
#include "diagnostics/result.hpp"
#include "pellok/transport_addr.hpp"
#include "pellok_relay/relay_map.hpp"
#include "quic/socket.hpp"
#include "runtime/task.hpp"

namespace pellok {

using pellok_relay::RelayMap;

// One UDP transport: the address to bind (with the prefix length of the network it serves, which
// the send path picks transports by), the port (0: any free port), whether its failure fails the
// whole bind, and whether it is its family's default for destinations no transport serves.
struct IpConfig {
  boost::asio::ip::address ip;
  std::uint8_t prefix_len = 0;
  std::uint32_t scope_id = 0;  // IPv6 only
  std::uint16_t port = 0;
  bool is_required = false;
  bool is_default = false;

  static IpConfig v4(boost::asio::ip::address_v4 ip, std::uint8_t prefix_len, std::uint16_t port,
                     bool is_required, bool is_default);
  static IpConfig v6(boost::asio::ip::address_v6 ip, std::uint8_t prefix_len, std::uint32_t scope_id,
                     std::uint16_t port, bool is_required, bool is_default);

  [[nodiscard]] bool is_v4() const noexcept { return ip.is_v4(); }
  // The configured bind address: ip:port (IPv6 with the scope id, flow information 0).
  [[nodiscard]] quic::Address bind_addr() const;
  // `dest` lies within ip/prefix_len (IPv4: network to broadcast address inclusive).
  [[nodiscard]] bool contains(const boost::asio::ip::address& dest) const;
  // Whether this transport serves a send from `source` (optional) to `dest`: with a source, the
  // source's family matches and the bound address is unspecified or the source itself; without,
  // `dest` is of this family and within the network (IPv6: or link-local on this scope id).
  [[nodiscard]] bool is_valid_send_addr(const std::optional<boost::asio::ip::address>& source,
                                        const quic::Address& dest) const;

  friend bool operator==(const IpConfig&, const IpConfig&) = default;
};

// A transport that an application supplies. Used from the socket's executor; none of its
// operations may wait.
class CustomTransport {
 public:
  virtual ~CustomTransport() = default;
  // This side's address on the transport, when it has one.
  [[nodiscard]] virtual std::optional<CustomAddr> local_addr() const = 0;
  // Takes one datagram if one is waiting: fills `buffer` and `meta` (length, stride, ECN; the
  // source is set by the socket), and `from` (and `local`, the address it arrived at, when the
  // transport has several). resource_unavailable_try_again: nothing waits; other errors count as a
  // failed transport.
  virtual std::error_code try_receive(std::span<std::uint8_t> buffer, quic::RecvMeta& meta,
                                      std::optional<CustomAddr>& from, std::optional<CustomAddr>& local) = 0;
  // Completes when a datagram may be waiting (or the transport can no longer receive).
  virtual runtime::Awaitable<void> readable() = 0;
  // Whether this transport can reach `remote`.
  [[nodiscard]] virtual bool accepts(const CustomAddr& remote) const = 0;
  // Sends without waiting; WouldBlock and Failed both drop the datagram.
  virtual quic::SendStatus try_send(const CustomAddr& remote, const std::optional<CustomAddr>& local,
                                    const quic::Transmit& transmit) = 0;
  [[nodiscard]] virtual std::size_t max_transmit_segments() const { return 1; }
};

class CustomTransportFactory {
 public:
  virtual ~CustomTransportFactory() = default;
  virtual diagnostics::Result<std::shared_ptr<CustomTransport>> create() = 0;
};

// One entry of a socket's transport list; `is_user_defined` is false for the builder's own.
struct TransportEntry {
  bool is_user_defined = false;
  std::variant<IpConfig, RelayMap, std::shared_ptr<CustomTransportFactory>> config;
};

// 0.0.0.0/0 any port, required; ::/0 any port, optional. Neither is a default.
std::vector<TransportEntry> default_transport_entries();

enum class BindErrc {
  Sockets = 1,
  CreateQuicEndpoint,
  CreateNetmonMonitor,
  InvalidTransportConfig,
  InvalidCaRootConfig,
  AddressLookup,
  InvalidCryptoProvider,
  TlsConfigError,
};
const diagnostics::ErrorDomain& error_domain(BindErrc) noexcept;

// The sources of BindErrc::Sockets that are no socket error.
enum class TransportSetupErrc { SecondDefaultV4 = 1, SecondDefaultV6 };
const diagnostics::ErrorDomain& error_domain(TransportSetupErrc) noexcept;

}  // namespace pellok
