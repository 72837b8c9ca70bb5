#pragma once
// The group a client address is counted in by the servers' bounds per address. An address is
// what a client cannot make up as freely as keys or connections; an IPv6 client is counted by its
// /64 (one host's usual share of a network), an IPv4 client (or an IPv4-mapped IPv6 address) by
// its address.

#include <boost/asio/ip/address.hpp>

namespace servers {

// A group as an IPv6 address: an IPv4 address in its mapped form, an IPv6 one with everything
// after its /64 cleared.
using AddressGroup = boost::asio::ip::address_v6::bytes_type;

[[nodiscard]] AddressGroup address_group(const boost::asio::ip::address& address);

}  // namespace servers
