/*
 * Converts socket addresses by way of the system's sockaddr layout and reduces IPv4-mapped
 * addresses to plain IPv4.
 */
#include "socket_addr_convert.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace pellok {

// The result is dereferenced unchecked, so `address` must hold a family that from_sockaddr
// accepts.
SocketAddr to_socket_addr(const quic::Address& address) {
  return *SocketAddr::from_sockaddr(address.data());
}

quic::Address to_quic_address(const SocketAddr& address) {
  sockaddr_storage ss{};
  const auto len = address.to_sockaddr(ss);
  quic::Address out;
  // Copies just the `len` bytes that to_sockaddr reports for this family.
  std::memcpy(out.data(), &ss, len);
  return out;
}

boost::asio::ip::address ip_of(const SocketAddr& address) {
  if (address.is_v4()) {
    boost::asio::ip::address_v4::bytes_type b{};
    std::memcpy(b.data(), address.addr_bytes().data(), 4);
    return boost::asio::ip::address_v4(b);
  }
  return boost::asio::ip::address_v6(address.addr_bytes(), address.scope_id());
}

bool is_v4_mapped(const SocketAddr& address) {
  if (!address.is_v6()) return false;
  const auto& b = address.addr_bytes();
  for (int i = 0; i < 10; ++i)
    if (b[static_cast<std::size_t>(i)] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

// In the mapped form bytes 0 to 9 are zero, 10 and 11 are 0xff, and 12 to 15 carry the IPv4
// address.
SocketAddr canonical(const SocketAddr& address) {
  if (!is_v4_mapped(address)) return address;
  const auto& b = address.addr_bytes();
  return SocketAddr::v4({b[12], b[13], b[14], b[15]}, address.port());
}

}  // namespace pellok
