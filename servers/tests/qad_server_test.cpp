// Address discovery keeps only live connections, at most its bound of them (the oldest giving
// way), and closes each once its client has been quiet for the idle time. A real QUIC client
// endpoint on loopback; the server's idle time and the QUIC timers run on a manual clock, and the
// io_context on this thread: what is ready runs before the clock moves, so no wait of real time
// moves it (loopback delivers a datagram as it is sent).
#include "servers/qad_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "coroutine_harness/drive.hpp"
#include "crypto/ed25519.hpp"
#include "quic/connection.hpp"
#include "quic/endpoint.hpp"
#include "quic/udp_socket.hpp"
#include "runtime/clock.hpp"
#include "runtime/executor.hpp"
#include "test_ca/test_ca.hpp"

namespace servers {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class QadServerTest : public ::testing::Test {
 protected:
  QadServerTest() {
    const auto issued = ca.issue({"relay.test"}, {"127.0.0.1"});
    credentials = tls::X509ServerCredentials::from_pem(issued.chain_pem, issued.key_pem).value();
    quic::EndpointConfig config;
    config.identity = quic::Identity{crypto::Ed25519KeyPair::generate().seed()};
    auto socket = quic::UdpSocket::bind(io.get_executor(), quic::Address(asio::ip::make_address("127.0.0.1"), 0));
    client.emplace(quic::Endpoint::create(io.get_executor(), std::move(*socket), std::move(config)).value());
  }

  void start(QadLimits limits) {
    server.emplace(io, asio::ip::make_address("127.0.0.1"), credentials, 0, limits);
    server->start();
  }

  // A connection to the server that has had its report.
  quic::Connection connect() {
    quic::ConnectOptions o;
    o.server_name = "relay.test";
    o.alpn_protocols = {"/pellok-qad/0"};
    const std::vector<std::vector<std::uint8_t>> roots{ca.der()};
    o.x509 = quic::X509ServerCheck{tls::X509Trust::only(roots).value(), {}};
    o.transport.paths.receive_observed_address_reports = true;
    auto conn = coroutine_harness::drive(
        io, client->connect(quic::Address(asio::ip::make_address("127.0.0.1"), server->port()), o), 60s);
    EXPECT_TRUE(conn) << conn.error().to_string();
    EXPECT_TRUE(run_until([&] { return conn->last_observed_address().has_value(); })) << "no report";
    return std::move(*conn);
  }

  // Runs what is ready on the io_context until nothing is, without waiting.
  void settle() { runtime::run_until_idle(io); }

  // Moves the clock on by `d` and runs what that makes ready.
  void advance(runtime::Duration d) {
    clock.advance(d);
    settle();
  }

  // Runs the io_context until `done` holds (bounded): whatever is ready runs first, and only when
  // nothing is does the clock move on, a little, so that the transport's short timers
  // (acknowledgements, pacing) fire.
  template <class Done>
  bool run_until(Done done) {
    for (int i = 0; i < 2000; ++i) {
      settle();
      if (done()) return true;
      clock.advance(5ms);
    }
    settle();
    return done();
  }

  runtime::ManualClock clock;
  runtime::ScopedClock scoped{clock};
  test_ca::TestCa ca;
  std::shared_ptr<const tls::X509ServerCredentials> credentials;
  asio::io_context io;
  std::optional<quic::Endpoint> client;
  std::optional<QadServer> server;
};

TEST_F(QadServerTest, OnlyLiveConnectionsAreKept) {
  start({});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<quic::Connection> conns;
    for (int i = 0; i < 10; ++i) conns.push_back(connect());
    EXPECT_EQ(server->figures().open, 10u);
    for (auto& c : conns) c.close(0, "done");
    EXPECT_TRUE(run_until([&] { return server->figures().open == 0; })) << server->figures().open;
  }
  EXPECT_EQ(server->figures().accepted, 30u);
  EXPECT_EQ(server->figures().gave_way, 0u);
}

TEST_F(QadServerTest, TheOldestGivesWayBeyondTheBound) {
  QadLimits limits;
  limits.max_open = 4;
  start(limits);
  std::vector<quic::Connection> conns;
  for (int i = 0; i < 6; ++i) conns.push_back(connect());
  EXPECT_TRUE(run_until([&] { return conns[0].close_reason() && conns[1].close_reason(); }));
  EXPECT_EQ(server->figures().open, 4u);
  EXPECT_EQ(server->figures().gave_way, 2u);
  for (std::size_t i = 2; i < conns.size(); ++i) EXPECT_FALSE(conns[i].close_reason()) << i;
}

TEST_F(QadServerTest, AConnectionIsClosedOnceItsClientHasBeenQuietForTheIdleTime) {
  QadLimits limits;
  limits.idle = 10s;
  start(limits);
  std::vector<quic::Connection> conns;
  for (int i = 0; i < 3; ++i) conns.push_back(connect());
  // The last handshake packets and acknowledgements settle without moving time much.
  for (int i = 0; i < 20; ++i) advance(30ms);
  // Short of the idle time each is open; at it each is closed, by the server, as done.
  advance(9s);
  EXPECT_EQ(server->figures().open, 3u);
  for (int step = 0; step < 20 && server->figures().open != 0; ++step) advance(1s);
  EXPECT_TRUE(run_until([&] {
    for (const auto& c : conns)
      if (!c.close_reason()) return false;
    return true;
  }));
  EXPECT_EQ(server->figures().open, 0u);
  EXPECT_EQ(server->figures().idle_closed, 3u);
}

}  // namespace
}  // namespace servers
