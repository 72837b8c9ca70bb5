#pragma once
// The address a datagram comes from or goes to: an IP address and a UDP port. Addresses are
// always IPv6 inside the endpoint; IPv4 peers appear as IPv4-mapped IPv6 addresses.
//
// Code that only keeps, compares or prints addresses (the path mechanisms, tokens, routing
// tables) includes this header alone, which parses Asio's address types but none of its
// sockets; code that needs the protocol object (address.protocol(), udp::v6()) includes
// <boost/asio/ip/udp.hpp> as well.

#include <boost/asio/ip/basic_endpoint.hpp>

// Named here, defined by Asio's udp.hpp; socket.cpp checks that the two name one type.
namespace boost::asio::ip {
class udp;
}  // namespace boost::asio::ip

namespace quic {

using Address = boost::asio::ip::basic_endpoint<boost::asio::ip::udp>;

// The IPv6 form of an address (IPv4 becomes IPv4-mapped; IPv6 is returned unchanged).
Address to_ipv6(const Address& address);
// The plain IPv4 form of an IPv4-mapped address; other addresses unchanged.
Address unmap(const Address& address);

}  // namespace quic
