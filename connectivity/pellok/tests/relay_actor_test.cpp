// Relay transports whose relay actors dial the test relay server (separate processes on
// loopback), with timers on the manual clock: the home relay following reports across two
// servers, routing through the relay that saw a destination, the deferred send of a full active
// relay queue, connection checks after network changes, a restarted server, and the ends of the
// actor.
#include "pellok/relay_actor.hpp"

#include "pellok/active_relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "coroutine_harness/runtime_test.hpp"
#include "quic/quic.hpp"
#include "relay_quic_socket/relay_quic_socket.hpp"
#include "relay_server_process/relay_server_process.hpp"

namespace pellok {
namespace {

using namespace std::chrono_literals;
using relay_server_process::RelayServerProcess;
using Kind = RelayConnectionState::Kind;

Datagrams bytes_of(std::size_t n, std::uint8_t fill) {
  return Datagrams{std::nullopt, std::nullopt, SharedBytes(std::vector<std::uint8_t>(n, fill))};
}

std::size_t clients_of(RelayServerProcess& server) {
  const auto answer = server.command("clients");
  return std::stoul(answer.substr(answer.find('=') + 1));
}

class RelayActorTest : public coroutine_harness::RuntimeTest {
 protected:
  struct Node {
    std::shared_ptr<const SecretKey> key = std::make_shared<const SecretKey>(SecretKey::generate());
    runtime::CancellationToken parent;
    std::optional<RelayTransport> transport;

    EndpointId id() const { return key->public_key(); }
    HomeRelayWatch& home() { return transport->my_relay; }
  };

  RelayActorTest()
      : factory_(RelayDialConfig{pellok_http::CaRootsConfig::custom_roots({a_.ca().der(), b_.ca().der()})
                                     .client_config()
                                     .value(),
                                 std::nullopt, pellok_relay::StreamDialer{pellok_dns::DnsResolver::create()}},
                 [this] {
                   ++interface_queries_;
                   return interface_addrs_;
                 }) {}

  // Plain WebSocket: the two servers' test CAs carry the same name, so one client configuration
  // cannot trust both.
  static RelayUrl url_of(const RelayServerProcess& server) { return *RelayUrl::parse(server.http_url()); }

  void make(Node& n) {
    n.transport.emplace(factory_.create(RelayTransportInputs{ex(), RelayMap{}, n.key, HomeRelayWatch{},
                                                             std::make_shared<std::atomic<bool>>(false),
                                                             std::make_shared<SocketMetrics>(), n.parent}));
  }

  void tell(Node& n, RelayActorMessage message) {
    ASSERT_EQ(n.transport->actor_sender.try_send(message), runtime::TrySend::Sent);
    run();
  }

  void report_home(Node& n, std::optional<RelayUrl> preferred) {
    Report report;
    report.preferred_relay = std::move(preferred);
    tell(n, NetReportMessage{report});
  }

  // Moves the manual clock on a second at a time; before each step every ping out has its pong,
  // so none times out only because the machine was slow to carry it.
  void pass(runtime::Duration total) {
    for (runtime::Duration done{}; done < total; done += 1s) {
      advance(1s);
      ASSERT_TRUE(all_pongs_in()) << relay_pings_unanswered() << " pings unanswered";
    }
  }

  bool all_pongs_in() {
    return settle([] { return relay_pings_unanswered() == 0; });
  }

  // Two transports, both at home on relay A and connected there.
  bool both_home_at_a(Node& one, Node& other) {
    make(one);
    make(other);
    report_home(one, url_of(a_));
    report_home(other, url_of(a_));
    return settle([&] { return home_is(one, url_of(a_), Kind::Connected) && home_is(other, url_of(a_), Kind::Connected); });
  }

  static bool home_is(Node& n, const RelayUrl& url, Kind kind) {
    auto s = n.home().get();
    return s && s->url == url && s->state.kind == kind;
  }

  // Right after a report the dial may already have finished on a fast loopback.
  static bool home_is_dialling_or_up(Node& n, const RelayUrl& url) {
    return home_is(n, url, Kind::Connecting) || home_is(n, url, Kind::Connected);
  }

  void send(Node& from, const Node& to, const RelayUrl& via, const Datagrams& d) {
    ASSERT_EQ(from.transport->relay_datagram_send_channel.try_send(OutgoingRelayDatagram{to.id(), via, d}),
              runtime::TrySend::Sent);
  }

  std::optional<RelayRecvDatagram> receive(Node& n) {
    std::optional<RelayRecvDatagram> got;
    settle([&] { return n.transport->relay_datagram_recv_queue.try_recv(got) == runtime::TryRecv::Received; });
    return got;
  }

  RelayServerProcess a_;
  RelayServerProcess b_;
  std::vector<IpAddr> interface_addrs_{boost::asio::ip::make_address("127.0.0.1")};
  std::size_t interface_queries_ = 0;
  RelayActorFactory factory_;
};

TEST_F(RelayActorTest, TheHomeRelayFollowsReportsAndAnOldHomeIdlesOut) {
  Node x;
  make(x);
  run();
  // Nothing is dialled until a report names a home relay.
  EXPECT_FALSE(x.transport->local_relay());
  EXPECT_EQ(clients_of(a_), 0u);

  report_home(x, url_of(a_));
  EXPECT_TRUE(home_is_dialling_or_up(x, url_of(a_)));
  EXPECT_EQ(x.transport->local_relay(), url_of(a_));
  ASSERT_TRUE(settle([&] { return home_is(x, url_of(a_), Kind::Connected); })) << x.home().get()->debug();
  EXPECT_EQ(clients_of(a_), 1u);

  // The same relay again changes nothing.
  auto watch = x.home().subscribe();
  (void)watch.get_and_update();
  report_home(x, url_of(a_));
  EXPECT_FALSE(watch.has_changed());

  // A switch to B: B becomes home and connects; A is told it is no longer home and stops after
  // 60 s with nothing to send, while B never does.
  report_home(x, url_of(b_));
  EXPECT_TRUE(home_is_dialling_or_up(x, url_of(b_)));
  EXPECT_EQ(x.transport->local_relay(), url_of(b_));
  ASSERT_TRUE(settle([&] { return home_is(x, url_of(b_), Kind::Connected); }));
  EXPECT_EQ(clients_of(b_), 1u);
  pass(55s);
  EXPECT_EQ(clients_of(a_), 1u);
  pass(6s);
  EXPECT_TRUE(settle([&] { return clients_of(a_) == 0; }));
  settle([] { return false; }, 300ms);
  EXPECT_EQ(clients_of(a_), 0u);
  pass(120s);
  EXPECT_EQ(clients_of(b_), 1u);
  EXPECT_TRUE(home_is(x, url_of(b_), Kind::Connected));

  // A report without a preferred relay clears the home relay and with it the local address.
  report_home(x, std::nullopt);
  EXPECT_FALSE(x.home().get());
  EXPECT_FALSE(x.transport->local_relay());
}

TEST_F(RelayActorTest, ADatagramGoesThroughTheRelayThatSawItsDestination) {
  Node x;
  Node p;
  ASSERT_TRUE(both_home_at_a(x, p));

  // P reaches X through their common relay.
  send(p, x, url_of(a_), bytes_of(1200, 1));
  auto got = receive(x);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->src, p.id());
  EXPECT_EQ(got->url, url_of(a_));

  // X answers P at B, where X has no relay connection: A has seen P, so the datagram goes there
  // and no connection to B is made.
  send(x, p, url_of(b_), bytes_of(900, 2));
  got = receive(p);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->src, x.id());
  EXPECT_EQ(got->url, url_of(a_));
  EXPECT_EQ(got->datagrams.contents, bytes_of(900, 2).contents);
  settle([] { return false; }, 100ms);
  EXPECT_EQ(clients_of(b_), 0u);

  // A destination no relay has seen: a relay for the datagram's own URL is started.
  Node stranger;
  send(x, stranger, url_of(b_), bytes_of(10, 3));
  EXPECT_TRUE(settle([&] { return clients_of(b_) == 1; }));
}

TEST_F(RelayActorTest, AFullActiveRelayQueueDefersOneDatagramAndHoldsBackTheQueue) {
  // A relay that accepts TCP connections and never answers: its active relay stays dialing and
  // takes nothing from its queue of 64 until the 3 s flush tick empties it.
  boost::asio::ip::tcp::acceptor silent(io_, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto url = *RelayUrl::parse("https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/");
  Node x;
  Node y;
  make(x);
  auto fill = [&] {
    std::size_t accepted = 0;
    for (int round = 0; round < 4; ++round) {
      for (;;) {
        OutgoingRelayDatagram d{y.id(), url, bytes_of(100, 4)};
        if (x.transport->relay_datagram_send_channel.try_send(d) != runtime::TrySend::Sent) break;
        ++accepted;
      }
      settle([] { return false; }, 50ms);
    }
    return accepted;
  };
  // 256 wait in the send channel, 64 in the active relay's queue, one is deferred.
  EXPECT_EQ(fill(), kRelaySendChannelCapacity + kActiveRelayDatagramCapacity + 1);
  // The flush tick drops the 64; the deferred one and 63 more move on, the next is deferred.
  advance(kRelayDialFlushInterval);
  EXPECT_EQ(fill(), kActiveRelayDatagramCapacity);
}

TEST_F(RelayActorTest, NetworkChangesMakeEveryActiveRelayCheckItsLocalAddress) {
  Node x;
  make(x);
  run();
  // With no active relays the interfaces are read and nothing else happens.
  tell(x, InterfacesChanged{});
  EXPECT_EQ(interface_queries_, 1u);

  const auto answered = relay_pings_answered();
  report_home(x, url_of(a_));
  ASSERT_TRUE(settle([&] { return home_is(x, url_of(a_), Kind::Connected); }));
  // The first ping answered, a failure now counts as an established one.
  ASSERT_TRUE(settle([&] { return relay_pings_answered() > answered; }));
  // The connection's address is still there: it stays.
  tell(x, InterfacesChanged{});
  settle([] { return false; }, 200ms);
  EXPECT_TRUE(home_is(x, url_of(a_), Kind::Connected));

  // It is gone: the connection ends with "Local IP no longer valid" and is dialled again at once
  // (every state the watch takes is recorded: the redial follows the failure without a pause).
  std::vector<RelayStatus> states;
  auto watch = x.home().subscribe();
  const auto listener = watch.source()->add_listener([&] {
    if (auto s = watch.get()) states.push_back(*s);
  });
  interface_addrs_ = {boost::asio::ip::make_address("10.9.9.9")};
  tell(x, RecheckConnections{});
  EXPECT_EQ(interface_queries_, 3u);
  interface_addrs_ = {boost::asio::ip::make_address("127.0.0.1")};
  EXPECT_TRUE(settle([&] { return !states.empty() && home_is(x, url_of(a_), Kind::Connected); }));
  watch.source()->remove_listener(listener);
  ASSERT_FALSE(states.empty());
  ASSERT_EQ(states.front().state.kind, Kind::Disconnected);
  const auto failure = states.front().state.last_failure;
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->error.to_string(), "Lost connection to relay server");
  ASSERT_NE(failure->error.source(), nullptr);
  EXPECT_EQ(failure->error.source()->to_string(), "Local IP no longer valid");
}

TEST_F(RelayActorTest, ARestartedRelayCarriesTrafficAgain) {
  Node x;
  Node p;
  ASSERT_TRUE(both_home_at_a(x, p));

  a_.kill();
  ASSERT_TRUE(settle([&] { return home_is(x, url_of(a_), Kind::Disconnected); }));
  a_.start();
  ASSERT_TRUE(settle(
      [&] {
        advance(50ms);
        return home_is(x, url_of(a_), Kind::Connected) && home_is(p, url_of(a_), Kind::Connected);
      },
      20s));
  // Datagrams sent before both ends are registered anew may be answered with EndpointGone;
  // send until one arrives.
  std::optional<RelayRecvDatagram> got;
  ASSERT_TRUE(settle([&] {
    if (x.transport->relay_datagram_recv_queue.try_recv(got) == runtime::TryRecv::Received) return true;
    (void)p.transport->relay_datagram_send_channel.try_send(OutgoingRelayDatagram{x.id(), url_of(a_), bytes_of(500, 5)});
    settle([] { return false; }, 20ms);
    return false;
  }));
  EXPECT_EQ(got->src, p.id());
}

quic::EndpointConfig quic_config(std::uint8_t seed, bool server) {
  quic::EndpointConfig c;
  for (std::size_t i = 0; i < c.identity.secret_key.size(); ++i) c.identity.secret_key[i] = seed;
  if (server) {
    c.server = quic::ServerConfig{};
    c.server->alpn_protocols = {"test"};
    c.server->client_verifier = [](std::string_view, std::span<const std::uint8_t>) { return true; };
  }
  return c;
}

TEST_F(RelayActorTest, AQuicConnectionThroughTheRelaySurvivesItsRestart) {
  Node x;
  Node y;
  ASSERT_TRUE(both_home_at_a(x, y));

  const quic::Address x_addr{boost::asio::ip::make_address("10.0.0.1"), 12345};
  const quic::Address y_addr{boost::asio::ip::make_address("10.0.0.2"), 12345};
  auto server = quic::Endpoint::create(
                    ex(), std::make_unique<relay_quic_socket::RelayQuicSocket>(*y.transport, url_of(a_), x.id(), x_addr, y_addr),
                    quic_config(1, true))
                    .value();
  auto client = quic::Endpoint::create(
                    ex(), std::make_unique<relay_quic_socket::RelayQuicSocket>(*x.transport, url_of(a_), y.id(), y_addr, x_addr),
                    quic_config(2, false))
                    .value();
  std::optional<quic::Connection> client_conn;
  std::optional<quic::Connection> server_conn;
  std::optional<quic::BiStream> sending;
  std::optional<quic::BiStream> receiving;
  std::vector<std::uint8_t> received;
  auto dial = [&]() -> runtime::Awaitable<void> {
    quic::ConnectOptions options;
    options.server_name = "relay.test";
    options.alpn_protocols = {"test"};
    options.verifier = [](std::string_view, std::span<const std::uint8_t>) { return true; };
    auto conn = co_await client.connect(y_addr, options);
    if (!conn) co_return;
    client_conn.emplace(std::move(*conn));
    auto stream = co_await client_conn->open_bi();
    if (!stream) co_return;
    sending.emplace(std::move(*stream));
  };
  auto answer = [&]() -> runtime::Awaitable<void> {
    auto in = co_await server.accept();
    if (!in) co_return;
    auto conn = co_await in->accept();
    if (!conn) co_return;
    server_conn.emplace(std::move(*conn));
    auto stream = co_await server_conn->accept_bi();
    if (!stream) co_return;
    receiving.emplace(std::move(*stream));
    std::vector<std::uint8_t> buffer(64);
    for (;;) {
      auto n = co_await receiving->recv.read_some(buffer);
      if (!n || !*n) co_return;
      received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(**n));
    }
  };
  auto write = [&](std::string text) -> runtime::Awaitable<void> {
    (void)co_await sending->send.write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  };
  // Time moves with the wall clock's steps, so QUIC's timers (loss recovery) run.
  auto drive = [&](auto done) {
    return settle([&] {
      advance(10ms);
      return done();
    }, 20s);
  };
  auto dialing = runtime::spawn<void>(ex(), dial());
  auto answering = runtime::spawn<void>(ex(), answer());
  ASSERT_TRUE(drive([&] { return sending.has_value(); }));
  auto first = runtime::spawn<void>(ex(), write("hello "));
  ASSERT_TRUE(drive([&] { return received.size() == 6; }));

  a_.kill();
  ASSERT_TRUE(settle([&] { return home_is(x, url_of(a_), Kind::Disconnected); }));
  a_.start();
  ASSERT_TRUE(drive([&] { return home_is(x, url_of(a_), Kind::Connected) && home_is(y, url_of(a_), Kind::Connected); }));
  auto second = runtime::spawn<void>(ex(), write("again"));
  ASSERT_TRUE(drive([&] { return received.size() == 11; }));
  EXPECT_EQ(std::string(received.begin(), received.end()), "hello again");
  EXPECT_FALSE(client_conn->close_reason());
  client_conn->close(0, "done");
  drive([&] { return server_conn->close_reason().has_value(); });
}

TEST_F(RelayActorTest, TheActorEndsWithItsParentTokenOrItsTransport) {
  for (const bool drop_transport : {false, true}) {
    SCOPED_TRACE(drop_transport ? "transport dropped" : "parent cancelled");
    Node x;
    make(x);
    report_home(x, url_of(a_));
    ASSERT_TRUE(settle([&] { return home_is(x, url_of(a_), Kind::Connected) && clients_of(a_) == 1; }));
    auto sender_copy = x.transport->relay_datagram_send_channel;
    if (drop_transport) {
      x.transport.reset();
    } else {
      x.parent.cancel();
      ASSERT_TRUE(settle([&] { return x.transport->actor.is_finished(); }));
      // The actor's end of the channels is gone with it.
      EXPECT_EQ(x.transport->actor_sender.try_send(RelayActorMessage{InterfacesChanged{}}), runtime::TrySend::Closed);
    }
    EXPECT_TRUE(settle([&] { return sender_copy.is_closed(); }));
    // Every active relay ended: the server sees the connection go.
    EXPECT_TRUE(settle([&] { return clients_of(a_) == 0; }));
  }
}

}  // namespace
}  // namespace pellok
