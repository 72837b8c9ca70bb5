/*
 * Converts endpoints between plain IPv4 and IPv4-mapped IPv6, and gives DatagramSocket fallbacks
 * built on receive() alone.
 */
#include "quic/socket.hpp"

#include <algorithm>
#include <type_traits>

#include <boost/asio/ip/udp.hpp>

// address.hpp names the endpoint type without Asio's udp.hpp; both must mean one type.
static_assert(std::is_same_v<quic::Address, boost::asio::ip::udp::endpoint>);

namespace quic {

// An IPv4 a.b.c.d becomes ::ffff:a.b.c.d with the same port; IPv6 passes through whole.
Address to_ipv6(const Address& address) {
  if (address.address().is_v6()) return address;
  return Address(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.address().to_v4()),
                 address.port());
}

boost::asio::awaitable<std::error_code> DatagramSocket::receive_in_place(std::span<std::uint8_t> buffer,
                                                                         RecvMeta& meta,
                                                                         std::span<const std::uint8_t>& data) {
  const auto ec = co_await receive(buffer, meta);
  // first() is undefined past the span's end, hence the min. On error, data keeps its old value.
  if (!ec) data = buffer.first(std::min(meta.length, buffer.size()));
  co_return ec;
}

std::optional<std::size_t> DatagramSocket::max_payload_to(const Address&) const {
  return std::nullopt;
}

Address unmap(const Address& address) {
  // The order matters: to_v6() throws on an IPv4 address, and make_address_v4 throws on one that
  // is not mapped.
  if (address.address().is_v6() && address.address().to_v6().is_v4_mapped()) {
    return Address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.address().to_v6()),
                   address.port());
  }
  return address;
}

}  // namespace quic
