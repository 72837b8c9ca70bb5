// Relay dials against the test relay server (a separate process on loopback): plain and TLS,
// header authentication and challenge, denial, the upgrade's status and version checks, the
// token, and datagrams relayed between two connections.
#include "pellok_relay/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "coroutine_harness/drive.hpp"
#include "pellok_http/ca_roots.hpp"
#include "pellok_relay/protos/handshake.hpp"
#include "relay_server_process/relay_server_process.hpp"

namespace pellok_relay {
namespace {

namespace asio = boost::asio;
using relay_server_process::RelayServerProcess;

std::shared_ptr<const pellok_http::TlsClientConfig> trusting(const test_ca::TestCa& ca) {
  return pellok_http::CaRootsConfig::custom_roots({ca.der()}).client_config().value();
}

class RelayDialTest : public ::testing::Test {
 protected:
  explicit RelayDialTest(std::vector<std::string> extra = {}) : server_(std::move(extra)) {}

  RelayClient settings(bool tls, std::shared_ptr<const SecretKey> key = nullptr) {
    const std::string url = tls ? server_.https_url() : server_.http_url();
    RelayClient s{*RelayUrl::parse(url), server_.tls_config(), std::nullopt, std::nullopt,
                  StreamDialer{pellok_dns::DnsResolver::create()}, {},
                  key ? key : std::make_shared<const SecretKey>(SecretKey::generate())};
    return s;
  }

  // The dial's outcome: "ok" or the error's report.
  std::string dial(const RelayClient& s) {
    return coroutine_harness::drive(io_, [](const RelayClient* c) -> runtime::Awaitable<std::string> {
      auto r = co_await connect(*c);
      if (!r) co_return r.error().report();
      // The connection carries a ping and its pong: the server took the handshake as done.
      (void)r->conn->send(protos::Ping{{1, 2, 3, 4, 5, 6, 7, 8}});
      if (auto f = co_await r->conn->flush(); !f) co_return f.error().report();
      auto frame = co_await r->conn->recv();
      if (!frame || !*frame || !std::holds_alternative<protos::Pong>(**frame)) co_return "no pong";
      (void)co_await r->conn->close();
      co_return "ok";
    }(&s), std::chrono::seconds(30));
  }

  asio::io_context io_;
  RelayServerProcess server_;
};

TEST_F(RelayDialTest, PlainAndTlsDialsAuthenticate) {
  // Plain: no header authentication, so the challenge is answered.
  EXPECT_EQ(dial(settings(false)), "ok");
  // TLS: the header suffices (a ClientAuth frame after it would end the connection).
  EXPECT_EQ(dial(settings(true)), "ok");
  // TLS without header authentication accepted: the challenge is answered.
  server_.command("header-auth off");
  EXPECT_EQ(dial(settings(true)), "ok");
}

TEST_F(RelayDialTest, TheServersDenialReachesTheCaller) {
  server_.command("deny not on the list");
  auto s = settings(true);
  auto reason = coroutine_harness::drive(io_, [](const RelayClient* c) -> runtime::Awaitable<std::string> {
    auto r = co_await connect(*c);
    if (r) co_return "connected";
    if (!r.error().is(ConnectErrc::Handshake) || !r.error().source()) co_return r.error().report();
    co_return protos::denial_reason(*r.error().source()).value_or("no reason");
  }(&s), std::chrono::seconds(30));
  EXPECT_EQ(reason, "not on the list");
}

TEST_F(RelayDialTest, UpgradeAnswersThatFailTheDial) {
  struct Case {
    const char* command;
    std::string expected;  // the start of the report
  };
  const Case cases[] = {
      {"status 200", "Unexpected status during upgrade: 200 OK"},
      {"version missing", "Server replied with invalid pellok-relay version header: <empty>"},
      {"version echo", "Server replied with invalid pellok-relay version header: pellok-relay-v2, pellok-relay-v1"},
      {"refuse on", "Unexpected status during upgrade: 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    server_.command(c.command);
    const auto got = dial(settings(true));
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.command << ": " << got;
    server_.command("status off");
    server_.command("version auto");
    server_.command("refuse off");
  }
  // A version the server forces is taken.
  server_.command("version v1");
  EXPECT_EQ(dial(settings(true)), "ok");
}

TEST_F(RelayDialTest, AWrongCaFailsTheTlsHandshake) {
  test_ca::TestCa other("Another CA");
  auto s = settings(true);
  s.tls_config = trusting(other);
  const auto got = dial(s);
  EXPECT_EQ(got.rfind("tls connection failed", 0), 0u) << got;
  // Without a TLS configuration nothing is dialled.
  s.tls_config = nullptr;
  EXPECT_EQ(dial(s), "No cryptographic provider for TLS is configured");
}

class RelayTokenTest : public RelayDialTest {
 protected:
  RelayTokenTest() : RelayDialTest({"--token", "s3cret"}) {}
};

TEST_F(RelayTokenTest, TheTokenIsSentAsBearerAndChecked) {
  auto s = settings(true);
  EXPECT_EQ(dial(s), "Unexpected status during upgrade: 401 Unauthorized");
  s.auth_token = "s3cret";
  EXPECT_EQ(dial(s), "ok");
  s.auth_token = "s3cret\nx-injected: 1";
  EXPECT_EQ(dial(s), "Authorization token set to a string that is not a valid HTTP header value");
  // The settings' debug form never shows the token or the key.
  const auto shown = s.debug();
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
}

TEST_F(RelayDialTest, DatagramsTravelBetweenTwoConnections) {
  auto a_key = std::make_shared<const SecretKey>(SecretKey::generate());
  auto b_key = std::make_shared<const SecretKey>(SecretKey::generate());
  auto a = settings(true, a_key);
  auto b = settings(false, b_key);
  auto got = coroutine_harness::drive(io_, [](const RelayClient* ac, const RelayClient* bc) -> runtime::Awaitable<std::string> {
    auto ra = co_await connect(*ac);
    auto rb = co_await connect(*bc);
    if (!ra || !rb) co_return "dial failed";
    auto& ca = *ra->conn;
    auto& cb = *rb->conn;
    std::vector<std::uint8_t> bytes(1200);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    Datagrams d{quic::Ecn::Ect0, std::nullopt, SharedBytes(bytes)};
    if (!ca.send(protos::OutgoingDatagrams{bc->secret_key->public_key(), d})) co_return "send refused";
    // And one to nobody: the server answers that the endpoint is gone.
    auto nobody = SecretKey::generate().public_key();
    (void)ca.send(protos::OutgoingDatagrams{nobody, d});
    if (!co_await ca.flush()) co_return "flush failed";
    auto frame = co_await cb.recv();
    if (!frame || !*frame) co_return "nothing received";
    auto* in = std::get_if<protos::IncomingDatagrams>(&**frame);
    if (!in) co_return "not datagrams";
    if (!(in->source_id == ac->secret_key->public_key())) co_return "wrong source";
    if (in->datagrams.ecn != quic::Ecn::Ect0) co_return "ECN lost";
    if (!std::equal(bytes.begin(), bytes.end(), in->datagrams.contents.span().begin(), in->datagrams.contents.span().end())) {
      co_return "bytes differ";
    }
    auto gone = co_await ca.recv();
    if (!gone || !*gone) co_return "no answer for nobody";
    auto* g = std::get_if<protos::EndpointGone>(&**gone);
    if (!g || !(g->id == nobody)) co_return "not EndpointGone";
    co_return "ok";
  }(&a, &b), std::chrono::seconds(30));
  EXPECT_EQ(got, "ok");
}

}  // namespace
}  // namespace pellok_relay
