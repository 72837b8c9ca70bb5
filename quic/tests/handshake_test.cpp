/*
 * Runs whole handshakes between the two endpoints of Peers and checks what each side learns, how
 * failures are reported, and that exported keys belong to one connection. A test adjusts Peers or
 * its ConnectOptions, calls start(), then drives both halves together, because neither can finish
 * alone. Failures are judged mainly by the error the client sees, which may arrive from connect()
 * or only later, when the server closes.
 */
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "harness.hpp"

namespace quic::test {
namespace {

TEST(Handshake, RawPublicKeysBothWays) {
  Peers p;
  p.start();
  auto [client, server] = drive(p.ioc, p.connect(p.options()));
  ASSERT_TRUE(client) << client.error().to_string();
  ASSERT_TRUE(server) << server.error().to_string();
  EXPECT_EQ(client->side(), Side::Client);
  EXPECT_EQ(server->side(), Side::Server);
  // Each side must report the other's key, not its own.
  EXPECT_EQ(client->peer_public_key(), p.server_id.public_key());
  EXPECT_EQ(server->peer_public_key(), p.client_id.public_key());
  EXPECT_EQ(client->alpn(), "kestrune/ambrel/session/0");
  EXPECT_EQ(server->alpn(), "kestrune/ambrel/session/0");
  // Both ends live in one process and must still have different IDs.
  EXPECT_NE(client->stable_id(), server->stable_id());
  EXPECT_GT(client->rtt().count(), 0);
}

}  // namespace
}  // namespace quic::test

namespace quic::test {
namespace {

// One way to spoil a handshake: `setup` changes the peers or the dial options, and `client_sees`
// is the error that must reach the client.
struct FailureCase {
  const char* name;
  std::function<void(Peers&, ConnectOptions&)> setup;
  Errc client_sees;
};

class HandshakeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(HandshakeFailure, FailsWithAClearError) {
  Peers p;
  ConnectOptions o = p.options();
  // Runs before start(), so that changes to Peers such as `admitted` are in place when the
  // endpoints are made.
  GetParam().setup(p, o);
  p.start();
  auto [client, server] = drive(p.ioc, p.connect(o));
  EXPECT_FALSE(server);
  // A client's own handshake may complete before the server judges the client's key; the
  // server's verdict then closes the connection.
  diagnostics::Error seen = client ? drive(p.ioc, Connection(*client).closed()) : client.error();
  EXPECT_TRUE(seen.is(GetParam().client_sees)) << seen.to_string();
  EXPECT_FALSE(seen.to_string().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeFailure,
    ::testing::Values(FailureCase{"WrongServerKey",
                                  [](Peers&, ConnectOptions& o) {
                                    // The name is left correct, so only the key can cause the
                                    // rejection.
                                    o.verifier = accept_key(identity(77).public_key(), "server.test");
                                  },
                                  Errc::PeerRejected},
                      FailureCase{"WrongServerName",
                                  [](Peers&, ConnectOptions& o) { o.server_name = "other.test"; },
                                  Errc::PeerRejected},
                      FailureCase{"ClientKeyNotAdmitted",
                                  [](Peers& p, ConnectOptions&) { p.admitted = identity(55); },
                                  Errc::Tls},
                      FailureCase{"AlpnNotOffered",
                                  [](Peers&, ConnectOptions& o) { o.alpn_protocols = {"something/else"}; },
                                  Errc::AlpnMismatch}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Handshake, ExporterAgreesPerConnectionAndDiffersAcross) {
  Peers p;
  p.start();
  // Both connections join the same two identities, so a difference in exported keys must come from
  // the connection itself.
  auto [c1, s1] = drive(p.ioc, p.connect(p.options()));
  auto [c2, s2] = drive(p.ioc, p.connect(p.options()));
  ASSERT_TRUE(c1 && s1 && c2 && s2);
  const std::uint8_t ctx[] = {1, 2, 3};
  auto a = c1->export_keying_material("kestrune test", ctx, 32);
  auto b = s1->export_keying_material("kestrune test", ctx, 32);
  auto c = c2->export_keying_material("kestrune test", ctx, 32);
  auto d = s2->export_keying_material("kestrune test", ctx, 32);
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a.value(), b.value());
  EXPECT_EQ(c.value(), d.value());
  EXPECT_NE(a.value(), c.value());
  // Same connection, context and length: only the label differs, and that alone must change the
  // key.
  auto other_label = c1->export_keying_material("another label", ctx, 32);
  ASSERT_TRUE(other_label);
  EXPECT_NE(other_label.value(), a.value());
  // A request for zero bytes is an error, not an empty key.
  EXPECT_FALSE(c1->export_keying_material("kestrune test", ctx, 0));
}

TEST(Handshake, RefusedAttemptFailsWithoutAHandshake) {
  Peers p;
  p.start();
  auto task = [&]() -> boost::asio::awaitable<diagnostics::Result<Connection>> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The refusal runs beside connect(), which waits for the server's answer and would otherwise
    // keep this task from ever reaching it.
    boost::asio::co_spawn(
        ex,
        [&]() -> boost::asio::awaitable<void> {
          auto in = co_await p.server->accept();
          if (in) in->refuse();
        },
        boost::asio::detached);
    co_return co_await p.client->connect(p.server_address(), p.options());
  };
  auto r = drive(p.ioc, task());
  ASSERT_FALSE(r);
  // The client must learn of the refusal itself, not merely run into a timeout.
  EXPECT_TRUE(r.error().is(Errc::Refused)) << r.error().to_string();
}

}  // namespace
}  // namespace quic::test
