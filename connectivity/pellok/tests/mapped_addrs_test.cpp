// Mapped addresses: the address plan, classification, both-way tables and the translation back
// to a transport address.

#include "pellok/mapped_addrs.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "socket_addr_convert.hpp"

namespace pellok {
namespace {

namespace ip = boost::asio::ip;

// The scope is applied to IPv6 addresses when it is not zero; for IPv4 it is ignored.
quic::Address addr(const char* ip, std::uint16_t port, std::uint32_t scope = 0) {
  auto a = ip::make_address(ip);
  if (a.is_v6() && scope) {
    auto v6 = a.to_v6();
    v6.scope_id(scope);
    a = v6;
  }
  return {a, port};
}

// The same seed gives the same id, so tests can call key(1) again to compare instead of storing
// the first result.
EndpointId key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> s{};
  s.fill(seed);
  return SecretKey::from_bytes(s).public_key();
}

// Meant for valid literals: the parse result is dereferenced without a check.
RelayUrl url(const char* text) {
  return *RelayUrl::parse(text);
}

TEST(MappedAddr, ClassifiesByPrefixAndKindOnly) {
  struct Case {
    const char* ip;
    std::size_t kind;  // variant index: 0 plain, 1 endpoint id, 2 relay, 3 custom
  };
  // The fourth group picks the kind under the prefix fd15:70a:510b: 0 is an endpoint id, 1 a
  // relay, 3 a custom address. Groups 2 and ffff are unassigned and stay plain, as does the
  // neighbouring prefix 510c.
  const Case cases[] = {
      {"fd15:70a:510b::1", 1},        {"fd15:70a:510b:1::1", 2}, {"fd15:70a:510b:3:1:2:3:4", 3},
      {"fd15:70a:510b:2::1", 0},      {"fd15:70a:510b:ffff::1", 0}, {"fd15:70a:510c::1", 0},
      {"192.0.2.1", 0},               {"::ffff:192.0.2.1", 0},      {"2001:db8::1", 0},
  };
  for (const auto& c : cases) {
    // The port must not sway the result, so the two ends of its range are tried as well.
    for (std::uint16_t port : {0, 1, 12345, 65535}) {
      EXPECT_EQ(classify(addr(c.ip, port)).index(), c.kind) << c.ip << " port " << port;
    }
  }
  // A plain address comes back whole, port 9 included.
  EXPECT_EQ(std::get<quic::Address>(classify(addr("fd15:70a:510b:2::1", 9))), addr("fd15:70a:510b:2::1", 9));
}

TEST(MappedAddrs, TablesGiveOneAddressPerKeyBothWays) {
  MappedAddrs m;
  const auto a = m.relay_mapped_addr(url("https://relay.test/"), key(1));
  // Another URL object with the same text is the same relay.
  EXPECT_EQ(m.relay_mapped_addr(url("https://relay.test/"), key(1)), a);
  // The table key is relay and endpoint together: another endpoint behind the same relay gets its
  // own address.
  const auto b = m.relay_mapped_addr(url("https://relay.test/"), key(2));
  EXPECT_NE(a, b);
  EXPECT_EQ(a.socket_addr().port(), kMappedPort);
  EXPECT_EQ(classify(a.socket_addr()).index(), 2u);
  auto back = m.relay_addr_of(a);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->endpoint, key(1));
  EXPECT_EQ(back->url.str(), "https://relay.test/");

  const CustomAddr c(7, std::vector<std::uint8_t>{1, 2, 3});
  const auto cm = m.custom_mapped_addr(c);
  EXPECT_EQ(m.custom_addr_of(cm), c);
  EXPECT_EQ(classify(cm.socket_addr()).index(), 3u);
  const auto em = m.endpoint_mapped_addr(key(3));
  EXPECT_EQ(m.endpoint_id_of(em), key(3));
  EXPECT_EQ(m.endpoint_mapped_addr(key(3)), em);

  // A result of 0 from rfind means the text starts with the prefix. The digits after it are drawn,
  // so they are not compared.
  EXPECT_EQ(debug(em).rfind("EndpointIdMappedAddr(fd15:70a:510b:", 0), 0u);
  EXPECT_EQ(debug(a).rfind("RelayMappedAddr(fd15:70a:510b:1:", 0), 0u);
}

TEST(MappedAddrs, ADrawnAddressInUseIsDrawnAgain) {
  std::deque<std::uint64_t> draws{42, 42, 42, 43};
  // The lambda holds draws by reference, so refilling the deque later also feeds m. It must hold a
  // value for each draw, since taking the front of an empty deque is undefined.
  MappedAddrs m([&] {
    auto v = draws.front();
    draws.pop_front();
    return v;
  });
  const auto first = m.relay_mapped_addr(url("https://relay.test/"), key(1));
  const auto second = m.relay_mapped_addr(url("https://relay.test/"), key(2));
  EXPECT_NE(first, second);
  EXPECT_TRUE(draws.empty());  // 42 taken, 42 and 42 refused, 43 given
  // Byte 15 is the last of the address, where the lowest byte of the drawn number ends up.
  EXPECT_EQ(second.bytes()[15], 43);
  // Each table draws for itself: 42 is free among the custom addresses.
  draws = {42};
  EXPECT_EQ(m.custom_mapped_addr(CustomAddr(1, std::vector<std::uint8_t>{})).bytes()[15], 42);
}

TEST(MappedAddrs, ToTransportAddr) {
  MappedAddrs m;
  const auto relay = m.relay_mapped_addr(url("https://relay.test/"), key(1));
  const CustomAddr c(9, std::vector<std::uint8_t>{0xaa});
  const auto custom = m.custom_mapped_addr(c);
  struct Case {
    quic::Address in;
    std::optional<TransportAddr> out;
  };
  // An IPv4 address wrapped in IPv6 is unwrapped, and the scope 3 of fe80::1 is dropped. Relay and
  // custom addresses are looked up in their tables. An endpoint id names no single path, so it
  // gives nothing even though m has just issued it.
  const Case cases[] = {
      {addr("::ffff:192.0.2.1", 4433), TransportAddr(*SocketAddr::parse("192.0.2.1:4433"))},
      {addr("fe80::1", 4433, 3), TransportAddr(*SocketAddr::parse("[fe80::1]:4433"))},
      {addr("192.0.2.7", 1), TransportAddr(*SocketAddr::parse("192.0.2.7:1"))},
      {relay.socket_addr(), TransportAddr(url("https://relay.test/"), key(1))},
      {custom.socket_addr(), TransportAddr(c)},
      {m.endpoint_mapped_addr(key(2)).socket_addr(), std::nullopt},
      {addr("fd15:70a:510b:1::99", 12345), std::nullopt},  // a relay address no table holds
      {addr("fd15:70a:510b:3::99", 12345), std::nullopt},
  };
  for (const auto& c2 : cases) {
    EXPECT_EQ(m.to_transport_addr(c2.in), c2.out) << c2.in;
  }
  // The placeholder lies in the endpoint id range, with group 0 and a tail of all ones.
  EXPECT_EQ(to_socket_addr(placeholder_local_addr()).to_string(), "[fd15:70a:510b:0:ffff:ffff:ffff:ffff]:12345");
}

}  // namespace
}  // namespace pellok
