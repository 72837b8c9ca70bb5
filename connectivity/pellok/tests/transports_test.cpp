// The socket's transports: which IP configurations are bound and how, the choice of the UDP
// transport for a destination, the combined receive (alternating order, relay batches, failures),
// the routing of QUIC's sends, and QUIC itself running over the socket.

#include "pellok/transports.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <deque>

#include "coroutine_harness/coroutine_harness.hpp"
#include "netns_lab/netns_lab.hpp"
#include "quic/endpoint.hpp"
#include "quic_remote_connection.hpp"
#include "runtime/clock.hpp"
#include "runtime/time.hpp"
#include "socket_addr_convert.hpp"
#include "tls/raw_public_key.hpp"

namespace pellok {
namespace {

namespace ip = boost::asio::ip;
using coroutine_harness::drive;
using ip::make_address;

// make_address throws on malformed text, so a typing error in a test shows up as an exception and
// not as some other address.
quic::Address addr(const char* a, std::uint16_t port) {
  return quic::Address(make_address(a), port);
}

// The text must parse, as the result is dereferenced unchecked.
RelayUrl url(const char* text) {
  return *RelayUrl::parse(text);
}

// Equal seeds give equal ids, so a test can name the same endpoint twice by its number.
EndpointId id_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> s{};
  s.fill(seed);
  return SecretKey::from_bytes(s).public_key();
}

TransportEntry user(IpConfig c) {
  return TransportEntry{true, c};
}

// Port 0 lets the kernel choose a free port. IPv4 configurations are required unless a test says
// otherwise, the opposite of the IPv6 helper below.
IpConfig v4(const char* a, std::uint8_t prefix, bool required = true, bool is_default = false) {
  return IpConfig::v4(make_address(a).to_v4(), prefix, 0, required, is_default);
}

// Optional by default, so a machine without IPv6 does not fail tests that merely include it. The
// scope comes before the two flags, unlike in the IPv4 helper.
IpConfig v6(const char* a, std::uint8_t prefix, std::uint32_t scope = 0, bool required = false,
            bool is_default = false) {
  return IpConfig::v6(make_address(a).to_v6(), prefix, scope, 0, required, is_default);
}

// ---- which transports are bound ---------------------------------------------------------------

TEST(IpTransportSetup, UserDefaultsReplaceTheBuiltInOnesAndOthersAreAdded) {
  auto defaults = default_transport_entries();
  ASSERT_EQ(defaults.size(), 2u);
  // The IPv4 wildcard must bind, the IPv6 one may be missing, and neither is marked as a default.
  EXPECT_EQ(std::get<IpConfig>(defaults[0].config), v4("0.0.0.0", 0, true, false));
  EXPECT_EQ(std::get<IpConfig>(defaults[1].config), v6("::", 0, 0, false, false));

  struct Case {
    const char* what;
    std::vector<TransportEntry> added;
    std::vector<IpConfig> chosen;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, {v4("0.0.0.0", 0), v6("::", 0)}},
      {"a user IPv4 default replaces the built-in one",
       {user(v4("127.0.0.1", 8, true, true))},
       {v6("::", 0), v4("127.0.0.1", 8, true, true)}},
      {"a user IPv4 transport that is no default is added",
       {user(v4("127.0.0.1", 8, true, false))},
       {v4("0.0.0.0", 0), v6("::", 0), v4("127.0.0.1", 8, true, false)}},
      {"relay entries bind nothing", {TransportEntry{true, RelayMap{}}}, {v4("0.0.0.0", 0), v6("::", 0)}},
  };
  for (const auto& c : cases) {
    // Starts from a new copy of the built-in list, since each row adds its own entries.
    auto list = default_transport_entries();
    list.insert(list.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(chosen_ip_configs(list), c.chosen) << c.what;
  }
}

TEST(IpTransportSetup, BindsOrdersAndFailsAsConfigured) {
  boost::asio::io_context ioc;
  auto metrics = std::make_shared<SocketMetrics>();
  // Longest prefix first, equal prefixes in list order; the configured addresses keep port 0.
  auto bound = bind_ip_transports(ioc.get_executor(),
                                  {user(v4("0.0.0.0", 0)), user(v4("127.0.0.1", 8)), user(v4("127.0.0.1", 0))},
                                  metrics);
  ASSERT_TRUE(bound) << bound.error().to_string();
  ASSERT_EQ(bound->v4.size(), 3u);
  EXPECT_EQ(bound->v4[0]->config().prefix_len, 8);
  EXPECT_EQ(bound->v4[1]->config().ip, make_address("0.0.0.0"));
  EXPECT_EQ(bound->v4[2]->config().ip, make_address("127.0.0.1"));
  // bind_addrs gives back the configuration, port 0 included, while local_addr below gives the
  // port the kernel assigned.
  EXPECT_EQ(bound->bind_addrs()[0], addr("127.0.0.1", 0));
  EXPECT_NE(bound->v4[0]->local_addr().port(), 0);
  EXPECT_TRUE(bound->v4[0]->local_addr().address().is_v4());
  // No entry was marked as default, and binding does not promote one by itself.
  EXPECT_FALSE(bound->default_v4_index);

  // A second default of one family fails with its family's text, after both were opened.
  auto two = bind_ip_transports(ioc.get_executor(),
                                {user(v6("::1", 128, 0, false, true)), user(v6("::", 0, 0, false, true))}, metrics);
  ASSERT_FALSE(two);
  // The outer error is the general one; which family had two defaults is found among its causes.
  EXPECT_TRUE(two.error().is(BindErrc::Sockets));
  EXPECT_EQ(two.error().to_string().find("Failed to bind sockets") != std::string::npos, true);
  EXPECT_TRUE(two.error().has_cause(TransportSetupErrc::SecondDefaultV6));

  // A required transport that cannot bind fails the bind; an optional one is left out.
  auto required = bind_ip_transports(ioc.get_executor(), {user(v4("192.0.2.77", 32, true))}, metrics);
  ASSERT_FALSE(required);
  EXPECT_TRUE(required.error().is(BindErrc::Sockets));
  auto optional = bind_ip_transports(ioc.get_executor(),
                                     {user(v4("192.0.2.77", 32, false)), user(v4("127.0.0.1", 8, true, true))},
                                     metrics);
  ASSERT_TRUE(optional);
  EXPECT_EQ(optional->v4.size(), 1u);
  EXPECT_EQ(optional->default_v4_index, std::optional<std::size_t>(0));
}

// Switches IPv6 off in a network namespace of its own, so the host's settings stay as they are.
// Where such a namespace cannot be made, the test is skipped.
TEST(IpTransportSetup, WithoutIpv6AnOptionalIpv6TransportIsLeftOut) {
  netns_lab::Lab lab("krt");
  if (!lab.add("h") || !lab.exec("h", "sysctl -q -w net.ipv6.conf.all.disable_ipv6=1") ||
      !lab.exec("h", "sysctl -q -w net.ipv6.conf.lo.disable_ipv6=1")) {
    GTEST_SKIP() << "no namespace network: " << lab.why_unavailable();
  }
  boost::asio::io_context ioc;
  // A socket belongs to the namespace it is created in, so the bind has to happen inside; its
  // result can be examined outside.
  auto bound = lab.inside("h", [&] {
    // (Binding :: still works with IPv6 switched off; an IPv6 address cannot be had.)
    auto list = default_transport_entries();
    // As a user's IPv6 default this takes the place of the built-in wildcard. That leaves ::1 as
    // the only IPv6 entry, and it is optional.
    list.push_back(user(v6("::1", 128, 0, false, true)));
    return bind_ip_transports(ioc.get_executor(), list, std::make_shared<SocketMetrics>());
  });
  ASSERT_TRUE(bound) << bound.error().to_string();
  EXPECT_EQ(bound->v4.size(), 1u);
  ASSERT_EQ(bound->v6.size(), 0u);
  // The default was never bound, so there must be no index pointing at it.
  EXPECT_FALSE(bound->default_v6_index);
}

TEST(IpTransportSetup, ARebindKeepsThePort) {
  boost::asio::io_context ioc;
  auto t = IpTransport::bind(ioc.get_executor(), v4("127.0.0.1", 8), std::make_shared<SocketMetrics>());
  ASSERT_TRUE(t);
  const auto before = (*t)->local_addr();
  const auto gen = (*t)->generation();
  // Still asked after the rebind, to show that the replaced socket was closed and not just put
  // aside.
  auto old = (*t)->socket();
  ASSERT_TRUE((*t)->rebind());
  EXPECT_EQ((*t)->local_addr(), before);
  EXPECT_NE((*t)->socket(), old);
  EXPECT_FALSE(old->is_open());
  // The address looks the same before and after, so the generation is what tells a user of the
  // transport that the socket underneath has changed.
  EXPECT_GT((*t)->generation(), gen);
}

// ---- the choice of the UDP transport -----------------------------------------------------------

TEST(IpTransportChoice, ServesByNetworkScopeAndFamily) {
  struct Case {
    const char* what;
    IpConfig config;
    // The source address the sender insists on, if there is one.
    std::optional<const char*> local;
    quic::Address dest;
    bool valid;
  };
  // Link-local addresses repeat on every link, so the scope id has to be set to say which one is
  // meant. The port plays no part in the choice.
  auto scoped = [](const char* a, std::uint32_t scope) {
    auto v6a = make_address(a).to_v6();
    v6a.scope_id(scope);
    return quic::Address(ip::address(v6a), 1);
  };
  const std::vector<Case> cases = {
      {"within /8", v4("10.0.0.1", 8), {}, addr("10.2.0.1", 1), true},
      {"outside /16", v4("10.1.0.1", 16), {}, addr("10.2.0.1", 1), false},
      {"within /16", v4("10.1.0.1", 16), {}, addr("10.1.2.3", 1), true},
      {"/32 is the address alone", v4("10.1.0.1", 32), {}, addr("10.1.0.2", 1), false},
      {"/0 serves all IPv4", v4("0.0.0.0", 0), {}, addr("203.0.113.9", 1), true},
      {"IPv6 destination on IPv4", v4("0.0.0.0", 0), {}, addr("2001:db8::1", 1), false},
      {"link-local by scope id", v6("2001:db8::1", 64, 3), {}, scoped("fe80::1", 3), true},
      {"link-local on another scope", v6("2001:db8::1", 64, 3), {}, scoped("fe80::1", 4), false},
      {"source equal to the bound address", v4("10.1.0.1", 16), "10.1.0.1", addr("192.0.2.1", 1), true},
      {"another source", v4("10.1.0.1", 16), "10.1.0.9", addr("10.1.0.2", 1), false},
      {"any source on an unspecified bind", v4("0.0.0.0", 0), "10.9.9.9", addr("192.0.2.1", 1), true},
      {"IPv4 source on IPv6", v6("::", 0), "10.9.9.9", addr("2001:db8::1", 1), false},
  };
  for (const auto& c : cases) {
    std::optional<ip::address> local;
    if (c.local) local = make_address(*c.local);
    EXPECT_EQ(c.config.is_valid_send_addr(local, c.dest), c.valid) << c.what;
  }
}

TEST(IpTransportChoice, LongestPrefixFirstThenTheDefault) {
  boost::asio::io_context ioc;
  auto metrics = std::make_shared<SocketMetrics>();
  // 127.0.0.1/16 and 127.0.0.2/8 both bind on loopback; ::1/128 is the IPv6 default.
  auto bound = bind_ip_transports(
      ioc.get_executor(), {user(v4("127.0.0.2", 8, true, true)), user(v4("127.0.0.1", 16)), user(v6("::1", 128, 0, true, true))},
      metrics);
  ASSERT_TRUE(bound) << bound.error().to_string();
  TransportsSender sender(*bound, {}, {});
  // Listed second, but first after binding, because the longer prefix sorts ahead.
  const auto* slash16 = bound->v4[0].get();
  const auto* slash8 = bound->v4[1].get();
  ASSERT_EQ(slash16->config().prefix_len, 16);
  EXPECT_EQ(sender.choose_ip(addr("127.0.2.3", 1), std::nullopt), slash16);
  EXPECT_EQ(sender.choose_ip(addr("127.2.0.1", 1), std::nullopt), slash8);
  EXPECT_EQ(sender.choose_ip(addr("192.0.2.1", 1), std::nullopt), slash8);  // the IPv4 default
  // ::1/128 does not cover this destination, so it is chosen only as the IPv6 default.
  EXPECT_EQ(sender.choose_ip(addr("2001:db8::1", 1), std::nullopt), bound->v6[0].get());
  // An IPv6 destination with an IPv4 local address: nothing serves it.
  EXPECT_EQ(sender.choose_ip(addr("2001:db8::1", 1), make_address("127.0.0.1")), nullptr);
}

// ---- receive and send -------------------------------------------------------------------------

struct RelayFixture {
  // Declared first and so destroyed last, after the transport whose work runs on it.
  boost::asio::io_context ioc;
  std::shared_ptr<SocketShared> shared = std::make_shared<SocketShared>();
  // The relay actor's ends of the channels. Tests play the actor with them: they put in what a
  // relay would deliver and take out what the transport sends.
  RelayActorChannels actor;
  std::optional<Transport> transport;
  // Starts without a home relay; a test sets one when it needs the relay to count as a local
  // address.
  HomeRelayWatch home;

  // id_of(1) is the endpoint's own id. Remote peers therefore use other seeds, 2 by default.
  explicit RelayFixture(IpTransports ip = {}) {
    auto [socket_end, actor_end] = make_relay_channels(home, id_of(1));
    actor = std::move(actor_end);
    transport.emplace(shared, std::move(ip), std::move(socket_end), std::vector<std::shared_ptr<CustomTransport>>{});
  }
  // Queues one item as the relay actor would. A segment size says that the bytes are several
  // datagrams back to back; without one they are a single datagram.
  void relay_in(std::vector<std::uint8_t> bytes, std::optional<std::uint16_t> segment, std::uint8_t from = 2) {
    RelayRecvDatagram d{url("https://relay.test/"), id_of(from),
                        Datagrams{quic::Ecn::Ect0, segment, SharedBytes(std::move(bytes))}};
    ASSERT_EQ(actor.datagram_recv_queue.try_send(d), runtime::TrySend::Sent);
  }
  // One receive into a buffer of `size` bytes.
  std::pair<std::error_code, quic::RecvMeta> receive(std::size_t size) {
    std::vector<std::uint8_t> buf(size);
    quic::RecvMeta meta;
    // The time limit turns a receive that never completes into a failure instead of a hang.
    auto ec = drive(ioc, transport->receive(buf, meta), std::chrono::seconds(5));
    return {ec, meta};
  }
};

TEST(TransportReceive, RelayBatchesAreCutToTheBufferAndOversizeOnesDropped) {
  RelayFixture f;
  std::vector<std::uint8_t> three(3600);
  for (std::size_t i = 0; i < three.size(); ++i) three[i] = static_cast<std::uint8_t>(i / 1200);
  f.relay_in(three, 1200);
  // 2500 bytes hold two whole segments of 1200, so 2400 are delivered and the rest of the batch
  // waits. A third of a segment would not be a datagram QUIC could use.
  auto [ec1, m1] = f.receive(2500);
  ASSERT_FALSE(ec1);
  EXPECT_EQ(m1.length, 2400u);
  EXPECT_EQ(m1.stride, 1200u);
  EXPECT_FALSE(m1.ecn);  // a relayed ECN mark is not passed on
  // Relay peers have no IP address, so QUIC is shown a mapped one that stands for the pair of
  // relay and endpoint id. Asking for the same pair again returns the same address.
  auto mapped = f.shared->mapped_addrs.relay_mapped_addr(url("https://relay.test/"), id_of(2)).socket_addr();
  EXPECT_EQ(m1.source, mapped);
  auto [ec2, m2] = f.receive(2500);
  // Nothing new was queued: these are the 1200 bytes left over from the first batch.
  ASSERT_FALSE(ec2);
  EXPECT_EQ(m2.length, 1200u);
  EXPECT_EQ(m2.stride, 1200u);
  EXPECT_EQ(m2.source, mapped);  // the same pair keeps its address

  // A segment larger than the buffer, an empty datagram and one longer than the buffer are
  // dropped whole; the next item is delivered.
  f.relay_in(std::vector<std::uint8_t>(3000, 1), 1500);
  f.relay_in({}, std::nullopt);
  // One datagram of 1300 bytes for a buffer of 1200. Delivering part of it would hand QUIC a
  // damaged packet.
  f.relay_in(std::vector<std::uint8_t>(1300, 1), std::nullopt);
  f.relay_in(std::vector<std::uint8_t>(100, 9), std::nullopt, 3);
  // A single receive has to pass over the three bad items. The survivor's length of 100 and its
  // sender, number 3, show that it is the fourth one.
  auto [ec3, m3] = f.receive(1200);
  ASSERT_FALSE(ec3);
  EXPECT_EQ(m3.length, 100u);
  EXPECT_EQ(m3.source, f.shared->mapped_addrs.relay_mapped_addr(url("https://relay.test/"), id_of(3)).socket_addr());
  EXPECT_NE(m3.source, mapped);
}

// A relay datagram that arrives after a receive's poll found nothing, while the receive yields
// before it waits again, is delivered then: no other source has to wake the receive (a host whose
// only traffic comes through its relay would hold it until one did).
TEST(TransportReceive, ARelayDatagramArrivingBetweenThePollAndTheWaitIsDelivered) {
  RelayFixture f;
  std::vector<std::uint8_t> buf(1500);
  quic::RecvMeta meta;
  std::optional<std::error_code> result;
  // Kept in a named variable because the coroutine reaches its captures through the lambda object,
  // which must live as long as the coroutine does.
  auto receive_once = [&]() -> runtime::Awaitable<void> { result = co_await f.transport->receive(buf, meta); };
  auto waiting = runtime::spawn<void>(f.ioc.get_executor(), receive_once());
  runtime::run_until_idle(f.ioc);
  ASSERT_FALSE(result);  // waiting, with a watch on the relay queue
  // The poke resumes the receive, whose poll finds nothing; the datagram's watch, woken after the
  // poke, takes it while the receive yields.
  f.transport->poke();
  // Has to come after the poke and before the loop runs again. Both wake-ups are then pending
  // together, in the order that opens the gap.
  f.relay_in(std::vector<std::uint8_t>(100, 7), std::nullopt);
  runtime::run_until_idle(f.ioc);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(meta.length, 100u);
  EXPECT_EQ(meta.source, f.shared->mapped_addrs.relay_mapped_addr(url("https://relay.test/"), id_of(2)).socket_addr());
}

TEST(TransportReceive, AllFailedIsReportedOnceOnTheEighthCallAndClosedEndsReceiving) {
  boost::asio::io_context ioc;
  auto shared = std::make_shared<SocketShared>();
  // Both optional parts are empty and there are no custom transports, so no source can ever
  // succeed.
  Transport t(shared, {}, std::nullopt, {});  // no transport at all: every call fails
  std::vector<std::uint8_t> buf(1500);
  quic::RecvMeta meta;
  std::optional<std::error_code> result;
  auto receive_once = [&]() -> runtime::Awaitable<void> { result = co_await t.receive(buf, meta); };
  auto waiting = runtime::spawn<void>(ioc.get_executor(), receive_once());
  // Each turn lets one attempt fail and then pokes the receive into the next. Calls 1 to 7 only
  // raise the counter; the seventh poke leads to the eighth failure, which is reported after the
  // loop.
  for (int call = 1; call < 8; ++call) {
    runtime::run_until_idle(ioc);
    EXPECT_FALSE(result) << call;  // waiting for a transport, not spinning
    EXPECT_EQ(t.consecutive_total_recv_failures(), static_cast<std::uint64_t>(call));
    t.poke();
  }
  runtime::run_until_idle(ioc);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, make_error_code(TransportErrc::AllTransportsFailed));
  // The transport's own code also compares equal to the generic condition, so a caller can test
  // for network_down without knowing this error category.
  EXPECT_EQ(*result, std::errc::network_down);
  EXPECT_EQ(result->message(), "All transports failed to receive");

  // Reported once: the next call waits again, and the close ends it.
  result.reset();
  auto again = runtime::spawn<void>(ioc.get_executor(), receive_once());
  // Gives the new call a further attempt, which also fails. One more failure must not bring the
  // report back at once.
  t.poke();
  runtime::run_until_idle(ioc);
  EXPECT_FALSE(result);
  t.close();
  runtime::run_until_idle(ioc);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::errc::operation_canceled);
  // After the close even a plain IP destination fails, unlike an unknown mapped address on an open
  // transport, which counts as sent.
  EXPECT_EQ(t.try_send(quic::Transmit{addr("127.0.0.1", 9), std::nullopt, buf, std::nullopt, std::nullopt}),
            quic::SendStatus::Failed);
}

TEST(TransportReceive, AWaitOnOneSocketOutlivesARebindAndEndsAtTheClose) {
  boost::asio::io_context ioc;
  auto bound = bind_ip_transports(ioc.get_executor(), {user(v4("127.0.0.1", 8, true, true))},
                                  std::make_shared<SocketMetrics>());
  ASSERT_TRUE(bound);
  Transport t(std::make_shared<SocketShared>(), std::move(*bound), std::nullopt, {});
  // Read before the rebind and used after it, so the datagram arrives only if the new socket kept
  // the port.
  const auto port = t.ip().v4[0]->local_addr().port();
  std::vector<std::uint8_t> buf(1500);
  quic::RecvMeta meta;
  std::optional<std::error_code> result;
  auto receive_once = [&]() -> runtime::Awaitable<void> { result = co_await t.receive(buf, meta); };
  auto first = runtime::spawn<void>(ioc.get_executor(), receive_once());
  runtime::run_until_idle(ioc);
  EXPECT_FALSE(result);
  // The rebind replaces the socket the receive waits on; it waits on the new one.
  ASSERT_TRUE(t.rebind_all().empty());
  // Lets the receive notice that its old socket is gone. Closing that socket must not surface as
  // an error to the caller.
  runtime::run_until_idle(ioc);
  EXPECT_FALSE(result);
  ip::udp::socket peer(ioc, ip::udp::endpoint(make_address("127.0.0.1"), 0));
  peer.send_to(boost::asio::buffer(std::string("hello")), ip::udp::endpoint(make_address("127.0.0.1"), port));
  // The kernel delivers the datagram in its own time, so one pass over the loop may be too early.
  // The bound of 100 keeps a lost datagram from looping for ever.
  for (int i = 0; i < 100 && !result; ++i) runtime::run_until_idle(ioc);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(meta.length, 5u);
  result.reset();
  // Waits on the rebound socket, which has already delivered once, so that the close is tested on
  // a socket in use.
  auto second = runtime::spawn<void>(ioc.get_executor(), receive_once());
  runtime::run_until_idle(ioc);
  EXPECT_FALSE(result);
  t.close();
  runtime::run_until_idle(ioc);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::errc::operation_canceled);
}

TEST(TransportReceive, LocalAddressPrefersIpv6ThenThePlaceholderThenMappedIpv4) {
  boost::asio::io_context ioc;
  auto metrics = std::make_shared<SocketMetrics>();
  // Builds a new set each time, since the transport takes its sockets over by move.
  auto v4only = [&] {
    return std::move(*bind_ip_transports(ioc.get_executor(), {user(v4("0.0.0.0", 0))}, metrics));
  };
  {
    RelayFixture f(v4only());
    const auto port = f.transport->ip().v4[0]->local_addr().port();
    // The relay transport has no home relay: the IPv4 address, IPv4-mapped.
    EXPECT_EQ(*f.transport->local_addr(), quic::Address(make_address("::ffff:0.0.0.0"), port));
    // With a home relay known, the relay counts as a local address and its placeholder is
    // preferred to the IPv4 one.
    f.home.set(RelayStatus{url("https://relay.test/"), {}});
    EXPECT_EQ(*f.transport->local_addr(), placeholder_local_addr());
    auto locals = f.transport->local_transport_addrs();
    // The IP transport comes first and the relay second, the latter carrying the endpoint's own
    // id, number 1.
    ASSERT_EQ(locals.size(), 2u);
    EXPECT_EQ(locals[1], TransportAddr(url("https://relay.test/"), id_of(1)));
  }
  {
    auto shared = std::make_shared<SocketShared>();
    auto both = bind_ip_transports(ioc.get_executor(), {user(v4("127.0.0.1", 8)), user(v6("::1", 128))}, metrics);
    ASSERT_TRUE(both);
    Transport t(shared, std::move(*both), std::nullopt, {});
    // The IPv6 address wins although the IPv4 one was listed first.
    EXPECT_EQ(t.local_addr()->address(), make_address("::1"));
  }
  {
    Transport none(std::make_shared<SocketShared>(), {}, std::nullopt, {});
    auto a = none.local_addr();
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().to_string().find("no valid address available"), std::string::npos);
    // The address as QUIC asks for it fails in the same way, so there is no made-up address to
    // bind to.
    EXPECT_FALSE(none.local_address());
    // With no transport to offer batching, both limits fall back to one datagram per call.
    EXPECT_EQ(none.max_transmit_segments(), 1u);
    EXPECT_EQ(none.max_receive_segments(), 1u);
    EXPECT_FALSE(none.may_fragment());
  }
}

// Takes the place of the remotes' actors and keeps what is handed over. The messages are stored,
// so a test can inspect them after the send has returned.
struct RecordingRemotes final : RemoteActors {
  std::vector<std::pair<EndpointId, SendDatagram>> got;
  bool full = false;
  bool try_send_datagram(const EndpointId& id, SendDatagram message) override {
    if (full) return false;
    got.emplace_back(id, std::move(message));
    return true;
  }
};

TEST(TransportSend, RoutesByTheKindOfDestination) {
  auto bound = [] {
    // The sockets are made before the fixture and its own context exist. A static context outlives
    // them, whatever the order in which the test's locals are destroyed.
    static boost::asio::io_context ioc;
    return std::move(*bind_ip_transports(ioc.get_executor(), {user(v4("127.0.0.1", 8, true, true))},
                                         std::make_shared<SocketMetrics>()));
  };
  RelayFixture f(bound());
  auto remotes = std::make_shared<RecordingRemotes>();
  // Sends to a remote as a whole look the actors up through the shared state, so this has to be
  // set before the first such send.
  f.shared->remotes = remotes;
  std::vector<std::uint8_t> data(100, 5);
  auto send_to = [&](quic::Address to) {
    return f.transport->try_send(quic::Transmit{to, std::nullopt, data, std::nullopt, std::nullopt});
  };

  // An IPv4-mapped destination goes out as IPv4 to the peer.
  ip::udp::socket peer(f.ioc, ip::udp::endpoint(make_address("127.0.0.1"), 0));
  const auto peer_port = peer.local_endpoint().port();
  EXPECT_EQ(send_to(quic::Address(make_address("::ffff:127.0.0.1"), peer_port)), quic::SendStatus::Sent);
  // Larger than the 100 bytes sent, so a datagram that came out too long would show.
  std::vector<std::uint8_t> in(200);
  ip::udp::endpoint from;
  EXPECT_EQ(peer.receive_from(boost::asio::buffer(in), from), 100u);
  // The datagram must leave from the bound socket, since the port is part of the path the peer
  // sees.
  EXPECT_EQ(from.port(), f.transport->ip().v4[0]->local_addr().port());

  // Unknown mapped addresses: success, nothing sent.
  auto unknown_relay = RelayMappedAddr({0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(send_to(unknown_relay.socket_addr()), quic::SendStatus::Sent);
  std::optional<OutgoingRelayDatagram> out;
  // Shows that the datagram did not slip into the relay channel under some other destination.
  EXPECT_EQ(f.actor.datagram_queue.try_recv(out), runtime::TryRecv::Empty);

  // A known relay pair reaches the relay channel, contents copied.
  auto relay_addr = f.shared->mapped_addrs.relay_mapped_addr(url("https://relay.test/"), id_of(4));
  EXPECT_EQ(send_to(relay_addr.socket_addr()), quic::SendStatus::Sent);
  ASSERT_EQ(f.actor.datagram_queue.try_recv(out), runtime::TryRecv::Received);
  EXPECT_EQ(out->destination_id, id_of(4));
  EXPECT_EQ(out->datagrams.contents.size(), 100u);

  // A full relay channel: QUIC's datagram is dropped, never waited for.
  std::vector<runtime::Permit<OutgoingRelayDatagram>> hold;
  // The channel was emptied just above, so the first sends fill it exactly and the last one finds
  // no room. All of them report success, and the size stays at the capacity.
  for (std::size_t i = 0; i < kRelaySendChannelCapacity + 1; ++i) {
    EXPECT_EQ(send_to(relay_addr.socket_addr()), quic::SendStatus::Sent);
  }
  EXPECT_EQ(f.actor.datagram_queue.size(), kRelaySendChannelCapacity);

  // A remote as a whole: its actor gets an owned copy and a sender; an unknown id is dropped.
  auto endpoint = f.shared->mapped_addrs.endpoint_mapped_addr(id_of(9));
  EXPECT_EQ(send_to(endpoint.socket_addr()), quic::SendStatus::Sent);
  ASSERT_EQ(remotes->got.size(), 1u);
  EXPECT_EQ(remotes->got[0].first, id_of(9));
  EXPECT_EQ(remotes->got[0].second.contents, data);
  auto unknown_endpoint = EndpointIdMappedAddr({0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9});
  EXPECT_EQ(send_to(unknown_endpoint.socket_addr()), quic::SendStatus::Sent);
  // Still the one message from before: the actors never see an id that cannot be resolved.
  EXPECT_EQ(remotes->got.size(), 1u);

  // The waiting send of a remote's task: a full relay channel makes it wait until a slot frees.
  std::optional<std::error_code> sent;
  // (Named before the await: see docs/compiler-notes.md, "A temporary in a `co_await` expression".)
  const NetworkPath relay_path(RelayPath{url("https://relay.test/"), id_of(4)});
  const quic::Transmit relay_transmit{{}, std::nullopt, data, std::nullopt, std::nullopt};
  auto waiting_send = [&]() -> runtime::Awaitable<void> {
    auto op = f.transport->sender().send(relay_path, relay_transmit);
    sent = co_await std::move(op);
  };
  auto task = runtime::spawn<void>(f.ioc.get_executor(), waiting_send());
  // The channel is still full from the loop above, so the task gets as far as waiting for a slot.
  runtime::run_until_idle(f.ioc);
  EXPECT_FALSE(sent);
  // Taking one item out is what frees the slot. The next run lets the waiting send use it.
  ASSERT_EQ(f.actor.datagram_queue.try_recv(out), runtime::TryRecv::Received);
  runtime::run_until_idle(f.ioc);
  ASSERT_TRUE(sent);
  EXPECT_FALSE(*sent);

  // The relay actor gone: "channel to actor is closed" for the waiting sender.
  f.actor = RelayActorChannels{};
  // The channel was full when its receiving end went away. A waiting send must end with an error
  // then, as no slot will ever be freed.
  auto closed = drive(f.ioc, f.transport->sender().send(relay_path, relay_transmit));
  EXPECT_EQ(closed, make_error_code(TransportErrc::ChannelClosed));
  EXPECT_EQ(closed.message(), "channel to actor is closed");
}

class SendTask : public coroutine_harness::RuntimeTest {};

TEST_F(SendTask, EndsAtItsDeadlineWithoutHoldingBackItsOtherSends) {
  // The actor's end is kept in a variable, because the relay send has to meet a full channel here
  // and not a closed one.
  auto [socket_end, actor_end] = make_relay_channels(HomeRelayWatch{}, id_of(1));
  // Fill the relay channel so the relay send waits.
  std::vector<runtime::Permit<OutgoingRelayDatagram>> hold(kRelaySendChannelCapacity);
  // A permit takes up a slot without queueing anything. The channel is thus full while its queue
  // is empty, which gives the final check of the queue its meaning.
  for (auto& p : hold) ASSERT_EQ(socket_end.relay_datagram_send_channel.try_reserve(p), runtime::TrySend::Sent);
  auto bound = bind_ip_transports(io_.get_executor(), {user(v4("127.0.0.1", 8, true, true))},
                                  std::make_shared<SocketMetrics>());
  ASSERT_TRUE(bound);
  ip::udp::socket peer(io_, ip::udp::endpoint(make_address("127.0.0.1"), 0));
  // Makes the read below fail at once if the datagram did not come, instead of blocking the test.
  peer.non_blocking(true);
  TransportsSender sender(*bound, {socket_end.relay_datagram_send_channel}, {});
  SendDatagram d{sender, std::vector<std::uint8_t>(50, 1), std::nullopt, std::nullopt};
  // The path that will get stuck comes first, so sending one after the other would never reach the
  // IP path before the deadline.
  std::vector<NetworkPath> paths{NetworkPath(RelayPath{url("https://relay.test/"), id_of(2)}),
                                 NetworkPath(IpPath{to_socket_addr(quic::Address(make_address("127.0.0.1"),
                                                                                 peer.local_endpoint().port())),
                                                    std::nullopt})};
  bool done = false;
  auto body = [&]() -> runtime::Awaitable<void> {
    co_await send_datagram_task(sender, d, paths, clock_);
    done = true;
  };
  auto task = runtime::spawn<void>(io_.get_executor(), body());
  run();
  std::vector<std::uint8_t> in(100);
  ip::udp::endpoint from;
  boost::system::error_code ec;
  EXPECT_EQ(peer.receive_from(boost::asio::buffer(in), from, 0, ec), 50u);  // the IP send went out
  EXPECT_FALSE(done);
  // The deadline is 3000 ms: at 2999 the task must still be waiting, and one millisecond more ends
  // it.
  advance(std::chrono::milliseconds(2999));
  EXPECT_FALSE(done);
  advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(done);
  hold.clear();  // slots free up: the abandoned relay send queues nothing late
  run();
  EXPECT_EQ(actor_end.datagram_queue.size(), 0u);
}

// ---- QUIC over the socket -------------------------------------------------------------------

quic::Identity identity(std::uint8_t seed) {
  quic::Identity id;
  for (std::size_t i = 0; i < id.secret_key.size(); ++i) id.secret_key[i] = static_cast<std::uint8_t>(seed + i);
  return id;
}

// Accepts exactly one key and ignores the server name it is given. The key is copied into the
// closure, so the verifier does not depend on the caller's array.
quic::Verifier accept_key(std::array<std::uint8_t, 32> key) {
  return [key](std::string_view, std::span<const std::uint8_t> der) {
    auto k = tls::ed25519_from_spki(der);
    return k && *k == key;
  };
}

const char* const kAlpn = "kestrune/ambrel/test/0";

struct QuicPair {
  // Comes before the endpoints so that they are destroyed first, while their context still exists.
  boost::asio::io_context ioc;
  quic::Identity server_id = identity(1), client_id = identity(50);
  std::optional<quic::Endpoint> server, client;

  // Takes over both sockets, so a test has to read ports or addresses from them beforehand. The
  // server checks the client's key here; the client checks the server's when it connects.
  void start(std::unique_ptr<quic::DatagramSocket> server_sock, std::unique_ptr<quic::DatagramSocket> client_sock) {
    quic::EndpointConfig sc;
    sc.identity = server_id;
    sc.server = quic::ServerConfig{};
    sc.server->alpn_protocols = {kAlpn};
    sc.server->client_verifier = accept_key(client_id.public_key());
    // value() throws if the endpoint cannot be made, which ends the test before anything uses an
    // empty one.
    server.emplace(std::move(quic::Endpoint::create(ioc.get_executor(), std::move(server_sock), sc).value()));
    quic::EndpointConfig cc;
    cc.identity = client_id;
    client.emplace(std::move(quic::Endpoint::create(ioc.get_executor(), std::move(client_sock), cc).value()));
  }

  // Connects to `to`, sends `bytes` on a stream and reads them back echoed.
  runtime::Awaitable<std::size_t> echo(quic::Address to, std::size_t bytes) {
    auto ex = co_await boost::asio::this_coro::executor;
    // The endpoint is passed as a parameter, not captured: parameters live in the coroutine's
    // frame, while this temporary lambda is gone as soon as spawn returns.
    runtime::spawn<void>(ex, [](quic::Endpoint ep) -> runtime::Awaitable<void> {
      auto in = co_await ep.accept();
      if (!in) co_return;
      auto c = co_await in->accept();
      if (!c) co_return;
      auto s = co_await c->accept_bi();
      if (!s) co_return;
      std::vector<std::uint8_t> buf(65536);
      for (int i = 0; i < 100000; ++i) {
        auto n = co_await s->recv.read_some(buf);
        // Stops on an error as well as at the end of the stream, where the read succeeds but holds
        // no length.
        if (!n || !*n) break;
        if (!co_await s->send.write_all(std::span(buf.data(), **n))) break;
      }
      (void)s->send.finish();
      // Keeps the connection until the client closes it. Letting go as soon as the last write was
      // accepted could cut off echoed bytes still under way.
      co_await c->closed();
    }(*server)).detach();
    quic::ConnectOptions o;
    // The server's key is what gets checked; accept_key does not look at this name.
    o.server_name = "server.test";
    o.alpn_protocols = {kAlpn};
    o.verifier = accept_key(server_id.public_key());
    auto c = co_await client->connect(to, o);
    if (!c) throw std::runtime_error("connect: " + c.error().to_string());
    auto s = co_await c->open_bi();
    if (!s) throw std::runtime_error("open_bi");
    std::vector<std::uint8_t> chunk(bytes);
    // Multiplying by 7 gives a pattern that repeats after 256 bytes, for example 37 * 7 = 259,
    // stored as 3. Lost or swapped pieces of other lengths then show in the comparison.
    for (std::size_t i = 0; i < bytes; ++i) chunk[i] = static_cast<std::uint8_t>(i * 7);
    if (!co_await s->send.write_all(chunk)) throw std::runtime_error("write");
    (void)s->send.finish();
    std::vector<std::uint8_t> back;
    std::vector<std::uint8_t> buf(65536);
    // Ends when all the bytes are back; the bound on the rounds stops a stream that makes no
    // progress.
    for (int i = 0; i < 100000 && back.size() < bytes; ++i) {
      auto n = co_await s->recv.read_some(buf);
      if (!n || !*n) break;
      back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**n));
    }
    if (back != chunk) throw std::runtime_error("echo differs");
    // Also releases the server's task, which is waiting for this close.
    c->close(0, "done");
    co_return back.size();
  }
};

// A transport with IP only, no relay and no custom ones. The configuration must bind, as the
// result is dereferenced unchecked.
std::unique_ptr<Transport> ip_socket(boost::asio::io_context& ioc, IpConfig config) {
  auto bound = bind_ip_transports(ioc.get_executor(), {user(config)}, std::make_shared<SocketMetrics>());
  return std::make_unique<Transport>(std::make_shared<SocketShared>(), std::move(*bound), std::nullopt,
                                     std::vector<std::shared_ptr<CustomTransport>>{});
}

TEST(QuicOverTheSocket, StreamsFlowOverIpTransports) {
  QuicPair q;
  auto server = ip_socket(q.ioc, v4("127.0.0.1", 8, true, true));
  const auto port = server->ip().v4[0]->local_addr().port();
  // QUIC is given the address in IPv4-mapped form, while the client below connects to the plain
  // IPv4 one. Both must mean the same socket.
  EXPECT_EQ(*server->local_address(), quic::Address(make_address("::ffff:127.0.0.1"), port));
  q.start(std::move(server), ip_socket(q.ioc, v4("127.0.0.1", 8, true, true)));
  // One mebibyte takes many packets, so acknowledgements and flow control run over the transports
  // as well, not just a handshake.
  EXPECT_EQ(drive(q.ioc, q.echo(quic::Address(make_address("127.0.0.1"), port), 1 << 20), std::chrono::seconds(60)),
            1u << 20);
}

TEST(QuicOverTheSocket, TheRemoteActorsViewOfAConnectionFollowsItWithoutHoldingItOpen) {
  QuicPair q;
  auto server = ip_socket(q.ioc, v4("127.0.0.1", 8, true, true));
  const auto port = server->ip().v4[0]->local_addr().port();
  q.start(std::move(server), ip_socket(q.ioc, v4("127.0.0.1", 8, true, true)));
  struct Seen {
    // Each field starts at the value that fails its check, so a step that was skipped cannot pass
    // unnoticed.
    bool matches = false, alive_before = false, alive_after = true, path_after = true;
  };
  auto body = [&]() -> runtime::Awaitable<Seen> {
    auto ex = co_await boost::asio::this_coro::executor;
    runtime::spawn<void>(ex, [](quic::Endpoint ep) -> runtime::Awaitable<void> {
      auto in = co_await ep.accept();
      if (!in) co_return;
      auto c = co_await in->accept();
      if (!c) co_return;
      // Holds the server's connection open, so that the end observed below comes from the client
      // letting go.
      auto end = c->closed();
      (void)co_await std::move(end);
    }(*q.server)).detach();
    quic::ConnectOptions o;
    o.server_name = "server.test";
    o.alpn_protocols = {kAlpn};
    o.verifier = accept_key(q.server_id.public_key());
    auto connected = co_await q.client->connect(quic::Address(make_address("127.0.0.1"), port), o);
    if (!connected) throw std::runtime_error("connect: " + connected.error().to_string());
    // Held in an optional so that the test can drop the owner at a chosen moment while the view
    // lives on.
    std::optional<quic::Connection> c(std::move(*connected));
    const auto view = remote_connection(*c);
    Seen seen;
    seen.matches = view->id() == c->stable_id() && view->side() == quic::Side::Client && view->path(0).has_value();
    seen.alive_before = view->alive();
    // Started while the connection is still alive. The wait itself must not count as an owner, or
    // the reset below would never lead to a close.
    auto closing = runtime::spawn<ConnectionCloseInfo>(ex, view->closed());
    c.reset();  // its owner lets go: the view does not keep it
    (void)co_await closing.join();
    // After the close the view remains usable and answers that there is nothing left: not alive,
    // and no path 0.
    seen.alive_after = view->alive();
    seen.path_after = view->path(0).has_value();
    co_return seen;
  };
  const auto seen = drive(q.ioc, body(), std::chrono::seconds(60));
  EXPECT_TRUE(seen.matches);
  EXPECT_TRUE(seen.alive_before);
  EXPECT_FALSE(seen.alive_after);
  EXPECT_FALSE(seen.path_after);
}

// Two custom transports joined in memory: what one sends the other receives.
struct MemoryLink {
  // One end of the link. Sending puts the datagrams straight into the other end's inbox and wakes
  // its reader, so no kernel socket is involved.
  struct Side final : CustomTransport {
    CustomAddr me;
    std::shared_ptr<runtime::Notify> wake = std::make_shared<runtime::Notify>();
    std::deque<std::pair<CustomAddr, std::vector<std::uint8_t>>> inbox;
    // Grows with each send to this side, so a waiter can tell that something arrived even if the
    // inbox has been emptied again since.
    std::uint64_t arrivals = 0;
    // Not owned. It must be set before the first send, and the other side must still exist
    // whenever this one sends.
    Side* peer = nullptr;
    explicit Side(CustomAddr a) : me(std::move(a)) {}
    std::optional<CustomAddr> local_addr() const override { return me; }
    std::error_code try_receive(std::span<std::uint8_t> buffer, quic::RecvMeta& meta, std::optional<CustomAddr>& from,
                                std::optional<CustomAddr>&) override {
      // The code for "nothing yet", on which the receiver goes on to wait in readable().
      if (inbox.empty()) return std::make_error_code(std::errc::resource_unavailable_try_again);
      auto [src, bytes] = std::move(inbox.front());
      inbox.pop_front();
      // A datagram longer than the buffer is cut, and the rest is lost with it.
      const auto n = std::min(bytes.size(), buffer.size());
      std::memcpy(buffer.data(), bytes.data(), n);
      // Equal length and stride describe one datagram, not a batch.
      meta.length = meta.stride = n;
      from = src;
      return {};
    }
    runtime::Awaitable<void> readable() override {
      const auto seen = arrivals;
      // Checking the inbox as well matters for a datagram that came before the wait began: the
      // counter already includes it, so the comparison alone would sleep through it.
      co_await wake->wait_until([this, seen] { return arrivals != seen || !inbox.empty(); });
    }
    // Only the other end of the link can be reached, and nothing at all until the two are joined.
    bool accepts(const CustomAddr& remote) const override { return peer && remote == peer->me; }
    quic::SendStatus try_send(const CustomAddr&, const std::optional<CustomAddr>&, const quic::Transmit& t) override {
      // A batch is split into datagrams as a network card would do it: 3000 bytes with segments of
      // 1200 become 1200, 1200 and 600. Without a segment size, the contents are one datagram.
      const std::size_t seg = t.segment_size.value_or(t.contents.size());
      for (std::size_t off = 0; off < t.contents.size(); off += seg) {
        auto part = t.contents.subspan(off, std::min(seg, t.contents.size() - off));
        peer->inbox.emplace_back(me, std::vector<std::uint8_t>(part.begin(), part.end()));
      }
      // Counted after the inbox is filled and before the wake-up, so a woken reader finds both its
      // condition true and the data in place.
      ++peer->arrivals;
      peer->wake->notify_all();
      return quic::SendStatus::Sent;
    }
  };
};

TEST(QuicOverTheSocket, StreamsFlowOverACustomTransportThroughMappedAddresses) {
  const std::array<std::uint8_t, 2> a{0xaa, 1}, b{0xbb, 2};
  // Both ends use the same transport number, 7, and differ only in their address bytes.
  auto server_side = std::make_shared<MemoryLink::Side>(CustomAddr(7, a));
  auto client_side = std::make_shared<MemoryLink::Side>(CustomAddr(7, b));
  // Plain pointers each way, so neither side keeps the other alive; the two shared pointers in
  // this test do that.
  server_side->peer = client_side.get();
  client_side->peer = server_side.get();
  // Made after the two sides, so gone before them: a connection dropped while the pair's loop is
  // torn down still sends its close through one side to the other.
  QuicPair q;
  auto server_shared = std::make_shared<SocketShared>();
  auto client_shared = std::make_shared<SocketShared>();
  auto server = std::make_unique<Transport>(server_shared, IpTransports{}, std::nullopt,
                                            std::vector<std::shared_ptr<CustomTransport>>{server_side});
  auto client = std::make_unique<Transport>(client_shared, IpTransports{}, std::nullopt,
                                            std::vector<std::shared_ptr<CustomTransport>>{client_side});
  // A custom address has no IP form, so QUIC is told the placeholder as its local address.
  EXPECT_EQ(*server->local_address(), placeholder_local_addr());
  q.start(std::move(server), std::move(client));
  // The address has to come from the client's own map. Each socket keeps its own, and the client
  // could not resolve one made by the server's.
  auto to = client_shared->mapped_addrs.custom_mapped_addr(server_side->me).socket_addr();
  EXPECT_EQ(drive(q.ioc, q.echo(to, 256 * 1024), std::chrono::seconds(60)), 256u * 1024);
  // The server saw the client under its own mapped address for the client's custom address.
  EXPECT_TRUE(server_shared->mapped_addrs.custom_addrs->get(client_side->me));
}

}  // namespace
}  // namespace pellok
