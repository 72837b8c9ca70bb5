#include "quic/socket.hpp"

namespace quic {

Address to_ipv6(const Address& address) {
  if (address.address().is_v6()) return address;
  return Address(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.address().to_v4()),
                 address.port());
}

Address unmap(const Address& address) {
  if (address.address().is_v6() && address.address().to_v6().is_v4_mapped()) {
    return Address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.address().to_v6()),
                   address.port());
  }
  return address;
}

}  // namespace quic
