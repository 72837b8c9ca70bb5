// The socket as a whole: binding (and what a failed bind leaves), the QUIC and address-discovery
// settings it hands on, its own addresses and their publication, and the socket actor's handling
// of timer ticks, reports, messages and network changes on the manual clock.

#include "pellok/socket.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/ip/udp.hpp>

#include "coroutine_harness/coroutine_harness.hpp"
#include "fakes.hpp"
#include "net_report_runs.hpp"
#include "pellok/endpoint_builder.hpp"
#include "pellok/own_addrs.hpp"
#include "pellok_http/ca_roots.hpp"
#include "relay_stub/relay_stub.hpp"
#include "remote_state_actor.hpp"
#include "socket_actor.hpp"

namespace pellok {
namespace {

using boost::asio::ip::make_address;
using pellok_relay::RelayConfig;

// Dereferences the parse result unchecked, so callers pass only text that is known to parse.
RelayUrl url(const char* text) {
  return *RelayUrl::parse(text);
}

SocketAddr sa(const char* text) {
  return *SocketAddr::parse(text);
}

// Builds a secret key whose 32 bytes are all `seed` and returns its public key, so the same seed
// gives the same id wherever it is called. The fixture's own socket uses seed 7; tests pick other
// seeds for remotes to keep them distinct from it.
EndpointId id_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> s{};
  s.fill(seed);
  return SecretKey::from_bytes(s).public_key();
}

// With port 0 the system picks the port, so parallel runs don't collide and a test reads the real
// one back from the transport. A fixed port is passed where the bind is expected to fail and no
// handle will exist to ask.
TransportEntry loopback_v4(std::uint16_t port = 0) {
  return TransportEntry{true, IpConfig::v4(make_address("127.0.0.1").to_v4(), 8, port, true, true)};
}

RelayMap relay_map(const char* text) {
  return RelayMap({RelayConfig::from_url(url(text))});
}

// One up interface with a default route through it, and loopback.
InterfaceState lan(const char* addr = "10.0.0.2", bool default_route = true) {
  InterfaceState s;
  s.interfaces.push_back(Interface{1, "lo", true, true, {{make_address("127.0.0.1"), 8, std::nullopt}}});
  // eth0 has to stay second: tests reach it as `interfaces[1]` to append addresses.
  s.interfaces.push_back(Interface{2, "eth0", true, false, {{make_address(addr), 24, std::nullopt}}});
  if (default_route) s.default_v4 = DefaultRoute{2, make_address("10.0.0.1")};
  return s;
}

// Records what the socket actor hands the remote map.
class FakeRemoteMap final : public RemoteMap {
 public:
  // Refuses every datagram, so nothing leaves through the fake.
  bool try_send_datagram(const EndpointId&, SendDatagram) override { return false; }
  // Appends and finishes without suspending, so `sent` holds the messages in the order in which
  // they were handed over.
  runtime::Awaitable<void> send_to_actor(EndpointId id, RemoteStateMessage message) override {
    sent.emplace_back(id, std::move(message));
    co_return;
  }
  void network_change(bool is_major) override { changes.push_back(is_major); }
  // The test plays the ending remote actor by putting an id into `stopped_tx`; the socket actor is
  // then expected to answer through `actor_stopped`, which fills `forgotten`.
  runtime::Awaitable<EndpointId> next_stopped_actor() override {
    auto id = co_await stopped_rx.recv();
    // An empty receive means the channel is closed. Nobody else knows this temporary Notify, so
    // the wait has no wake-up and the dereference below is reached only with an id.
    if (!id) co_await runtime::Notify().wait();  // none will end any more
    co_return *id;
  }
  void actor_stopped(const EndpointId& id) override { forgotten.push_back(id); }

  std::vector<std::pair<EndpointId, RemoteStateMessage>> sent;
  std::vector<bool> changes;
  std::vector<EndpointId> forgotten;
  // The fake holds the sending end itself, so the channel stays open as long as the fake lives and
  // an idle `next_stopped_actor` simply waits.
  runtime::Sender<EndpointId> stopped_tx;
  runtime::Receiver<EndpointId> stopped_rx;
  FakeRemoteMap() { std::tie(stopped_tx, stopped_rx) = runtime::channel<EndpointId>(8); }
};

// Returns the same map on each call. A test can therefore inspect it through the fixture, and
// sockets started one after another in one test add to the same record.
class FakeRemoteMapFactory final : public RemoteMapFactory {
 public:
  std::shared_ptr<FakeRemoteMap> map = std::make_shared<FakeRemoteMap>();
  std::shared_ptr<RemoteMap> create(RemoteMapInputs) override { return map; }
};

// Keeps every publication in order, duplicates included, so tests can count calls as well as look
// at the data. It resolves nothing.
class RecordingLookup final : public AddressLookup {
 public:
  void publish(const EndpointData& data) override { published.push_back(data); }
  std::optional<AddressLookupStream> resolve(const EndpointId&) override { return std::nullopt; }
  std::vector<EndpointData> published;
};

// Runs one socket at a time on fakes the fixture keeps shared pointers to: a test acts through
// `netmon`, `runner` and the actor's inbox, and reads the effects from `relays`, `remotes` and the
// socket. Call `start`, then `send` or `advance`, then `close`. Changes to the fakes themselves,
// such as resetting `remotes`, must come before `options` copies the pointers.
class SocketTest : public coroutine_harness::RuntimeTest {
 protected:
  // A failed ASSERT leaves the test body early with the socket still open, so it is closed here
  // while the executor and the fakes still exist. After a normal `close` the handle is empty and
  // this does nothing.
  ~SocketTest() override {
    if (handle) close();
  }

  SocketOptions options(std::vector<TransportEntry> transports) {
    SocketOptions o;
    o.executor = ex();
    std::array<std::uint8_t, 32> seed{};
    // A fixed key gives the socket the same identity on every run.
    seed.fill(7);
    o.secret_key = std::make_shared<const SecretKey>(SecretKey::from_bytes(seed));
    o.transports = std::move(transports);
    o.dns_resolver = pellok_dns::DnsResolver::with_resolver(std::make_shared<testing::StaticResolver>());
    o.clock = &clock_;
    o.services.relay = relays;
    o.services.netmon = std::make_shared<FixedNetworkMonitorFactory>(netmon);
    o.services.net_report = reports;
    // Null if a test has reset `remotes`, in which case the socket uses its own remote map.
    o.services.remotes = remotes;
    return o;
  }

  // Spawns the socket and returns the outcome, including a bind error. Tests that expect a failure
  // or change an option beyond the transports call this directly instead of `start`.
  diagnostics::Result<SocketHandle> spawn(SocketOptions o) {
    std::optional<diagnostics::Result<SocketHandle>> out;
    auto body = [&out](SocketOptions opts) -> runtime::Awaitable<void> {
      auto spawned = Socket::spawn(std::move(opts));
      out.emplace(co_await std::move(spawned));
      // The actor starts only for a socket that was bound, so after a failed bind there is none to
      // stop.
      if (*out) start_socket_actor(**out);
    };
    auto task = runtime::spawn<void>(ex(), body(std::move(o)));
    // The manual clock is not moved here, so binding has to finish without waiting for a timer.
    run();
    EXPECT_TRUE(out.has_value());
    // Keeps a spawn that got stuck from turning into a dereference of an empty optional; the
    // caller sees an ordinary error beside the failed expectation.
    if (!out) return diagnostics::Error(BindErrc::Sockets, "spawn did not end");
    return std::move(*out);
  }

  void start(std::vector<TransportEntry> transports) {
    auto r = spawn(options(std::move(transports)));
    ASSERT_TRUE(r) << r.error().to_string();
    handle.emplace(std::move(*r));
    run();
  }

  // Closes the socket and checks that nothing outlives it. The clock stands still, so the close
  // must not depend on a timer. The task count and the actor's state are read through the handle
  // and so must be checked before it is reset; the last run lets work set free by dropping the
  // handle finish.
  void close() {
    bool closed = false;
    auto body = [&]() -> runtime::Awaitable<void> {
      co_await handle->close();
      closed = true;
    };
    auto task = runtime::spawn<void>(ex(), body());
    run();
    EXPECT_TRUE(closed);
    EXPECT_EQ(handle->runtime->live_tasks(), 0u);
    EXPECT_TRUE(handle->actor.is_finished());
    handle.reset();
    run();
  }

  // Uses the non-waiting send, so a full or closed inbox fails the test, and then runs the
  // executor. Each message has thus been taken up before the next one is sent.
  void send(SocketActorMessage m) {
    ASSERT_EQ(handle->actor_sender.try_send(m), runtime::TrySend::Sent);
    run();
  }

  std::shared_ptr<ManualNetworkMonitor> netmon = std::make_shared<ManualNetworkMonitor>(lan());
  std::shared_ptr<relay_stub::RelayHub> hub = std::make_shared<relay_stub::RelayHub>();
  // Built from `hub`, which must be declared before it because members are initialized in
  // declaration order. `reports` depends on `runner` in the same way.
  std::shared_ptr<relay_stub::StubRelayFactory> relays =
      std::make_shared<relay_stub::StubRelayFactory>(hub, url("https://home.relay.test/"));
  // No automatic report is set, so a run stays open until the test calls `finish_next`; that lets
  // a test send messages in the middle of a run.
  std::shared_ptr<relay_stub::ScriptedNetReports> runner = std::make_shared<relay_stub::ScriptedNetReports>(ex());
  std::shared_ptr<relay_stub::ScriptedNetReportFactory> reports =
      std::make_shared<relay_stub::ScriptedNetReportFactory>(runner);
  std::shared_ptr<FakeRemoteMapFactory> remotes = std::make_shared<FakeRemoteMapFactory>();
  std::optional<SocketHandle> handle;
};

// A UDP port is free again.
bool port_free(std::uint16_t port) {
  // Tries the same loopback address that `loopback_v4` binds, so a socket still holding the port
  // makes the bind fail. The probing socket closes on return and frees the port again.
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io);
  boost::system::error_code ec;
  s.open(boost::asio::ip::udp::v4(), ec);
  s.bind({make_address("127.0.0.1"), port}, ec);
  return !ec;
}

std::uint16_t free_port() {
  boost::asio::io_context io;
  // Binding to port 0 makes the system choose a port. The socket closes on return, so the number
  // is free at that moment but not reserved.
  boost::asio::ip::udp::socket s(io, {make_address("127.0.0.1"), 0});
  return s.local_endpoint().port();
}

TEST_F(SocketTest, AFreshSocketWithoutRelayHasItsBoundAddressAndNothingElse) {
  start({loopback_v4()});
  auto& s = *handle->socket;
  EXPECT_FALSE(s.shutdown().closed.load());
  EXPECT_TRUE(s.relay_map().is_empty());
  EXPECT_FALSE(s.transport().has_relay());
  EXPECT_EQ(s.shared()->mapped_addrs.endpoint_addrs->size(), 0u);
  const auto port = s.transport().ip().v4[0]->local_addr().port();
  // The whole set is compared, so an address of another kind, such as one learned from a report,
  // would fail the test.
  const std::set<DirectAddr> want{DirectAddr{SocketAddr::v4({127, 0, 0, 1}, port), DirectAddrType::Local}};
  EXPECT_EQ(s.direct_addrs().addrs(), want);
  // A time of update shows that the addresses were really stored, not just left at an initial
  // value.
  EXPECT_TRUE(s.direct_addrs().updated_at().has_value());
  EXPECT_EQ(s.home_relay(), std::nullopt);
  // Without relays the first tick stores the addresses itself and asks for no report.
  EXPECT_TRUE(runner->started.empty());
  close();
}

// Each case starts from options with one loopback transport that can bind and then adds one cause
// of failure, so the test sees both the error code and whether what had been acquired was given
// back.
TEST_F(SocketTest, FailedBindsNameTheirCauseAndLeaveNothingRunning) {
  // The port is chosen beforehand because a failed spawn returns no handle from which to read it.
  const auto port = free_port();
  struct Case {
    const char* what;
    std::function<void(SocketOptions&)> change;
    BindErrc want;
  };
  const std::vector<Case> cases = {
      {"two relay configurations",
       [](SocketOptions& o) {
         o.transports.push_back({true, relay_map("https://a.relay.test/")});
         o.transports.push_back({true, relay_map("https://b.relay.test/")});
       },
       BindErrc::InvalidTransportConfig},
      {"the network monitor refuses",
       [](SocketOptions& o) {
         // The factory gets no monitor and an error to return in its place.
         o.services.netmon = std::make_shared<FixedNetworkMonitorFactory>(
             nullptr, diagnostics::Error(NetmonErrc::Socket, "no netlink"));
       },
       BindErrc::CreateNetmonMonitor},
      {"a required transport cannot bind",
       [](SocketOptions& o) {
         // This address is reserved for documentation, so a host is not expected to own it and the
         // bind fails.
         o.transports.push_back(
             TransportEntry{true, IpConfig::v4(make_address("192.0.2.77").to_v4(), 32, 0, true, false)});
       },
       BindErrc::Sockets},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = options({loopback_v4(port)});
    c.change(o);
    auto r = spawn(std::move(o));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(c.want)) << r.error().to_string();
    // Lets tasks that were told to stop reach their end before the port, the timers and the relay
    // are checked.
    run();
    EXPECT_TRUE(port_free(port));
    EXPECT_EQ(clock_.pending_timers(), 0u);
    // The log list is empty if the spawn failed before making a relay transport. It also grows
    // over the cases, so the last entry is the one to look at.
    EXPECT_TRUE(relays->logs.empty() || !relays->logs.back()->running);
  }
  EXPECT_EQ(diagnostics::Error(BindErrc::InvalidTransportConfig).to_string(), "Invalid transport configuration");
}

// The first two probe flags follow the IP families of the transports and the third follows
// `https_probe`. For example, IPv4 and IPv6 with HTTPS off give {true, true, false}, while a relay
// alone with HTTPS on gives {false, false, true} and no address discovery settings.
TEST_F(SocketTest, AddressDiscoveryFollowsTheIpTransports) {
  struct Case {
    const char* what;
    std::vector<TransportEntry> transports;
    bool https;
    std::optional<ProbeKinds> want;  // none: no address discovery at all
  };
  const std::vector<Case> cases = {
      {"IPv4 only", {loopback_v4()}, true, ProbeKinds{true, false, true}},
      {"IPv4 and IPv6",
       {loopback_v4(), TransportEntry{true, IpConfig::v6(make_address("::1").to_v6(), 128, 0, 0, true, true)}},
       false,
       ProbeKinds{true, true, false}},
      {"only a relay", {TransportEntry{true, relay_map("https://home.relay.test/")}}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = options(c.transports);
    o.https_probe = c.https;
    auto r = spawn(std::move(o));
    ASSERT_TRUE(r) << r.error().to_string();
    handle.emplace(std::move(*r));
    // The settings the report factory was last given, which are those of the socket just spawned.
    const auto& settings = *reports->last_settings;
    if (c.want) {
      ASSERT_TRUE(settings.qad.has_value());
      EXPECT_EQ(settings.qad->alpn, "/pellok-qad/0");
      EXPECT_EQ(settings.qad->initial_rtt, std::chrono::milliseconds(111));
      EXPECT_EQ(settings.probes, *c.want);
    } else {
      EXPECT_FALSE(settings.qad.has_value());
      EXPECT_EQ(settings.probes, (ProbeKinds{false, false, true}));
    }
    // The next case reuses the fixture's handle, so this socket has to be closed first.
    close();
  }
}

// Checks the helper functions on their own, without a socket: what is published, what the endpoint
// address contains and how the relay is found among local addresses.
TEST(OwnAddrs, PublishedDataAndEndpointAddress) {
  using T = DirectAddrType;
  const auto home = url("https://home.relay.test/");
  const std::set<DirectAddr> two{{sa("10.0.0.2:4000"), T::Local}, {sa("10.0.0.1:5000"), T::Qad}};
  // One address under two types makes two entries in the set, but it must be published once.
  const std::set<DirectAddr> twice{{sa("10.0.0.1:5000"), T::Local}, {sa("10.0.0.1:5000"), T::Qad}};
  const auto data = UserData::make("hello");

  EXPECT_EQ(own_endpoint_data(std::nullopt, {}, std::nullopt), std::nullopt);
  // User data alone is enough to have something to publish; with no relay, address or user data
  // the result is no value at all.
  EXPECT_EQ(own_endpoint_data(std::nullopt, {}, data), (EndpointData{{}, data}));
  EXPECT_EQ(own_endpoint_data(std::nullopt, twice, std::nullopt), (EndpointData{{sa("10.0.0.1:5000")}, std::nullopt}));
  // The set's order (10.0.0.1 sorts first), then the relay.
  EXPECT_EQ(own_endpoint_data(home, two, std::nullopt),
            (EndpointData{{sa("10.0.0.1:5000"), sa("10.0.0.2:4000"), home}, std::nullopt}));

  // The endpoint address: relays first, then the direct addresses in address order, once each.
  const auto addr = endpoint_addr_of(id_of(1), two, {home, home});
  const std::vector<PublishedAddr> want{home, sa("10.0.0.1:5000"), sa("10.0.0.2:4000")};
  EXPECT_EQ(std::vector<PublishedAddr>(addr.addrs.begin(), addr.addrs.end()), want);
  // Without a relay in the input the address must not contain one, which shows that the entry
  // above came from the argument.
  EXPECT_EQ(endpoint_addr_of(id_of(1), two, {}).addrs.count(PublishedAddr(home)), 0u);

  const std::vector<TransportAddr> local{sa("10.0.0.2:4000"), TransportAddr(home, id_of(1)),
                                         TransportAddr(url("https://other.relay.test/"), id_of(1))};
  // The home relay is the first relay entry in the list, so the IP address before it is skipped
  // and the second relay is not chosen. The list of URLs keeps the same order.
  EXPECT_EQ(home_relay_of(local), home);
  EXPECT_EQ(relay_urls_of(local), (std::vector<RelayUrl>{home, url("https://other.relay.test/")}));
  EXPECT_EQ(home_relay_of({sa("10.0.0.2:4000")}), std::nullopt);
}

TEST(OwnAddrs, ServicesGetTheFilteredDataAndKeepItAsTheLast) {
  AddressLookupServices services(std::make_shared<AddressLookupMetrics>());
  auto a = std::make_shared<RecordingLookup>();
  auto b = std::make_shared<RecordingLookup>();
  services.add(a);
  services.add(b);
  const auto home = url("https://home.relay.test/");
  const EndpointData data{{sa("10.0.0.1:5000"), home}, std::nullopt};
  services.publish(data);
  EXPECT_EQ(a->published, std::vector<EndpointData>{data});
  EXPECT_EQ(b->published, std::vector<EndpointData>{data});
  services.set_filter(AddrFilter::relay_only());
  services.publish(data);
  const EndpointData relay_only{{home}, std::nullopt};
  EXPECT_EQ(a->published.back(), relay_only);
  // What is remembered is the data after filtering; otherwise a service added later would be given
  // the address the filter removes.
  EXPECT_EQ(services.last_data(), relay_only);
  // A service added later gets the last data at once, and what follows.
  auto c = std::make_shared<RecordingLookup>();
  services.add(c);
  EXPECT_EQ(c->published, std::vector<EndpointData>{relay_only});
  services.publish(data);
  EXPECT_EQ(c->published.size(), 2u);
  // Three publications for three calls to `publish`: setting the filter and adding a service send
  // nothing to those already there, and the third call is passed on although its filtered data
  // equals the second's.
  EXPECT_EQ(a->published.size(), 3u);
}

TEST_F(SocketTest, ReportsRunOneAtATimeAndTheirResultsAreStoredAndPublished) {
  auto lookup = std::make_shared<RecordingLookup>();
  start({loopback_v4(), TransportEntry{true, relay_map("https://home.relay.test/")}});
  // Added before the first run is finished, so the lookup is there when that run's results are
  // published.
  handle->socket->address_lookup().add(lookup);
  // The first tick comes at once.
  ASSERT_EQ(runner->started.size(), 1u);
  EXPECT_EQ(runner->started[0].reason, UpdateReason::Periodic);
  // Reasons that come while the run goes on wait; the later one wins.
  send(RelayMapChanged{});
  send(ScheduleAddrUpdate{});
  EXPECT_EQ(runner->started.size(), 1u);

  // The report names no preferred relay on purpose; the checks below expect the socket to supply
  // one.
  Report report;
  report.global_v4 = sa("203.0.113.5:40000");
  report.udp_v6 = true;
  ASSERT_TRUE(runner->finish_next(report));
  run();
  // The pending reason's run starts once the first ended.
  ASSERT_EQ(runner->started.size(), 2u);
  // Two messages were waiting, yet the count went from one to two, so a single run serves both.
  EXPECT_EQ(runner->started[1].reason, UpdateReason::RelayMapChange);
  const auto& log = *relays->logs.at(0);
  ASSERT_EQ(log.net_reports.size(), 1u);
  // The finished report left this field empty, so it was filled in from the socket's one
  // configured relay before the relay transport received it.
  EXPECT_EQ(log.net_reports[0].preferred_relay, url("https://home.relay.test/"));
  EXPECT_TRUE(handle->socket->ipv6_reported());
  EXPECT_EQ(handle->socket->direct_addrs().addrs().count(DirectAddr{sa("203.0.113.5:40000"), DirectAddrType::Qad}), 1u);
  ASSERT_FALSE(lookup->published.empty());
  const auto& last = lookup->published.back();
  // Published data puts direct addresses first and the relay last, as `own_endpoint_data` does.
  EXPECT_EQ(last.addrs.back(), PublishedAddr(url("https://home.relay.test/")));
  EXPECT_NE(std::find(last.addrs.begin(), last.addrs.end(), PublishedAddr(sa("203.0.113.5:40000"))), last.addrs.end());

  // After a report the timer starts afresh: no periodic run before 20 s, one by 26 s.
  ASSERT_TRUE(runner->finish_next(std::nullopt));
  // This run ended without a report, and the periodic timer must start afresh all the same.
  run();
  const auto runs = runner->started.size();
  advance(std::chrono::seconds(19));
  EXPECT_EQ(runner->started.size(), runs);
  // 19 s and 7 s make 26 s, the upper end of the range. Exactly one more run can be counted
  // because it stays open, and a further one would have to wait for it.
  advance(std::chrono::seconds(7));
  ASSERT_EQ(runner->started.size(), runs + 1);
  EXPECT_EQ(runner->started.back().reason, UpdateReason::Periodic);
  close();
}

TEST_F(SocketTest, MessagesReachTheRemoteMapInInboxOrder) {
  start({loopback_v4()});
  auto reply = std::make_shared<ResolveReply>();
  send(Resolve{id_of(2), {sa("10.0.0.9:1")}, reply});
  send(NewConnection{id_of(3), nullptr});
  send(Resolve{id_of(4), {}, nullptr});
  const auto& sent = remotes->map->sent;
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].first, id_of(2));
  // Comparing the pointers shows that the actor hands on the caller's own reply object and leaves
  // the answering to the remote's side.
  EXPECT_EQ(std::get<ResolveRemote>(sent[0].second).reply, reply);
  EXPECT_TRUE(std::holds_alternative<AddConnection>(sent[1].second));
  EXPECT_EQ(sent[2].first, id_of(4));
  // An ended remote actor is forgotten.
  ASSERT_EQ(remotes->map->stopped_tx.try_send(id_of(2)), runtime::TrySend::Sent);
  run();
  EXPECT_EQ(remotes->map->forgotten, std::vector<EndpointId>{id_of(2)});
  close();
}

TEST_F(SocketTest, ByDefaultTheRemotesOwnActorAnswersAResolve) {
  // Must come before `start`, which copies the pointer into the options; with no factory set the
  // socket builds its real remote map.
  remotes.reset();
  start({loopback_v4()});
  auto [known_tx, known_rx] = runtime::oneshot<ResolveResult>();
  // An address given with the request is enough for a positive answer.
  send(Resolve{id_of(2), {sa("10.0.0.9:1")}, std::make_shared<ResolveReply>(std::move(known_tx))});
  auto [unknown_tx, unknown_rx] = runtime::oneshot<ResolveResult>();
  // With neither an address nor a lookup service there is nowhere to look, so the answer is an
  // error, not an endless wait.
  send(Resolve{id_of(3), {}, std::make_shared<ResolveReply>(std::move(unknown_tx))});
  // Drives the event loop until the reply arrives.
  EXPECT_TRUE(runtime::block_on(io_, known_rx.recv()).has_value());
  const auto unknown = runtime::block_on(io_, unknown_rx.recv());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), AddressLookupErrc::NoServiceConfigured);
  close();
}

TEST_F(SocketTest, AMajorChangeWithoutNetworkRebindsAtOnceAndIsHandledWhenTheNetworkReturns) {
  start({loopback_v4(), TransportEntry{true, relay_map("https://home.relay.test/")}});
  const auto& log = *relays->logs.at(0);
  const auto port = handle->socket->transport().ip().v4[0]->local_addr().port();
  // A reference to the live record, so each later check sees what has been added since. False
  // stands for a minor change and true for a major one.
  auto& changes = remotes->map->changes;

  // Minor change with the network up: handled at once as minor, nothing rebound.
  auto minor = lan();
  // Adds a link-local address to eth0 and leaves its IPv4 address and the default route alone,
  // which keeps the change minor.
  minor.interfaces[1].addrs.push_back({make_address("fe80::1"), 64, Ipv6AddrFlags{}});
  netmon->set(minor);
  run();
  EXPECT_EQ(changes, std::vector<bool>{false});
  EXPECT_EQ(log.interfaces_changed, 0u);

  // The default route goes (major): rebound and the relay told at once, the rest waits.
  netmon->set(lan("10.0.0.2", false));
  run();
  EXPECT_EQ(log.interfaces_changed, 1u);
  EXPECT_EQ(log.recheck_connections, 1u);
  // The transport was configured with port 0, so keeping the port over the rebind means the socket
  // asked for the number it had before, not for a new one.
  EXPECT_EQ(handle->socket->transport().ip().v4[0]->local_addr().port(), port);
  // The remote map has heard only of the earlier minor change; the major one waits for a usable
  // network or the last deadline.
  EXPECT_EQ(changes.size(), 1u);
  // A minor change meanwhile folds in; the deadlines pass without a network.
  auto minor_down = lan("10.0.0.2", false);
  minor_down.interfaces[1].addrs.push_back({make_address("fe80::1"), 64, Ipv6AddrFlags{}});
  advance(std::chrono::milliseconds(50));
  netmon->set(minor_down);
  run();
  // The waits double: 100, 200, 400, 800 and 1600 ms, with 3200 ms still to come. The first step
  // is 50 ms because 50 ms had already passed before the minor change.
  for (const int ms : {50, 200, 400, 800, 1600}) {  // to 100, 300, 700, 1500, 3100 ms
    advance(std::chrono::milliseconds(ms));
    EXPECT_EQ(changes.size(), 1u) << ms;
  }
  // 3100 + 3199 = 6299 ms, one millisecond short of the last deadline. The minor change at 50 ms
  // must not restart the schedule, or the next step would still be too early.
  advance(std::chrono::milliseconds(3199));
  EXPECT_EQ(changes.size(), 1u);
  advance(std::chrono::milliseconds(1));  // 6.3 s: handled whatever the state, as major
  EXPECT_EQ(changes, (std::vector<bool>{false, true}));

  // Without a network, then back: handled when the network is usable again.
  netmon->set(lan("10.0.0.3", false));
  run();
  // Reaches the first deadline while there is still no default route, so nothing is handed on yet.
  advance(std::chrono::milliseconds(100));
  EXPECT_EQ(changes.size(), 2u);
  netmon->set(lan("10.0.0.3", true));
  // The clock does not move here, so it is the return of the network itself, not a deadline, that
  // gets the change handled. It still counts as major although the state that ended the wait is a
  // good one.
  run();
  EXPECT_EQ(changes, (std::vector<bool>{false, true, true}));
  close();
}

// The names of the top-level fields of an alternate text form, in order.
std::vector<std::string> fields_of(const std::string& alternate) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = alternate.find("\n    ", at)) != std::string::npos) {
    // Skips the line break and the four spaces of one indent, which also moves the search on
    // before any `continue`.
    at += 5;
    if (alternate[at] == ' ') continue;  // a nested line
    const auto colon = alternate.find(": ", at);
    const auto end = alternate.find('\n', at);
    // A line without a colon of its own, such as a closing brace, is not a field; without the
    // comparison with the line's end, the colon of a later line would be taken for it. For "S {\n
    // a: 1,\n    b: T {\n        c: 2,\n    },\n}" the result is a and b.
    if (colon == std::string::npos || colon > end) continue;
    out.push_back(alternate.substr(at, colon - at));
  }
  return out;
}

// The lines of one nested group of an alternate form (`group` at the top level), as names.
std::vector<std::string> group_fields(const std::string& alternate, const std::string& group) {
  const auto start = alternate.find("\n    " + group + ": ");
  if (start == std::string::npos) return {};
  // Groups nested deeper close with a larger indent and don't match, so this finds the end of the
  // group itself.
  const auto end = alternate.find("\n    },", start);
  // One level of indent less, so the group's own fields read as top-level ones.
  auto group_text = alternate.substr(start, end - start);
  // Takes one indent off each line; searching on from just after the line break keeps a deeper
  // line from losing two. The group's own heading loses its indent as well, so "\n    socket:
  // Metrics {\n        send_ipv4: Counter," becomes "\nsocket: Metrics {\n    send_ipv4: Counter,"
  // and `fields_of` returns send_ipv4 without socket.
  for (auto at = group_text.find("\n    "); at != std::string::npos; at = group_text.find("\n    ", at + 1)) {
    group_text.erase(at + 1, 4);
  }
  return fields_of(group_text);
}

// Fixes the names and their order, so adding, renaming or moving a field in these text forms means
// changing the lists here too.
TEST_F(SocketTest, TheTextFormsOfTheSocketAndItsTransportsNameTheirFieldsInOrder) {
  start({loopback_v4()});
  auto& s = *handle->socket;
  EXPECT_EQ(fields_of(s.debug(true)),
            (std::vector<std::string>{"remote_actors", "shutdown", "direct_addrs", "net_report", "ipv6_reported",
                                      "mapped_addrs", "local_addrs_watch", "home_relay_watch", "ip_bind_addrs",
                                      "dns_resolver", "relay_map", "address_lookup", "address_lookup_user_data",
                                      "configured_addrs", "tls_config", "proxy_url", "metrics", "hooks", "span"}));
  const auto plain = s.debug();
  EXPECT_EQ(plain.find('\n'), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(plain.rfind("Socket { remote_actors: ", 0), 0u);
  EXPECT_NE(plain.find("ipv6_reported: false"), std::string::npos);
  // The local address list prints its transport addresses.
  const auto port = s.transport().ip().v4[0]->local_addr().port();
  EXPECT_NE(plain.find("local_addrs_watch: [Ip(127.0.0.1:" + std::to_string(port) + ")]"), std::string::npos) << plain;

  const auto& t = s.transport();
  EXPECT_EQ(fields_of(t.transports_debug(true)),
            (std::vector<std::string>{"ip", "relay", "custom", "poll_recv_counter", "recv_infos",
                                      "consecutive_total_recv_failures"}));
  // The transport prints the text it is given as its `sock` field, so the caller decides how the
  // socket appears there.
  EXPECT_EQ(fields_of(t.debug("Socket { .. }", true)), (std::vector<std::string>{"sock", "transports"}));
  EXPECT_EQ(t.debug("Socket { .. }").rfind("Transport { sock: Socket { .. }, transports: Transports { ip: [", 0), 0u);
  EXPECT_EQ(fields_of(t.sender_debug("Socket { .. }", true)), (std::vector<std::string>{"sock", "sender"}));
  const auto sender = t.sender().debug();
  EXPECT_EQ(sender.rfind("TransportsSender { ip: IpTransportsSender { v4: [IpSender { config: V4 { ", 0), 0u) << sender;
  EXPECT_NE(sender.find(", sender: UdpSender, metrics: Metrics }"), std::string::npos) << sender;
  EXPECT_EQ(fields_of(t.sender().debug(true)),
            (std::vector<std::string>{"ip", "relay", "custom", "max_transmit_segments"}));
  // A UDP sender prints the same once its socket is closed.
  s.transport().ip().v4[0]->close();
  EXPECT_NE(t.sender().debug().find(", sender: UdpSender, "), std::string::npos);
  // The UDP socket is already closed here, so the normal shutdown also has to cope with a
  // transport that ended earlier.
  close();
}

TEST(TextForms, ARelaySenderPrintsItsChannelAndTheMetricGroupsEveryCounterName) {
  auto [tx, rx] = runtime::channel<OutgoingRelayDatagram>(4);
  EXPECT_EQ(relay_sender_debug(tx), "RelaySender { sender: Sender { closed: false } }");
  EXPECT_EQ(relay_sender_debug(tx, true), "RelaySender {\n    sender: Sender { closed: false },\n}");
  rx.close();
  // The text shows the channel's state at the time of the call: the same sender prints differently
  // once the receiver is closed.
  EXPECT_EQ(relay_sender_debug(tx), "RelaySender { sender: Sender { closed: true } }");

  const EndpointMetrics metrics;
  const auto text = metrics.debug(true);
  EXPECT_EQ(fields_of(text), (std::vector<std::string>{"socket", "net_report", "address_lookup"}));
  EXPECT_EQ(group_fields(text, "socket"),
            (std::vector<std::string>{
                "update_direct_addrs", "send_ipv4", "send_ipv6", "send_relay", "recv_data_relay", "recv_data_custom",
                "recv_data_ipv4", "recv_data_ipv6", "recv_datagrams", "recv_gro_datagrams", "relay_home_change",
                "relay_conns_success", "relay_conns_failed", "relay_conns_closed", "relay_conns_ratelimited",
                "holepunch_attempts", "paths_direct", "paths_relay", "paths_custom", "num_conns_direct",
                "num_conns_opened", "num_conns_closed", "transport_ip_paths_added", "transport_ip_paths_removed",
                "transport_relay_paths_added", "transport_relay_paths_removed", "transport_custom_paths_added",
                "transport_custom_paths_removed", "actor_tick_main", "actor_tick_msg", "actor_tick_re_stun",
                "actor_tick_portmap_changed", "actor_tick_direct_addr_heartbeat", "actor_link_change",
                "actor_tick_other"}));
  EXPECT_EQ(group_fields(text, "net_report"),
            (std::vector<std::string>{"reports", "reports_full", "portmap_attempts", "portmap_external_address_updated"}));
  EXPECT_EQ(group_fields(text, "address_lookup"),
            (std::vector<std::string>{"lookups", "lookups_failed", "service_results", "service_errors"}));
  // Counting is off: every counter prints as such, every family as disabled.
  const auto plain = metrics.debug();
  EXPECT_EQ(plain.rfind("EndpointMetrics { socket: Metrics { update_direct_addrs: Counter, send_ipv4: Counter, ", 0), 0u);
  EXPECT_NE(plain.find("address_lookup: Metrics { lookups: Counter, lookups_failed: Counter, service_results: Family { "
                       "disabled: true }, service_errors: Family { disabled: true } } }"),
            std::string::npos);
}

// The first half sets relay maps twice on a builder; the second half binds with one lookup service
// that works and one that fails, and checks the error and what was released.
TEST_F(SocketTest, TheBuilderKeepsOneRelayEntryAndFailsOnAServiceThatCannotBeBuilt) {
  EndpointBuilder b(ex());
  EXPECT_EQ(b.transports().size(), 2u);
  b.relay_map(relay_map("https://a.relay.test/"));
  b.relay_map(relay_map("https://b.relay.test/"));
  // Two default entries and one relay entry: the second relay map replaced the first instead of
  // adding a fourth entry.
  ASSERT_EQ(b.transports().size(), 3u);
  EXPECT_TRUE(b.transports()[2].is_user_defined);
  const auto& kept = std::get<RelayMap>(b.transports()[2].config);
  EXPECT_EQ(kept.len(), 1u);
  EXPECT_NE(kept.get(url("https://b.relay.test/")), nullptr);

  // As with other failing binds, no handle comes back to tell the port, so it is chosen here.
  const auto port = free_port();
  // Serves only as a source of the fixture's resolver and fake services; its transport list is not
  // used.
  auto o = options({});
  EndpointBuilder failing(ex());
  failing.add_transport(loopback_v4(port))
      .clock(clock_)
      .dns_resolver(*o.dns_resolver)
      .services(o.services)
      .address_lookup([](Socket&) -> diagnostics::Result<std::shared_ptr<AddressLookup>> {
        // The first service is built successfully, so the failure of the second comes when one
        // already exists.
        return std::make_shared<RecordingLookup>();
      })
      .address_lookup(
          [](Socket&) -> diagnostics::Result<std::shared_ptr<AddressLookup>> {
            return diagnostics::Error(BindErrc::InvalidCaRootConfig);
          },
          "failing lookup");
  std::optional<diagnostics::Result<SocketHandle>> out;
  auto body = [&]() -> runtime::Awaitable<void> {
    auto bound = failing.bind();
    out.emplace(co_await std::move(bound));
  };
  auto task = runtime::spawn<void>(ex(), body());
  run();
  ASSERT_TRUE(out && !*out);
  EXPECT_TRUE(out->error().is(BindErrc::AddressLookup));
  // The chain runs from the outer error to the service, under the name given to the builder, and
  // then to the error its callback returned.
  EXPECT_EQ(out->error().report(),
            "Failed to create an address lookup service\n\nCaused by:\n    0: Service 'failing lookup' error\n"
            "    1: Invalid CA root configuration");
  // The lookup callbacks are given a socket, so one exists by the time they run; the failure must
  // still release its port.
  EXPECT_TRUE(port_free(port));
}

// The builder's network reports look names up with the socket's own resolver (one it was given or
// one it makes), so the reset a major network change brings to it reaches them too; services set
// in full are left as they are.
TEST_F(SocketTest, TheBuildersNetworkReportsShareTheSocketsResolver) {
  auto tls = pellok_http::CaRootsConfig::public_roots({}).client_config();
  ASSERT_TRUE(tls.has_value());
  for (const bool given : {false, true}) {
    SCOPED_TRACE(given ? "resolver given" : "resolver made");
    // Made anew in each round, so the count of resets checked below starts from zero.
    const auto given_dns = pellok_dns::DnsResolver::create();
    EndpointBuilder b(ex());
    b.tls(*tls).path_selector(default_path_selector()).net_reports(true);
    if (given) b.dns_resolver(given_dns);
    // Fills in the services without binding, so the choices can be examined with no socket
    // running.
    ASSERT_TRUE(b.fill_services());
    ASSERT_TRUE(b.options().dns_resolver.has_value());
    const auto& dns = *b.options().dns_resolver;
    if (given) {
      EXPECT_TRUE(dns == given_dns);
    }
    const auto made = std::dynamic_pointer_cast<ClientNetReportRunnerFactory>(b.options().services.net_report);
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->services().dns_resolver == dns);
    dns.reset();
    // The reset was made through the builder's resolver and is counted through the report
    // factory's, which shows that both share one state and are not merely equal copies.
    EXPECT_EQ(made->services().dns_resolver.resets(), 1u);
    EXPECT_NE(b.options().services.remotes, nullptr);
  }

  // With neither a path selector nor network reports asked for, the services stay empty.
  EndpointBuilder unset(ex());
  ASSERT_TRUE(unset.fill_services());
  EXPECT_EQ(unset.options().services.net_report, nullptr);
  EXPECT_EQ(unset.options().services.remotes, nullptr);

  auto o = options({});
  EndpointBuilder full(ex());
  // Asks for the built-in services although others are already set; the same pointers must come
  // out, so the ones given win.
  full.services(o.services).path_selector(default_path_selector()).net_reports(true);
  ASSERT_TRUE(full.fill_services());
  EXPECT_EQ(full.options().services.net_report, o.services.net_report);
  EXPECT_EQ(full.options().services.remotes, o.services.remotes);
}

}  // namespace
}  // namespace pellok
