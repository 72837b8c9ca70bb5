// Connections to a server that presents an X.509 chain (a relay's address discovery), checked
// against trust anchors and the server name, or by the client's own function.
#include "harness.hpp"
#include "test_ca/test_ca.hpp"

namespace quic::test {
namespace {

// The fixture offers this on the server and options() on the client; without a protocol in common
// the handshake would fail before a test reaches its point.
constexpr const char* kQad = "/pellok-qad/0";

// Each test gets its own authority and a server whose certificate names relay.test and 127.0.0.1.
// The server does not run until the test calls p.start(), which leaves room to change the setup
// first.
class X509Test : public ::testing::Test {
 protected:
  X509Test() {
    const auto issued = ca.issue({"relay.test"}, {"127.0.0.1"});
    server_der = issued.der;
    server_x509 = tls::X509ServerCredentials::from_pem(issued.chain_pem, issued.key_pem).value();
    // Reads server_x509 through this when the setup runs, not now, so a test can still replace it
    // before p.start().
    p.server_setup = [this](EndpointConfig& c) { c.server->x509 = server_x509; };
    p.alpns = {kQad};
  }

  // A null trust leaves the check without anchors; tests that pass it set x509->verify themselves.
  ConnectOptions options(std::string name, std::shared_ptr<const tls::X509Trust> trust) {
    ConnectOptions o;
    o.server_name = std::move(name);
    o.alpn_protocols = {kQad};
    o.x509 = X509ServerCheck{std::move(trust), {}};
    return o;
  }

  std::shared_ptr<const tls::X509Trust> trust_of(const test_ca::TestCa& authority) {
    const std::vector<std::vector<std::uint8_t>> roots{authority.der()};
    return tls::X509Trust::only(roots).value();
  }

  test_ca::TestCa ca;
  std::vector<std::uint8_t> server_der;
  std::shared_ptr<const tls::X509ServerCredentials> server_x509;
  // Declared last, so destroyed first: its server_setup refers to the fixture and must not outlive
  // server_x509.
  Peers p;
};

TEST_F(X509Test, AChainOfTrustedAnchorsForTheNameOrTheAddress) {
  p.start();
  // Names match whatever their case and with a final dot, and an IP address matches the address
  // the certificate lists.
  for (const char* name : {"relay.test", "Relay.TEST.", "127.0.0.1"}) {
    SCOPED_TRACE(name);
    auto [client, server] = drive(p.ioc, p.connect(options(name, trust_of(ca))));
    ASSERT_TRUE(client) << client.error().to_string();
    ASSERT_TRUE(server) << server.error().to_string();
    EXPECT_EQ(client->alpn(), kQad);
    // No raw keys either way.
    EXPECT_FALSE(client->peer_public_key());
    EXPECT_FALSE(server->peer_public_key());
  }
}

TEST_F(X509Test, RefusedServers) {
  test_ca::TestCa stranger("Stranger CA");
  p.start();
  struct Case {
    const char* what;
    ConnectOptions options;
  };
  // Captures the verdict by value, since the returned function is called long after own_check has
  // returned.
  auto own_check = [](bool verdict) {
    return [verdict](std::span<const std::span<const std::uint8_t>>, std::string_view) { return verdict; };
  };
  ConnectOptions refusing = options("relay.test", nullptr);
  refusing.x509->verify = own_check(false);
  // Each case departs in one point from a connection that would be accepted. In the last, the
  // chain and the name are right and the function alone refuses.
  const Case cases[] = {
      {"other name", options("other.test", trust_of(ca))},
      {"other address", options("127.0.0.2", trust_of(ca))},
      {"untrusted issuer", options("relay.test", trust_of(stranger))},
      {"own check says no", refusing},
  };
  // All cases use the same running server, so a refused client must not keep it from taking the
  // next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [client, server] = drive(p.ioc, p.connect(c.options));
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().is(Errc::PeerRejected)) << client.error().to_string();
    EXPECT_FALSE(server);
  }
}

TEST_F(X509Test, TheClientsOwnCheckSeesTheChainAndTheName) {
  p.start();
  std::vector<std::uint8_t> seen_end_entity;
  std::string seen_name;
  ConnectOptions o = options("relay.test", nullptr);
  o.x509->verify = [&](std::span<const std::span<const std::uint8_t>> chain, std::string_view name) {
    // Copied because the spans and the string_view own nothing. The server's own certificate comes
    // first in the chain.
    seen_end_entity.assign(chain.front().begin(), chain.front().end());
    seen_name = name;
    return true;
  };
  auto [client, server] = drive(p.ioc, p.connect(o));
  ASSERT_TRUE(client) << client.error().to_string();
  EXPECT_EQ(seen_end_entity, server_der);
  EXPECT_EQ(seen_name, "relay.test");
}

TEST_F(X509Test, ARawKeyServerIsNotAnX509Server) {
  // Must come before p.start(), when the setup hands the credentials to the server. The client's
  // name and anchors are right, so the missing chain is what makes it fail.
  server_x509 = nullptr;
  p.start();
  auto [client, server] = drive(p.ioc, p.connect(options("relay.test", trust_of(ca))));
  EXPECT_FALSE(client);
  EXPECT_FALSE(server);
}

TEST_F(X509Test, ObservedAddressesTravelAsOverRawKeys) {
  ConnectOptions o = options("relay.test", trust_of(ca));
  // Reports need both sides: the client asks to receive them here, and the server is set to send
  // them below.
  o.transport.paths.receive_observed_address_reports = true;
  // The server reports what it sees when its transport says so.
  p.start({}, {}, [] {
    TransportConfig t;
    t.paths.send_observed_address_reports = true;
    return t;
  }());
  auto [client, server] = drive(p.ioc, p.connect(o));
  ASSERT_TRUE(client) << client.error().to_string();
  ASSERT_TRUE(client->observed_address_reports_enabled());
  // The report may arrive after the handshake, so this looks up to 100 times, 10 ms apart, about a
  // second in all. If none came it returns an empty optional, which the assertion below catches.
  auto observed = drive(p.ioc, [](Connection c) -> boost::asio::awaitable<std::optional<ObservedAddress>> {
    for (int i = 0; i < 100 && !c.last_observed_address(); ++i) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(10));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return c.last_observed_address();
  }(*client));
  ASSERT_TRUE(observed);
  // The address may be in IPv4-mapped IPv6 form, hence unmap before comparing. The port is left
  // out of the comparison.
  EXPECT_EQ(unmap(observed->address).address(), boost::asio::ip::make_address("127.0.0.1"));
}

}  // namespace
}  // namespace quic::test
