#pragma once
// Addresses in the transport library's form and back. The transport always sees IPv6
// addresses (IPv4 peers as mapped addresses).

#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>

#include "quic/address.hpp"

namespace quic::detail {

// Writes the IPv6 form of `a` into `storage` and points `out` at it.
void fill_sockaddr(const Address& a, sockaddr_in6& storage, ngtcp2_addr& out);
// The address an ngtcp2_addr holds; a default Address (port 0) when it holds none.
Address from_ngtcp2(const ngtcp2_addr& a);

}  // namespace quic::detail
