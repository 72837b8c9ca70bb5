/*
 * Describes the IP sockets to bind and decides which of them can carry a datagram to a given
 * destination. The v4 and v6 factories normalise their input, bind_addr turns the result into a
 * socket address, and contains and is_valid_send_addr answer the routing questions. The IPv6 scope
 * is kept apart from the address and put back only for binding. The error domains for binding and
 * transport setup are here as well.
 */
#include "pellok/transport_config.hpp"

#include <algorithm>
#include <array>

namespace pellok {

namespace ip = boost::asio::ip;

IpConfig IpConfig::v4(ip::address_v4 address, std::uint8_t prefix_len, std::uint16_t port, bool is_required,
                      bool is_default) {
  // A prefix length above 32 is cut to 32, so 40 means a single host; IPv4 has no scope, hence the
  // zero.
  return IpConfig{ip::address(address), std::min<std::uint8_t>(prefix_len, 32), 0, port, is_required, is_default};
}

IpConfig IpConfig::v6(ip::address_v6 address, std::uint8_t prefix_len, std::uint32_t scope_id, std::uint16_t port,
                      bool is_required, bool is_default) {
  // The scope lives only in the scope_id field; bind_addr puts it back.
  address.scope_id(0);
  return IpConfig{ip::address(address), std::min<std::uint8_t>(prefix_len, 128), scope_id, port, is_required,
                  is_default};
}

quic::Address IpConfig::bind_addr() const {
  if (ip.is_v4()) return quic::Address(ip, port);
  auto v6 = ip.to_v6();
  v6.scope_id(scope_id);
  return quic::Address(ip::address(v6), port);
}

namespace {

// The first `bits` bits of `a` and `b` agree.
template <std::size_t N>
bool same_prefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned bits) {
  // Compares byte by byte: 20 bits take 8, 8 and then 4, with 0xf0 as the last mask. With zero
  // bits the loop does not run, so a prefix length of 0 matches every address of the family.
  for (std::size_t i = 0; i < N && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    // The cast drops the bits that the shift moved above the low byte: 0xff << 4 is 0xff0 and
    // becomes 0xf0.
    const auto mask = static_cast<unsigned char>(0xff << (8 - take));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

}  // namespace

bool IpConfig::contains(const ip::address& dest) const {
  // Must come first, because to_v4 and to_v6 below throw on an address of the other family. An
  // IPv4-mapped IPv6 address counts as IPv6 here.
  if (dest.is_v4() != ip.is_v4()) return false;
  if (ip.is_v4()) return same_prefix(ip.to_v4().to_bytes(), dest.to_v4().to_bytes(), prefix_len);
  return same_prefix(ip.to_v6().to_bytes(), dest.to_v6().to_bytes(), prefix_len);
}

bool IpConfig::is_valid_send_addr(const std::optional<ip::address>& source, const quic::Address& dest) const {
  // A given source decides alone and the destination is not looked at. A socket bound to the
  // unspecified address takes any source of its family.
  if (source) {
    if (source->is_v4() != ip.is_v4()) return false;
    if (ip.is_unspecified()) return true;
    if (ip.is_v4()) return ip == *source;
    // Compares bytes only, since comparing two address_v6 values would also compare their scopes,
    // and ip has its scope cleared.
    return ip.to_v6().to_bytes() == source->to_v6().to_bytes();
  }
  const auto d = dest.address();
  if (d.is_v4() != ip.is_v4()) return false;
  if (contains(d)) return true;
  // A link-local destination outside the prefix is still reachable when it is on the interface
  // this socket is scoped to.
  return d.is_v6() && d.to_v6().is_link_local() && d.to_v6().scope_id() == scope_id;
}

// Both families bind to the wildcard address with port 0, so the system picks the ports. Prefix
// length 0 makes each entry contain every destination of its family. Only the IPv4 entry is marked
// as required.
std::vector<TransportEntry> default_transport_entries() {
  return {
      TransportEntry{false, IpConfig::v4(ip::address_v4::any(), 0, 0, true, false)},
      TransportEntry{false, IpConfig::v6(ip::address_v6::any(), 0, 0, 0, false, false)},
  };
}

const diagnostics::ErrorDomain& error_domain(BindErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "BindError",
      {{BindErrc::Sockets, "Sockets", "Failed to bind sockets"},
       {BindErrc::CreateQuicEndpoint, "CreateQuicEndpoint", "Failed to create internal QUIC endpoint"},
       {BindErrc::CreateNetmonMonitor, "CreateNetmonMonitor", "Failed to create netmon monitor"},
       {BindErrc::InvalidTransportConfig, "InvalidTransportConfig", "Invalid transport configuration"},
       {BindErrc::InvalidCaRootConfig, "InvalidCaRootConfig", "Invalid CA root configuration"},
       {BindErrc::AddressLookup, "AddressLookup", "Failed to create an address lookup service"},
       {BindErrc::InvalidCryptoProvider, "InvalidCryptoProvider",
        "The configured TLS crypto provider is missing or incompatible"},
       {BindErrc::TlsConfigError, "TlsConfigError", "Error constructing TLS configuration"}}};
  return domain;
}

const diagnostics::ErrorDomain& error_domain(TransportSetupErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "TransportSetupError",
      {{TransportSetupErrc::SecondDefaultV4, "SecondDefaultV4", "can only have a single IPv4 default transport"},
       {TransportSetupErrc::SecondDefaultV6, "SecondDefaultV6", "can only have a single IPv6 default transport"}}};
  return domain;
}

}  // namespace pellok
