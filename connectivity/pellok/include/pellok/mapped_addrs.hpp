// Mapped addresses: IPv6 addresses of fd15:70a:510b::/48 that stand, towards QUIC, for things
// that have no UDP address of their own: a remote endpoint as a whole (kind 0), one path through
// a relay to a remote endpoint (kind 1), one custom-transport address (kind 3). Bytes 6 and 7
// hold the kind, bytes 8 to 15 are random. QUIC always sees them with port 12345, flow label 0
// and scope id 0; the port means nothing and classification ignores it.
//
// MappedAddrs holds a socket's three translation tables. Each table maps both ways between a key
// and its address, never forgets an entry (a key keeps its address for the socket's life), and
// has its own lock, held only for one lookup or insertion. Threads: safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "pellok/transport_addr.hpp"
#include "quic/address.hpp"

namespace pellok {

using Ipv6Bytes = std::array<std::uint8_t, 16>;

inline constexpr std::array<std::uint8_t, 6> kMappedPrefix{0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b};
inline constexpr std::uint16_t kMappedPort = 12345;

// The addresses of one kind.
template <std::uint16_t Kind>
class MappedIpv6 {
 public:
  static constexpr std::uint16_t kKind = Kind;
  explicit MappedIpv6(Ipv6Bytes bytes) noexcept : bytes_(bytes) {}
  [[nodiscard]] const Ipv6Bytes& bytes() const noexcept { return bytes_; }
  // [address]:12345, flow label 0, scope id 0.
  [[nodiscard]] quic::Address socket_addr() const;
  friend bool operator==(const MappedIpv6&, const MappedIpv6&) = default;

 private:
  Ipv6Bytes bytes_;
};

using EndpointIdMappedAddr = MappedIpv6<0>;
using RelayMappedAddr = MappedIpv6<1>;
using CustomMappedAddr = MappedIpv6<3>;

// EndpointIdMappedAddr(fd15:70a:510b:0:...), RelayMappedAddr(...), CustomMappedAddr(...)
std::string debug(const EndpointIdMappedAddr& a);
std::string debug(const RelayMappedAddr& a);
std::string debug(const CustomMappedAddr& a);

// fd15:70a:510b:0:ffff:ffff:ffff:ffff port 12345: the local address QUIC is given for a relay
// or custom transport (never handed out as a mapped address: its tail is not drawn).
quic::Address placeholder_local_addr();

// What a socket address is to the socket: a plain IP address (unchanged), or a mapped address.
using MappedAddr = std::variant<quic::Address, EndpointIdMappedAddr, RelayMappedAddr, CustomMappedAddr>;
// Reads only the IP address; never fails, takes no lock.
MappedAddr classify(const quic::Address& address);

// 64 random bits for a new address.
using DrawBits = std::function<std::uint64_t()>;
// The thread's cryptographically secure generator.
std::uint64_t secure_draw();

template <class Key, class Mapped, class Hash = std::hash<Key>>
class AddrMap {
 public:
  explicit AddrMap(DrawBits draw = secure_draw) : draw_(std::move(draw)) {}

  // The key's address, drawing a new one (again while the draw is taken) when it has none.
  Mapped get_or_create(const Key& key);
  // The key of an address handed out by this table.
  std::optional<Key> key_of(const Mapped& addr) const;
  std::optional<Mapped> get(const Key& key) const;
  std::size_t size() const;
  // AddrMap { inner: Mutex { data: AddrMapInner { addrs: {..}, lookup: {..} } } }
  std::string debug() const;

 private:
  struct BytesHash {
    std::size_t operator()(const Ipv6Bytes& b) const noexcept;
  };
  DrawBits draw_;
  mutable std::mutex mutex_;
  std::unordered_map<Key, Mapped, Hash> lookup_;
  std::unordered_map<Ipv6Bytes, Key, BytesHash> addrs_;
};

struct RelayKey {
  RelayUrl url;
  EndpointId endpoint;
  friend bool operator==(const RelayKey& a, const RelayKey& b) noexcept {
    return a.endpoint == b.endpoint && a.url == b.url;
  }
};
struct RelayKeyHash {
  std::size_t operator()(const RelayKey& k) const noexcept;
};

class MappedAddrs {
 public:
  explicit MappedAddrs(DrawBits draw = secure_draw);

  // Get or create.
  EndpointIdMappedAddr endpoint_mapped_addr(const EndpointId& id);
  RelayMappedAddr relay_mapped_addr(const RelayUrl& url, const EndpointId& id);
  CustomMappedAddr custom_mapped_addr(const CustomAddr& addr);

  // Reverse lookups; none for an address this socket never handed out.
  std::optional<EndpointId> endpoint_id_of(const EndpointIdMappedAddr& addr) const;
  std::optional<RelayKey> relay_addr_of(const RelayMappedAddr& addr) const;
  std::optional<CustomAddr> custom_addr_of(const CustomMappedAddr& addr) const;

  // The way of reaching a remote that a QUIC path address stands for: plain IP addresses in
  // their canonical form (IPv4-mapped as IPv4; IPv6 with flow label and scope id 0), relay and
  // custom addresses through their tables; none for an endpoint-id address or an unknown one.
  std::optional<TransportAddr> to_transport_addr(const quic::Address& address) const;

  // MappedAddrs { endpoint_addrs: AddrMap { inner: .. }, relay_addrs: .., custom_addrs: .. }
  std::string debug() const;

  const std::shared_ptr<AddrMap<EndpointId, EndpointIdMappedAddr>> endpoint_addrs;
  const std::shared_ptr<AddrMap<RelayKey, RelayMappedAddr, RelayKeyHash>> relay_addrs;
  const std::shared_ptr<AddrMap<CustomAddr, CustomMappedAddr>> custom_addrs;
};

}  // namespace pellok
