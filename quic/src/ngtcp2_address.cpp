/*
 * Converts between Address and the ngtcp2_addr the transport library uses, always handing out the
 * IPv6 form.
 */
#include "ngtcp2_address.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace quic::detail {

// `out` only points at `storage`, which must therefore outlive every use of `out`. Zeroing first
// leaves no stale bytes behind a shorter address.
void fill_sockaddr(const Address& a, sockaddr_in6& storage, ngtcp2_addr& out) {
  auto v6 = to_ipv6(a);
  std::memset(&storage, 0, sizeof storage);
  std::memcpy(&storage, v6.data(), std::min<std::size_t>(v6.size(), sizeof storage));
  out.addr = reinterpret_cast<ngtcp2_sockaddr*>(&storage);
  out.addrlen = static_cast<ngtcp2_socklen>(sizeof(sockaddr_in6));
}

Address from_ngtcp2(const ngtcp2_addr& a) {
  Address out;
  if (a.addrlen >= sizeof(sockaddr_in6) || a.addrlen == sizeof(sockaddr_in)) {
    std::memcpy(out.data(), a.addr, a.addrlen);
  }
  return out;
}

}  // namespace quic::detail
