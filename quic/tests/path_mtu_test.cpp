// How large the packets of a connection grow: to what the route's interface carries (up to the
// configured bound) where the socket can tell it, to what a padded probe showed the path carries
// where it cannot, and not past the minimum with discovery off. A receiver announces its own
// bound, and the sender keeps to it.

#include "../src/extension_datagrams.hpp"
#include "../src/packet_size_probe.hpp"
#include "counting_socket.hpp"
#include "harness.hpp"
#include "narrow_socket.hpp"
#include "one_way.hpp"

namespace quic::test {
namespace {

TEST(PathMtu, PacketsGrowToWhatTheRouteCarries) {
  struct Case {
    const char* name;
    bool route_known;
    bool discovery;
    bool server_route_known = true;
  };
  for (const Case& k : {Case{"route known", true, true}, Case{"route unknown", false, true},
                        Case{"discovery off", true, false},
                        Case{"the receiver's route unknown", true, true, false}}) {
    SCOPED_TRACE(k.name);
    Peers p;
    auto udp = [&] { return std::move(UdpSocket::bind(p.ioc.get_executor(), kLoopback).value()); };
    auto s = std::make_unique<CountingSocket>(udp());
    auto c = std::make_unique<CountingSocket>(udp());
    auto* client_sock = c.get();
    client_sock->route_unknown = !k.route_known;
    s->route_unknown = !k.server_route_known;
    TransportConfig server_transport;
    if (!k.discovery) server_transport.mtu_discovery.reset();
    p.start(std::move(s), std::move(c), server_transport);
    auto o = p.options();
    if (!k.discovery) o.transport.mtu_discovery.reset();
    auto [client, server] = drive(p.ioc, p.connect(o));
    ASSERT_TRUE(client) << client.error().to_string();
    ASSERT_TRUE(server) << server.error().to_string();
    constexpr std::size_t kTotal = 4 * 1024 * 1024;
    EXPECT_EQ(drive(p.ioc, one_way(*client, *server, kTotal), std::chrono::seconds(60)), kTotal);
    const auto route = UdpSocket::bind(p.ioc.get_executor(), kLoopback).value()->max_payload_to(p.server_address());
    if (!k.discovery) {
      EXPECT_LE(client_sock->largest, 1200u);
    } else if (!k.route_known) {
      // Loopback carries the largest probe; its padding leaves room for the longest header.
      const std::size_t upper = MtuDiscoveryConfig{}.upper_bound;
      EXPECT_LE(client_sock->largest, upper);
      EXPECT_GE(client_sock->largest, upper - detail::ExtensionDatagrams::kPacketOverhead);
      EXPECT_LT(client_sock->sent, kTotal / (2 * 1452));
    } else {
      ASSERT_TRUE(route);
      const std::size_t expected =
          std::max<std::size_t>(std::min<std::size_t>(*route, MtuDiscoveryConfig{}.upper_bound), 1452);
      EXPECT_EQ(client_sock->largest, expected);
      // Not only the probe: the data went in packets of that size.
      if (expected >= 4 * 1452) {
        EXPECT_LT(client_sock->sent, kTotal / (2 * 1452));
      }
    }
  }
}

// Where the socket cannot tell the route's limit, each path learns it from padded probes: a
// path that carries less than the largest probe grows only to what it carries, one that carries
// nothing above the floor stays there, and no data is lost on the way. Only probes are ever too
// large for the route: each size is tried three times, largest first, until one arrives.
TEST(PathMtu, WhereTheRouteIsUnknownPacketsGrowToWhatAProbeShowedItCarries) {
  struct Case {
    const char* name;
    std::size_t most;          // what the route carries
    std::size_t grows_beyond;  // the largest datagram lies above this and within `most`
    std::size_t sizes_lost;    // probe sizes above `most`
  };
  for (const Case& k : {Case{"an Ethernet route", 1472, 1400, 1}, Case{"a tunnel", 1300, 1200, 6},
                        Case{"nothing above the floor", 1200, 0, 7}}) {
    SCOPED_TRACE(k.name);
    Peers p;
    auto udp = [&] { return std::move(UdpSocket::bind(p.ioc.get_executor(), kLoopback).value()); };
    auto c = std::make_unique<NarrowSocket>(udp());
    auto* client_sock = c.get();
    client_sock->most = k.most;
    auto s = std::make_unique<NarrowSocket>(udp());
    s->most = k.most;
    p.start(std::move(s), std::move(c));
    auto [client, server] = drive(p.ioc, p.connect(p.options()));
    ASSERT_TRUE(client) << client.error().to_string();
    ASSERT_TRUE(server) << server.error().to_string();
    // Each lost probe is found lost by the acknowledgements of later packets: transfers go on
    // until every size too large was tried, and one more after that.
    const std::size_t probes_lost = k.sizes_lost * detail::PacketSizeProbe::kTriesPerSize;
    constexpr std::size_t kTotal = 1024 * 1024;
    for (int round = 0; round < 40 && client_sock->dropped < probes_lost; ++round)
      ASSERT_EQ(drive(p.ioc, one_way(*client, *server, kTotal), std::chrono::seconds(60)), kTotal);
    ASSERT_EQ(drive(p.ioc, one_way(*client, *server, kTotal), std::chrono::seconds(60)), kTotal);
    EXPECT_LE(client_sock->largest, k.most);
    EXPECT_GT(client_sock->largest, k.grows_beyond);
    EXPECT_EQ(client_sock->dropped, probes_lost);
  }
}

// What the kernel says of a route: loopback carries at least an Ethernet frame's payload, and
// IPv4 and IPv6 headers are told apart.
TEST(PathMtu, TheSocketKnowsTheRoutesLimit) {
  boost::asio::io_context ioc;
  auto sock = UdpSocket::bind(ioc.get_executor(), kLoopback).value();
  const auto v4 = sock->max_payload_to(Address(boost::asio::ip::make_address("127.0.0.1"), 9));
  ASSERT_TRUE(v4);
  EXPECT_GE(*v4, 1472u);
  EXPECT_LE(*v4, 65'507u);
  const auto mapped = sock->max_payload_to(to_ipv6(Address(boost::asio::ip::make_address("127.0.0.1"), 9)));
  EXPECT_EQ(mapped, v4);
  if (const auto v6 = sock->max_payload_to(Address(boost::asio::ip::make_address("::1"), 9))) {
    EXPECT_LE(*v6, 65'488u);
  }
}

}  // namespace
}  // namespace quic::test
