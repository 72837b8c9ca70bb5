// Between the two forms of a socket address: the connectivity library's SocketAddr (a value
// with its text form and order) and the QUIC module's Address (what sockets and QUIC use).
#pragma once

#include <boost/asio/ip/address.hpp>

#include "pellok_base/socket_addr.hpp"
#include "quic/address.hpp"

namespace pellok {

using pellok_base::SocketAddr;

// The same family, address, port, flow information and scope id.
SocketAddr to_socket_addr(const quic::Address& address);
quic::Address to_quic_address(const SocketAddr& address);
// The IP address alone.
boost::asio::ip::address ip_of(const SocketAddr& address);
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) becomes IPv4 a.b.c.d with the same port;
// every other address is returned unchanged.
SocketAddr canonical(const SocketAddr& address);
// True for ::ffff:a.b.c.d.
bool is_v4_mapped(const SocketAddr& address);

}  // namespace pellok
