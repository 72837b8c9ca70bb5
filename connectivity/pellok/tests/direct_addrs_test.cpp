// Direct addresses (sources, precedence, deprecated IPv6 left out, loopback fallback), their
// watchable store, the network-change hint, the probe period, and a major change rebinding the
// transports in a namespace.

#include "pellok/direct_addrs.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "held_child/held_child.hpp"
#include "netns_lab/netns_lab.hpp"
#include "network_change_deferral.hpp"
#include "pellok/mapped_addrs.hpp"
#include "pellok/transports.hpp"
#include "socket_addr_convert.hpp"

namespace pellok {
namespace {

using boost::asio::ip::make_address;

SocketAddr sa(const char* text) {
  return *SocketAddr::parse(text);
}

Interface iface(std::uint32_t index, bool loopback, std::vector<std::pair<const char*, bool>> addrs) {
  Interface i{index, loopback ? "lo" : "eth0", true, loopback, {}};
  for (auto [a, deprecated] : addrs) {
    auto ip = make_address(a);
    std::optional<Ipv6AddrFlags> flags;
    if (ip.is_v6()) flags = Ipv6AddrFlags{deprecated, !deprecated, false, false, false};
    i.addrs.push_back({ip, 24, flags});
  }
  return i;
}

std::set<DirectAddr> addrs(std::vector<std::pair<const char*, DirectAddrType>> list) {
  std::set<DirectAddr> out;
  for (auto [a, t] : list) out.insert(DirectAddr{sa(a), t});
  return out;
}

TEST(DirectAddrs, SourcesPrecedenceAndFallbacks) {
  using T = DirectAddrType;
  Report varies;
  varies.global_v4 = sa("203.0.113.5:40000");
  varies.mapping_varies_by_dest_ipv6 = true;
  Report both = varies;
  both.global_v4 = sa("192.0.2.10:5000");  // also an interface address below

  const InterfaceState only_loopback{{iface(1, true, {{"127.0.0.1", false}})}, std::nullopt, std::nullopt};
  const InterfaceState lan{{iface(1, true, {{"127.0.0.1", false}}),
                            iface(2, false, {{"192.0.2.10", false}, {"2001:db8::7", false}, {"2001:db8::dead", true}})},
                           std::nullopt,
                           std::nullopt};
  struct Case {
    const char* what;
    DirectAddrInputs in;
    std::set<DirectAddr> want;
  };
  const std::vector<Case> cases = {
      {"observed address, and its IP with the fixed local port when the mapping varies",
       {std::nullopt, &varies, only_loopback, {sa("0.0.0.0:7777")}, {sa("0.0.0.0:7777")}, {}},
       addrs({{"203.0.113.5:40000", T::Qad}, {"203.0.113.5:7777", T::Qad4LocalPort}})},
      {"no fixed port: no local-port entry; the report keeps loopback out",
       {std::nullopt, &varies, only_loopback, {sa("0.0.0.0:0")}, {sa("0.0.0.0:5000")}, {}},
       addrs({{"203.0.113.5:40000", T::Qad}})},
      {"only loopback and no report: loopback with the bound port",
       {std::nullopt, nullptr, only_loopback, {sa("0.0.0.0:0")}, {sa("0.0.0.0:5000")}, {}},
       addrs({{"127.0.0.1:5000", T::Local}})},
      {"interface addresses on both families; deprecated IPv6 left out, temporary kept",
       {std::nullopt, nullptr, lan, {sa("0.0.0.0:0"), sa("[::]:0")}, {sa("0.0.0.0:5000"), sa("[::]:6000")}, {}},
       addrs({{"192.0.2.10:5000", T::Local}, {"[2001:db8::7]:6000", T::Local}})},
      {"observed and local at once: once, as observed",
       {std::nullopt, &both, lan, {sa("0.0.0.0:0")}, {sa("0.0.0.0:5000")}, {}},
       addrs({{"192.0.2.10:5000", T::Qad}})},
      {"a specific bind is local; configured addresses come last and never replace",
       {sa("198.51.100.1:9"), nullptr, lan, {sa("192.0.2.10:0")}, {sa("192.0.2.10:4444")},
        {sa("198.51.100.2:1"), sa("198.51.100.1:9")}},
       addrs({{"198.51.100.1:9", T::Portmapped}, {"192.0.2.10:4444", T::Local}, {"198.51.100.2:1", T::Config}})},
      {"a deprecated specific IPv6 bind is left out",
       {std::nullopt, nullptr, lan, {sa("[2001:db8::dead]:0")}, {sa("[2001:db8::dead]:4444")}, {}},
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(compute_direct_addrs(c.in), c.want) << c.what;
}

TEST(DirectAddrs, AnEqualSetWakesNobodyButMovesTheUpdateTime) {
  DiscoveredDirectAddrs d;
  auto rx = d.subscribe();
  EXPECT_FALSE(d.updated_at());
  const runtime::Instant t0{}, t1 = t0 + std::chrono::seconds(1);
  EXPECT_TRUE(d.store(addrs({{"192.0.2.1:1", DirectAddrType::Local}}), t0));
  EXPECT_TRUE(rx.has_changed());
  (void)rx.get_and_update();
  EXPECT_FALSE(d.store(addrs({{"192.0.2.1:1", DirectAddrType::Local}}), t1));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(d.updated_at(), t1);
  EXPECT_TRUE(d.store(addrs({{"192.0.2.1:1", DirectAddrType::Qad}}), t1));  // the type counts
}

TEST(NetworkChangeHint, KeepsRelayPathsAndIpPathsWhoseLocalAddressRemains) {
  InterfaceState s{{iface(1, true, {{"127.0.0.1", false}}), iface(2, false, {{"192.0.2.10", false}})},
                   std::nullopt,
                   std::nullopt};
  auto hint = NetworkChangeHint::from(s);
  MappedAddrs m;
  const auto relay = m.relay_mapped_addr(*RelayUrl::parse("https://relay.test/"), SecretKey::generate().public_key());
  const auto endpoint = m.endpoint_mapped_addr(SecretKey::generate().public_key());
  const auto custom = m.custom_mapped_addr(CustomAddr(1, std::vector<std::uint8_t>{1}));
  const quic::Address peer(make_address("203.0.113.9"), 1);
  EXPECT_TRUE(hint->is_path_usable(relay.socket_addr(), make_address("10.9.9.9")));
  EXPECT_FALSE(hint->is_path_usable(endpoint.socket_addr(), std::nullopt));
  EXPECT_FALSE(hint->is_path_usable(custom.socket_addr(), std::nullopt));
  EXPECT_TRUE(hint->is_path_usable(peer, std::nullopt));
  EXPECT_TRUE(hint->is_path_usable(peer, make_address("192.0.2.10")));
  EXPECT_TRUE(hint->is_path_usable(peer, make_address("::ffff:192.0.2.10")));
  EXPECT_TRUE(hint->is_path_usable(peer, make_address("127.0.0.1")));
  EXPECT_FALSE(hint->is_path_usable(peer, make_address("192.0.2.11")));  // that address went
  EXPECT_NE(hint->debug().find("Hint { local_addrs: {"), std::string::npos);
  EXPECT_FALSE(NetworkChangeHint({}).is_path_usable(peer, make_address("192.0.2.10")));
}

TEST(ProbePeriod, StaysWithinTwentyToTwentySixSeconds) {
  using namespace std::chrono;
  EXPECT_EQ(probe_period([] { return std::uint64_t{0}; }), seconds(20));
  EXPECT_EQ(probe_period([] { return std::uint64_t{6'000'000'000}; }), seconds(26));
  EXPECT_EQ(probe_period([] { return std::uint64_t{6'000'000'001}; }), seconds(20));
  EXPECT_EQ(probe_period([] { return ~std::uint64_t{0}; }) <= seconds(26), true);
  EXPECT_GE(probe_period([] { return ~std::uint64_t{0}; }), seconds(20));
}

TEST(NetworkChange, AMajorChangeRebindsEveryIpTransportKeepingPortsEvenWhenOneFails) {
  netns_lab::Lab lab("krr");
  if (!lab.add("h") || !lab.add("r") ||
      !lab.link("h", "eth0", "10.72.0.2/24", "r", "eth0", "10.72.0.1/24") ||
      !lab.exec("h", "ip -6 addr add 2001:db8:72::2/64 dev eth0 nodad")) {
    GTEST_SKIP() << "no namespace network: " << lab.why_unavailable();
  }
  boost::asio::io_context ioc;
  auto metrics = std::make_shared<SocketMetrics>();
  auto bound = lab.inside("h", [&] {
    return bind_ip_transports(
        ioc.get_executor(),
        {TransportEntry{true, IpConfig::v4(make_address("10.72.0.2").to_v4(), 24, 0, true, true)},
         TransportEntry{true, IpConfig::v6(make_address("::").to_v6(), 0, 0, 0, true, true)}},
        metrics);
  });
  ASSERT_TRUE(bound) << bound.error().to_string();
  Transport t(std::make_shared<SocketShared>(), std::move(*bound), std::nullopt, {});
  const auto v4_port = t.ip().v4[0]->local_addr().port();
  const auto v6_port = t.ip().v6[0]->local_addr().port();
  // The IPv4 address goes: that rebind fails, the IPv6 one still happens on its port.
  ASSERT_TRUE(lab.exec("h", "ip addr del 10.72.0.2/24 dev eth0"));
  auto errors = lab.inside("h", [&] { return t.rebind_all(); });
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_TRUE(t.ip().v6[0]->socket()->is_open());
  EXPECT_EQ(t.ip().v6[0]->local_addr().port(), v6_port);
  EXPECT_FALSE(t.ip().v4[0]->socket()->is_open());
  // The address is back: the next rebind takes the old port again.
  ASSERT_TRUE(lab.exec("h", "ip addr add 10.72.0.2/24 dev eth0"));
  errors = lab.inside("h", [&] { return t.rebind_all(); });
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(t.ip().v4[0]->local_addr().port(), v4_port);
  EXPECT_TRUE(t.ip().v4[0]->socket()->is_open());
}

TEST(NetworkChange, ARebindKeepsThePortsWhileAForkedChildStillHoldsTheOldSockets) {
  netns_lab::Lab lab("krf");
  if (!lab.add("h") || !lab.add("r") || !lab.link("h", "eth0", "10.73.0.2/24", "r", "eth0", "10.73.0.1/24")) {
    GTEST_SKIP() << "no namespace network: " << lab.why_unavailable();
  }
  boost::asio::io_context ioc;
  auto bound = lab.inside("h", [&] {
    return bind_ip_transports(ioc.get_executor(), default_transport_entries(), std::make_shared<SocketMetrics>());
  });
  ASSERT_TRUE(bound) << bound.error().to_string();
  Transport t(std::make_shared<SocketShared>(), std::move(*bound), std::nullopt, {});
  ASSERT_EQ(t.ip().v4.size(), 1u);
  ASSERT_EQ(t.ip().v6.size(), 1u);
  const auto v4_port = t.ip().v4[0]->local_addr().port();
  const auto v6_port = t.ip().v6[0]->local_addr().port();
  // Another thread forks (to run a command, say): until the child execs, it holds copies of the
  // sockets. This child waits for the test to let it end.
  held_child::HeldChild child;
  ASSERT_TRUE(child.holding());
  auto errors = lab.inside("h", [&] { return t.rebind_all(); });
  ASSERT_TRUE(child.release());
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(t.ip().v4[0]->local_addr().port(), v4_port);
  EXPECT_EQ(t.ip().v6[0]->local_addr().port(), v6_port);
  EXPECT_TRUE(t.ip().v4[0]->socket()->is_open());
  EXPECT_TRUE(t.ip().v6[0]->socket()->is_open());
}

}  // namespace
}  // namespace pellok

namespace pellok {
namespace {

TEST(NetworkChangeDeferral, WaitsOnDoublingDeadlinesFoldsMajorChangesAndGivesUpAfterFourSeconds) {
  using namespace std::chrono;
  const runtime::Instant t0{};
  NetworkChangeDeferral d;
  EXPECT_EQ(d.on_change(false, true, t0), std::optional<bool>(false));  // usable: at once
  EXPECT_FALSE(d.deadline());

  EXPECT_FALSE(d.on_change(false, false, t0));
  std::vector<milliseconds> deadlines;
  std::optional<bool> handled;
  for (int i = 0; i < 10 && !handled; ++i) {
    ASSERT_TRUE(d.deadline());
    const auto at = *d.deadline();
    deadlines.push_back(duration_cast<milliseconds>(at - t0));
    if (i == 2) {
      EXPECT_FALSE(d.on_change(true, false, at - milliseconds(1)));  // a major one folds in
    }
    handled = d.on_deadline(false, at);
  }
  EXPECT_EQ(deadlines, (std::vector<milliseconds>{milliseconds(100), milliseconds(300), milliseconds(700),
                                                  milliseconds(1500), milliseconds(3100), milliseconds(6300)}));
  EXPECT_EQ(handled, std::optional<bool>(true));
  EXPECT_FALSE(d.deadline());

  // The network comes back before a deadline: handled then, with the pending flag.
  EXPECT_FALSE(d.on_change(true, false, t0));
  EXPECT_FALSE(d.on_deadline(false, t0 + milliseconds(100)));
  EXPECT_EQ(d.on_deadline(true, t0 + milliseconds(300)), std::optional<bool>(true));
  EXPECT_FALSE(d.on_deadline(true, t0 + milliseconds(700)));  // nothing waits any more
}

}  // namespace
}  // namespace pellok
