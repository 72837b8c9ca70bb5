/*
 * Turns an address into a 16-byte group: IPv4, plain or v4-mapped, stays whole; any other IPv6
 * keeps only its first 64 bits.
 */
#include "servers/address_group.hpp"

#include <algorithm>

namespace servers {

namespace ip = boost::asio::ip;

AddressGroup address_group(const ip::address& address) {
  if (address.is_v4()) return ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes();
  auto bytes = address.to_v6().to_bytes();
  if (address.to_v6().is_v4_mapped()) return bytes;
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return bytes;
}

}  // namespace servers
