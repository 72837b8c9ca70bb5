// Connecting by endpoint id, accepting and closing, with two endpoints on loopback. Where a
// test needs to see, hold or stall what the endpoint asks of the remote-state actors, a small
// remote map stands in for them: it answers a resolve with the addresses it was given and sends
// a remote's datagrams to the first of them. Peers marked real_remotes use the socket's own.

#include "pellok/endpoint.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "coroutine_harness/coroutine_harness.hpp"
#include "fakes.hpp"
#include "pellok/endpoint_builder.hpp"
#include "remote_state_actor.hpp"
#include "runtime/notify.hpp"
#include "socket_addr_convert.hpp"
#include "tls.hpp"

namespace pellok {
namespace {

using boost::asio::ip::make_address;
using coroutine_harness::Spawned;

const char* const kAlpn = "kestrune/test/0";

SecretKey key_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> s{};
  s.fill(seed);
  return SecretKey::from_bytes(s);
}

// Answers resolves from the addresses connect gave; every remote's datagrams go to its first
// IP address. Records what it was asked.
class DirectRemoteMap final : public RemoteMap {
 public:
  bool try_send_datagram(const EndpointId& id, SendDatagram d) override {
    const auto* addrs = find(id);
    if (!addrs || addrs->empty()) return false;
    quic::Transmit t;
    t.destination = to_quic_address(addrs->front());
    t.contents = d.contents;
    t.ecn = d.ecn;
    t.segment_size = d.segment_size;
    (void)d.sender.try_send(IpPath{addrs->front(), std::nullopt}, t);
    return true;
  }

  runtime::Awaitable<void> send_to_actor(EndpointId id, RemoteStateMessage message) override {
    if (stuck) co_await runtime::Notify().wait();  // an actor that never takes anything
    if (auto* r = std::get_if<ResolveRemote>(&message)) {
      ++resolves;
      auto& addrs = entry(id);
      for (const auto& a : r->addrs)
        if (const auto* ip = a.ip(); ip && std::find(addrs.begin(), addrs.end(), *ip) == addrs.end()) addrs.push_back(*ip);
      if (!addrs.empty()) {
        r->reply->send({});
      } else if (hold_unresolved) {
        held.push_back(std::move(r->reply));  // a lookup that never ends
      } else {
        r->reply->send(AddressLookupError::no_service_configured());
      }
    } else if (auto* c = std::get_if<AddConnection>(&message)) {
      registered.push_back(c->registration->connection);
      c->registration->reply.send(nullptr);
    }
  }
  void network_change(bool) override {}
  runtime::Awaitable<EndpointId> next_stopped_actor() override {
    co_await runtime::Notify().wait();  // no actor of this map ever ends
    co_return key_of(0).public_key();
  }
  void actor_stopped(const EndpointId&) override {}

  bool stuck = false;
  bool hold_unresolved = false;
  int resolves = 0;
  std::vector<std::shared_ptr<ResolveReply>> held;
  std::vector<std::shared_ptr<RemoteConnection>> registered;

 private:
  std::vector<SocketAddr>* find(const EndpointId& id) {
    for (auto& [k, v] : known_)
      if (k == id) return &v;
    return nullptr;
  }
  std::vector<SocketAddr>& entry(const EndpointId& id) {
    if (auto* v = find(id)) return *v;
    return known_.emplace_back(id, std::vector<SocketAddr>{}).second;
  }
  std::vector<std::pair<EndpointId, std::vector<SocketAddr>>> known_;
};

class DirectRemoteMapFactory final : public RemoteMapFactory {
 public:
  std::shared_ptr<DirectRemoteMap> map = std::make_shared<DirectRemoteMap>();
  std::shared_ptr<RemoteMap> create(RemoteMapInputs) override { return map; }
};

// Answers as scripted and counts what it was asked.
class ScriptedHook final : public EndpointHook {
 public:
  ScriptedHook(std::string name, ConnectDecision connect = ConnectDecision::Accept,
               ConnectionDecision connection = ConnectionDecision::accepted())
      : name_(std::move(name)), connect_(connect), connection_(std::move(connection)) {}
  std::string debug() const override { return name_; }
  runtime::Awaitable<ConnectDecision> approve_connect(const EndpointAddr&, const std::string&) override {
    ++connects;
    co_return connect_;
  }
  runtime::Awaitable<ConnectionDecision> approve_connection(const EndpointConnection&) override {
    ++connections;
    co_return connection_;
  }
  int connects = 0;
  int connections = 0;

 private:
  std::string name_;
  ConnectDecision connect_;
  ConnectionDecision connection_;
};

struct Peer {
  std::shared_ptr<DirectRemoteMapFactory> remotes = std::make_shared<DirectRemoteMapFactory>();
  std::shared_ptr<ManualNetworkMonitor> netmon = std::make_shared<ManualNetworkMonitor>();
  std::optional<Endpoint> endpoint;
  std::shared_ptr<Runtime> runtime;
  bool real_remotes = false;  // the socket's own remote-state actors instead of the stand-in
  std::shared_ptr<const PathSelector> selector;  // theirs, when set
  SocketAddr address = *SocketAddr::parse("127.0.0.1:1");
  std::optional<SocketAddr> address6;  // on ::1 as well, when bound there

  DirectRemoteMap& map() { return *remotes->map; }
  EndpointAddr addr() const { return EndpointAddr{endpoint->id(), {address}}; }
};

class EndpointTest : public coroutine_harness::RuntimeTest {
 protected:
  // Binds an endpoint on 127.0.0.1 that accepts kAlpn.
  // With `ipv6` also on ::1.
  void bind(Peer& p, std::uint8_t seed, std::vector<std::shared_ptr<EndpointHook>> hooks = {}, bool ipv6 = false) {
    SocketOptions o;
    o.executor = ex();
    o.secret_key = std::make_shared<const SecretKey>(key_of(seed));
    o.transports = {TransportEntry{true, IpConfig::v4(make_address("127.0.0.1").to_v4(), 8, 0, true, true)}};
    if (ipv6) o.transports.push_back(TransportEntry{true, IpConfig::v6(make_address("::1").to_v6(), 128, 0, 0, true, true)});
    o.dns_resolver = pellok_dns::DnsResolver::with_resolver(std::make_shared<testing::StaticResolver>());
    o.clock = &clock_;
    o.services.netmon = std::make_shared<FixedNetworkMonitorFactory>(p.netmon);
    if (!p.real_remotes) o.services.remotes = p.remotes;
    if (p.real_remotes && p.selector) o.services.remotes = remote_state_map_factory(p.selector);
    o.quic_server = quic::ServerConfig{};
    o.quic_server->alpn_protocols = {kAlpn};
    std::optional<diagnostics::Result<SocketHandle>> out;
    auto body = [&out](SocketOptions opts) -> runtime::Awaitable<void> {
      auto spawned = Socket::spawn(std::move(opts));
      out.emplace(co_await std::move(spawned));
    };
    auto task = runtime::spawn<void>(ex(), body(std::move(o)));
    run();
    ASSERT_TRUE(out && *out) << (out ? out->error().report() : "spawn did not end");
    p.runtime = (*out)->runtime;
    const auto port = (*out)->socket->transport().ip().v4[0]->local_addr().port();
    p.address = *SocketAddr::parse("127.0.0.1:" + std::to_string(port));
    if (ipv6) {
      std::string text = "[::1]:";
      text += std::to_string((*out)->socket->transport().ip().v6[0]->local_addr().port());
      p.address6 = *SocketAddr::parse(text);
    }
    p.endpoint.emplace(std::move(**out), EndpointHooksList{std::move(hooks)});
  }

  // Lets real I/O happen with the manual clock moving a millisecond per step, until `op` ends
  // (bounded).
  template <class T>
  T finish(runtime::Awaitable<T> op) {
    auto s = coroutine_harness::start(io_, boxed(std::move(op)));
    EXPECT_TRUE(pump([&] { return s.done(); })) << "did not end";
    return std::move(*s.get());
  }
  void finish(runtime::Awaitable<void> op) {
    auto s = coroutine_harness::start(io_, std::move(op));
    EXPECT_TRUE(pump([&] { return s.done(); })) << "did not end";
  }
  // Results without a default value, in a form the test's spawner takes.
  template <class T>
  static runtime::Awaitable<std::optional<T>> boxed(runtime::Awaitable<T> op) {
    T value = co_await std::move(op);
    co_return std::optional<T>(std::move(value));
  }
  template <class T>
  coroutine_harness::Spawned<std::optional<T>> spawn_boxed(runtime::Awaitable<T> op) {
    return coroutine_harness::start(io_, boxed(std::move(op)));
  }
  template <class Pred>
  bool pump(Pred done, int steps = 5000) {
    for (int i = 0; i < steps; ++i) {
      run();
      if (done()) return true;
      io_.restart();
      io_.run_for(std::chrono::milliseconds(1));
      clock_.advance(std::chrono::milliseconds(1));
    }
    run();
    return done();
  }

  // As finish, for a transfer: a step in which nothing arrived moves the clock on to the
  // earliest timer instead of by a millisecond. On this clock the data moves in no time, so
  // the pace the sender's congestion controller derives from it (bytes delivered per clock
  // step) says nothing about the path, and its waits may add up to more than pump's bound.
  void transfer(runtime::Awaitable<bool> op) {
    auto s = coroutine_harness::start(io_, boxed(std::move(op)));
    bool ended = false;
    for (int i = 0; i < 20000 && !ended; ++i) {
      run();
      if ((ended = s.done())) break;
      io_.restart();
      const bool idle = io_.run_for(std::chrono::milliseconds(1)) == 0;
      const auto next = clock_.next_deadline();
      const auto step = idle && next != runtime::Instant::max() ? next - clock_.now() : runtime::Duration(0);
      clock_.advance(std::max<runtime::Duration>(step, std::chrono::milliseconds(1)));
    }
    ASSERT_TRUE(ended) << "the transfer did not end";
    EXPECT_TRUE(*s.get()) << "the data did not arrive intact";
  }

  // Accepts one connection on `p` in the background.
  Spawned<std::optional<diagnostics::Result<EndpointConnection>>> accept_one(Peer& p) {
    auto body = [](Endpoint* ep) -> runtime::Awaitable<diagnostics::Result<EndpointConnection>> {
      auto next = ep->accept();
      auto in = co_await std::move(next);
      if (!in) co_return diagnostics::Error(ConnectSetupErrc::EndpointClosed);
      auto accepting = in->accept();
      co_return co_await std::move(accepting);
    };
    return spawn_boxed(body(&*p.endpoint));
  }

  diagnostics::Result<EndpointConnection> connect(Peer& from, EndpointAddr to, std::string alpn = kAlpn) {
    return finish(from.endpoint->connect(std::move(to), std::move(alpn)));
  }

  void close(Peer& p) { finish(p.endpoint->close()); }

  // The setup error inside a connect's error.
  static std::optional<ConnectSetupErrc> setup_error(const diagnostics::Result<EndpointConnection>& r) {
    if (r || !r.error().is(ConnectErrc::Connect) || !r.error().source()) return std::nullopt;
    return r.error().source()->code_as<ConnectSetupErrc>();
  }

 public:
  Peer a, b;
};

TEST_F(EndpointTest, TwoEndpointsKnowingOnlyIdAndAddressConnectAndSeeEachOthersId) {
  bind(a, 1);
  bind(b, 2);
  auto accepted = accept_one(b);
  auto dialled = connect(a, b.addr());
  ASSERT_TRUE(dialled) << dialled.error().report();
  ASSERT_TRUE(pump([&] { return accepted.done(); }));
  auto incoming = *accepted.get();
  ASSERT_TRUE(incoming) << incoming.error().report();
  EXPECT_EQ(dialled->remote_id(), b.endpoint->id());
  EXPECT_EQ(incoming->remote_id(), a.endpoint->id());
  EXPECT_EQ(dialled->alpn(), kAlpn);
  EXPECT_EQ(incoming->alpn(), kAlpn);
  // Each side registered its connection with the remote's state.
  EXPECT_EQ(a.map().registered.size(), 1u);
  EXPECT_EQ(b.map().registered.size(), 1u);

  // A second connect dials the same mapped address.
  auto accepted_again = accept_one(b);
  auto again = connect(a, EndpointAddr{b.endpoint->id(), {}});
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_EQ(again->inner().remote_address(), dialled->inner().remote_address());
  const auto mapped = a.endpoint->socket()->shared()->mapped_addrs.endpoint_mapped_addr(b.endpoint->id());
  EXPECT_EQ(dialled->inner().remote_address(), quic::to_ipv6(mapped.socket_addr()));
  EXPECT_NE(again->inner().stable_id(), dialled->inner().stable_id());
  close(a);
  close(b);
}

// Sends `size` patterned bytes on a new stream of `from`; whether `to` reads them intact.
runtime::Awaitable<bool> exchange(quic::Connection from, quic::Connection to, std::size_t size) {
  auto opening = from.open_bi();
  auto opened = co_await std::move(opening);
  if (!opened) co_return false;
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
  auto writing = opened->send.write_all(data);
  auto written = co_await std::move(writing);
  if (!written || !opened->send.finish()) co_return false;
  auto accepting = to.accept_bi();
  auto peer = co_await std::move(accepting);
  if (!peer) co_return false;
  std::vector<std::uint8_t> got(data.size());
  auto reading = peer->recv.read_exact(got);
  auto read = co_await std::move(reading);
  co_return read && got == data;
}

TEST_F(EndpointTest, WithTheRemoteStateActorsTheConnectionMovesToTheDirectPathAndCarriesData) {
  a.real_remotes = true;
  b.real_remotes = true;
  bind(a, 1);
  bind(b, 2);
  auto accepted = accept_one(b);
  auto dialled = connect(a, b.addr());
  ASSERT_TRUE(dialled) << dialled.error().report();
  ASSERT_TRUE(pump([&] { return accepted.done(); }));
  auto incoming = *accepted.get();
  ASSERT_TRUE(incoming) << incoming.error().report();
  ASSERT_TRUE(dialled->paths());
  ASSERT_TRUE(incoming->paths());
  EXPECT_TRUE(pump([&] { return dialled->paths()->selected_path_kind() == PathKind::Direct; }));

  transfer(exchange(dialled->inner(), incoming->inner(), 1 << 20));
  transfer(exchange(incoming->inner(), dialled->inner(), 1 << 20));
  close(a);
  close(b);
  EXPECT_TRUE(dialled->paths()->is_closed());
}

// Selects the address the test chose whenever a connection has a path there.
class ChosenPathSelector final : public PathSelector {
 public:
  std::string debug() const override { return "ChosenPathSelector"; }
  std::optional<TransportAddr> select(std::span<const PathCandidate> candidates,
                                      const std::optional<TransportAddr>&) const override {
    for (const auto& c : candidates) {
      if (chosen && c.addr == *chosen) return c.addr;
    }
    return std::nullopt;
  }
  std::optional<TransportAddr> chosen;  // set by the test between steps (one thread: the test's)
};

// The address of the path the connection's traffic goes on, if any.
std::optional<TransportAddr> selected_address(const EndpointConnection& c) {
  const auto state = c.paths()->state();
  for (const auto& p : state.paths) {
    if (state.selected == p.id) return p.transport;
  }
  return std::nullopt;
}

// A connection dialled while this endpoint's traffic to the host moves from one of the host's
// addresses to another: the host holds its handshake to the address pair it began on, and the
// handshake goes on there (before, its later packets followed the traffic and the host dropped
// them: the dialling side finished, the host never did).
TEST_F(EndpointTest, AConnectionDialledWhileTheTrafficMovesToAnotherHostAddressCompletesBothWays) {
  a.real_remotes = true;
  b.real_remotes = true;
  auto selector = std::make_shared<ChosenPathSelector>();
  a.selector = selector;
  bind(a, 1, {}, true);
  bind(b, 2, {}, true);
  const TransportAddr host4(b.address), host6(*b.address6);
  selector->chosen = host4;

  // The first connection knows the host's IPv4 address only: its traffic goes there.
  auto accepted = accept_one(b);
  auto first = connect(a, b.addr());
  ASSERT_TRUE(first) << first.error().report();
  ASSERT_TRUE(pump([&] { return accepted.done(); }));
  ASSERT_TRUE(pump([&] { return selected_address(*first) == host4; }));

  // The second one's first Initial reaches the host at its IPv4 address, which holds the attempt.
  auto second = spawn_boxed(a.endpoint->connect(EndpointAddr{b.endpoint->id(), {}}, kAlpn));
  std::optional<IncomingConnection> held;
  auto hold = [](Endpoint* ep, std::optional<IncomingConnection>* out) -> runtime::Awaitable<void> {
    auto next = ep->accept();
    *out = co_await std::move(next);
  };
  auto incoming = coroutine_harness::start(io_, hold(&*b.endpoint, &held));
  ASSERT_TRUE(pump([&] { return incoming.done(); }));
  ASSERT_TRUE(held.has_value());
  // Meanwhile the traffic moves to the host's IPv6 address.
  selector->chosen = host6;
  ASSERT_TRUE(first->inner().open_path(to_quic_address(*b.address6), quic::PathStatus::Backup));
  ASSERT_TRUE(pump([&] { return selected_address(*first) == host6; }));

  auto accept_it = [](IncomingConnection in) -> runtime::Awaitable<diagnostics::Result<EndpointConnection>> {
    auto accepting = in.accept();
    co_return co_await std::move(accepting);
  };
  auto accepting = spawn_boxed(accept_it(std::move(*held)));
  ASSERT_TRUE(pump([&] { return accepting.done() && second.done(); }))
      << "the handshake did not end (dialled: " << second.done() << ", accepted: " << accepting.done() << ")";
  auto dialled = std::move(*second.get());
  auto at_host = std::move(*accepting.get());
  ASSERT_TRUE(dialled) << dialled.error().report();
  ASSERT_TRUE(at_host) << at_host.error().report();

  EXPECT_TRUE(finish(exchange(dialled->inner(), at_host->inner(), 4096)));
  EXPECT_TRUE(finish(exchange(at_host->inner(), dialled->inner(), 4096)));
  close(a);
  close(b);
}

TEST_F(EndpointTest, SetUpChecksComeInOrderAndEachFailureSaysWhat) {
  struct Case {
    const char* name;
    std::function<EndpointAddr(EndpointTest&)> to;
    std::string alpn;
    ConnectDecision first_hook;
    bool close_first;
    ConnectSetupErrc want;
    const char* text;
    int hooks_asked;  // of the first hook
    int resolves;
  };
  auto other = [](EndpointTest& t) { return t.b.addr(); };
  auto self = [](EndpointTest& t) { return EndpointAddr{t.a.endpoint->id(), {t.a.address}}; };
  auto nowhere = [](EndpointTest& t) { return EndpointAddr{t.b.endpoint->id(), {}}; };
  const std::vector<Case> cases = {
      {"closed before the hooks", other, kAlpn, ConnectDecision::Accept, true, ConnectSetupErrc::EndpointClosed,
       "Endpoint is closed", 0, 0},
      {"a hook refuses before any lookup", other, kAlpn, ConnectDecision::Reject, false,
       ConnectSetupErrc::LocallyRejected, "Connection was rejected locally", 1, 0},
      {"own id after the hooks", self, "", ConnectDecision::Accept, false, ConnectSetupErrc::SelfConnect,
       "Connecting to ourself is not supported", 1, 0},
      {"empty protocol", other, "", ConnectDecision::Accept, false, ConnectSetupErrc::InvalidAlpn, "Invalid ALPN", 1,
       0},
      {"no address and no lookup service", nowhere, kAlpn, ConnectDecision::Accept, false, ConnectSetupErrc::NoAddress,
       "No addressing information available", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a = Peer{};
    b = Peer{};
    auto first = std::make_shared<ScriptedHook>("A", c.first_hook);
    auto second = std::make_shared<ScriptedHook>("B");
    bind(a, 1, {first, second});
    bind(b, 2);
    if (c.close_first) close(a);
    auto r = connect(a, c.to(*this), c.alpn);
    ASSERT_EQ(setup_error(r), c.want) << (r ? "connected" : r.error().report());
    EXPECT_EQ(r.error().to_string(), "ConnectError::Connect");
    EXPECT_EQ(r.error().source()->to_string(), c.text);
    EXPECT_EQ(first->connects, c.hooks_asked);
    EXPECT_EQ(second->connects, c.first_hook == ConnectDecision::Reject ? 0 : c.hooks_asked);
    EXPECT_EQ(a.map().resolves, c.resolves);
    // Nothing was dialled.
    EXPECT_EQ(a.endpoint->socket()->quic_endpoint().connection_count(), 0u);
    if (c.want == ConnectSetupErrc::NoAddress) {
      EXPECT_NE(r.error().report().find("No address lookup configured"), std::string::npos) << r.error().report();
    }
    close(a);
    close(b);
  }
}

TEST_F(EndpointTest, APeerPresentingAnotherKeyThanTheDialledIdFails) {
  bind(a, 1);
  bind(b, 2);
  auto accepted = accept_one(b);
  const EndpointAddr impostor{key_of(9).public_key(), {b.address}};
  auto r = connect(a, impostor);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is(ConnectErrc::Connecting)) << r.error().report();
  EXPECT_TRUE(r.error().source()->is(ConnectingErrc::ConnectionError)) << r.error().report();
  EXPECT_TRUE(r.error().has_cause(quic::Errc::PeerRejected)) << r.error().report();
  EXPECT_TRUE(a.map().registered.empty());
  close(a);
  close(b);
}

TEST_F(EndpointTest, AHookRefusingAConnectionClosesItWithItsCodeAndReason) {
  auto first = std::make_shared<ScriptedHook>("A");
  auto refusing = std::make_shared<ScriptedHook>("B", ConnectDecision::Accept,
                                                 ConnectionDecision::rejected(7, "not this one"));
  auto last = std::make_shared<ScriptedHook>("C");
  bind(a, 1, {first, refusing, last});
  bind(b, 2);
  EXPECT_EQ(a.endpoint->hooks().debug(), "EndpointHooksList { inner: [A, B, C] }");
  auto accepted = accept_one(b);
  auto r = connect(a, b.addr());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().report(),
            "ConnectError::Connecting\n\nCaused by:\n    Connection was rejected locally");
  EXPECT_TRUE(r.error().source()->is(ConnectingErrc::LocallyRejected));
  EXPECT_EQ(first->connections, 1);
  EXPECT_EQ(refusing->connections, 1);
  EXPECT_EQ(last->connections, 0);

  // The peer sees the application close with exactly that code and reason.
  ASSERT_TRUE(pump([&] { return accepted.done(); }));
  auto incoming = *accepted.get();
  ASSERT_TRUE(incoming) << incoming.error().report();
  auto seen = finish(incoming->inner().closed());
  EXPECT_TRUE(seen.is(quic::Errc::ApplicationClosed)) << seen.to_string();
  EXPECT_EQ(quic::code_of(seen), 7u);
  EXPECT_EQ(quic::reason_of(seen), "not this one");
  close(a);
  close(b);
}

TEST_F(EndpointTest, AnIncomingConnectionIsOfferedToTheHooksAlone) {
  auto refusing = std::make_shared<ScriptedHook>("B", ConnectDecision::Reject, ConnectionDecision::rejected(9, "no"));
  bind(a, 1);
  bind(b, 2, {refusing});
  auto accepted = accept_one(b);
  auto dialled = connect(a, b.addr());
  ASSERT_TRUE(pump([&] { return accepted.done(); }));
  auto incoming = *accepted.get();
  ASSERT_FALSE(incoming);
  EXPECT_TRUE(incoming.error().is(ConnectingErrc::LocallyRejected));
  EXPECT_EQ(refusing->connects, 0);  // incoming attempts are not offered to approve_connect
  EXPECT_EQ(refusing->connections, 1);
  // The dialling side either saw the refusal during its own set-up or right after.
  const diagnostics::Error seen = dialled ? finish(dialled->inner().closed()) : dialled.error();
  EXPECT_TRUE(seen.has_cause(quic::Errc::ApplicationClosed)) << seen.report();
  close(a);
  close(b);
}

TEST_F(EndpointTest, CloseEndsEveryConnectionWithCodeZeroAndASecondCloseReturnsAtOnce) {
  bind(a, 1);
  bind(b, 2);
  auto accepted = accept_one(b);
  auto dialled = connect(a, b.addr());
  ASSERT_TRUE(dialled) << dialled.error().report();
  ASSERT_TRUE(pump([&] { return accepted.done(); }));
  auto incoming = *accepted.get();
  ASSERT_TRUE(incoming);

  // The first close waits for the QUIC endpoint to drain, which takes time on the clock; a
  // second close started meanwhile returns at once.
  auto first = coroutine_harness::start(io_, a.endpoint->close());
  run();
  auto second = coroutine_harness::start(io_, a.endpoint->close());
  run();
  EXPECT_TRUE(second.done());
  EXPECT_FALSE(first.done());
  ASSERT_TRUE(pump([&] { return first.done(); }));
  EXPECT_TRUE(a.endpoint->is_closed());
  EXPECT_EQ(a.runtime->live_tasks(), 0u);

  auto seen = finish(incoming->inner().closed());
  EXPECT_TRUE(seen.is(quic::Errc::ApplicationClosed)) << seen.to_string();
  EXPECT_EQ(quic::code_of(seen), 0u);
  EXPECT_EQ(quic::reason_of(seen), "");

  // Closed for good: a third close returns at once, connect says so.
  auto third = coroutine_harness::start(io_, a.endpoint->close());
  run();
  EXPECT_TRUE(third.done());
  auto after = connect(a, b.addr());
  EXPECT_EQ(setup_error(after), ConnectSetupErrc::EndpointClosed);
  close(b);
}

TEST_F(EndpointTest, ASocketActorThatDoesNotStopIsAbortedAfterAHundredMilliseconds) {
  bind(a, 1);
  bind(b, 2);
  a.map().stuck = true;
  auto connecting = spawn_boxed(a.endpoint->connect(b.addr(), kAlpn));
  run();
  ASSERT_FALSE(connecting.done());  // the socket actor hangs in the hand-over

  auto closing = coroutine_harness::start(io_, a.endpoint->close());
  run();
  advance(std::chrono::milliseconds(99));
  EXPECT_FALSE(closing.done());
  advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(closing.done());
  EXPECT_TRUE(a.endpoint->is_closed());
  // The aborted actor dropped the request: the connect ends as the actor's disappearance.
  ASSERT_TRUE(connecting.done());
  auto r = *connecting.get();
  ASSERT_EQ(setup_error(r), ConnectSetupErrc::InternalConsistencyError);
  EXPECT_EQ(r.error().report(),
            "ConnectError::Connect\n\nCaused by:\n    0: Internal consistency error\n    1: endpoint state actor stopped");
  close(b);
}

TEST_F(EndpointTest, ALookupThatNeverEndsHoldsConnectUntilCloseReleasesIt) {
  bind(a, 1);
  a.map().hold_unresolved = true;
  auto connecting = spawn_boxed(a.endpoint->connect(EndpointAddr{key_of(3).public_key(), {}}, kAlpn));
  run();
  ASSERT_EQ(a.map().held.size(), 1u);
  close(a);
  ASSERT_TRUE(connecting.done());
  EXPECT_EQ(setup_error(*connecting.get()), ConnectSetupErrc::InternalConsistencyError);
}

// An address-lookup service that publishes nothing and resolves nothing.
class SilentLookup final : public AddressLookup {
 public:
  void publish(const EndpointData&) override {}
  std::optional<AddressLookupStream> resolve(const EndpointId&) override { return std::nullopt; }
};

TEST_F(EndpointTest, DroppingAnEndpointWithoutCloseAbortsIt) {
  bind(a, 1);
  bind(b, 2);
  auto accepted = accept_one(b);
  auto dialled = connect(a, b.addr());
  ASSERT_TRUE(dialled) << dialled.error().report();
  ASSERT_TRUE(pump([&] { return accepted.done(); }));
  auto incoming = *accepted.get();
  ASSERT_TRUE(incoming);
  auto runtime = a.runtime;
  auto socket = a.endpoint->socket();
  socket->address_lookup().add(std::make_shared<SilentLookup>());
  a.endpoint.reset();
  EXPECT_TRUE(socket->shutdown().closed.load());
  // Publication and lookup stopped with it.
  EXPECT_TRUE(socket->address_lookup().services().empty());
  EXPECT_TRUE(pump([&] { return runtime->live_tasks() == 0; }));
  // The peer hears of it.
  auto seen = finish(incoming->inner().closed());
  EXPECT_TRUE(seen.is(quic::Errc::ApplicationClosed)) << seen.to_string();
  close(b);
}

// Dropped while its close runs, an endpoint is left to that close: nothing is cut short, and
// dropped after the close it does nothing more.
TEST_F(EndpointTest, DroppingAnEndpointWhileItClosesLeavesTheWorkToTheClose) {
  bind(a, 1);
  bind(b, 2);
  auto accepted = accept_one(b);
  auto dialled = connect(a, b.addr());
  ASSERT_TRUE(dialled) << dialled.error().report();
  ASSERT_TRUE(pump([&] { return accepted.done(); }));
  auto incoming = *accepted.get();
  ASSERT_TRUE(incoming);
  auto runtime = a.runtime;
  auto socket = a.endpoint->socket();
  socket->address_lookup().add(std::make_shared<SilentLookup>());
  auto closing = coroutine_harness::start(io_, a.endpoint->close());
  run();
  ASSERT_FALSE(closing.done());  // waiting for the QUIC endpoint to drain
  a.endpoint.reset();
  // Not marked closed before the close is through.
  EXPECT_FALSE(socket->shutdown().closed.load());
  ASSERT_TRUE(pump([&] { return closing.done(); }));
  EXPECT_FALSE(closing.failed());
  EXPECT_TRUE(socket->shutdown().closed.load());
  EXPECT_TRUE(socket->address_lookup().services().empty());
  EXPECT_EQ(runtime->live_tasks(), 0u);
  auto seen = finish(incoming->inner().closed());
  EXPECT_TRUE(seen.is(quic::Errc::ApplicationClosed)) << seen.to_string();
  EXPECT_EQ(quic::code_of(seen), 0u);
  close(b);
}

}  // namespace
}  // namespace pellok
