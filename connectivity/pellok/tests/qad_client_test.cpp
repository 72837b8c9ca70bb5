// QUIC address discovery over real QUIC: the address-discovery client on a loopback QUIC endpoint
// against the probe_relay fixture's address-discovery server, which presents an ordinary
// certificate chain. The probe's own waits run on the manual clock; the QUIC endpoint reads the
// live clock, since its round-trip estimate is what the probe reports.
#include <gtest/gtest.h>

#include <chrono>

#include "coroutine_harness/coroutine_harness.hpp"
#include "crypto/ed25519.hpp"
#include "probe_relay_test.hpp"
#include "qad_client.hpp"
#include "qad_probe.hpp"
#include "quic/udp_socket.hpp"

namespace pellok {
namespace {

using namespace std::chrono_literals;
using testing::ProbeRelayTest;
using fixture_process::FixtureProcess;
using testing::StaticResolver;
namespace asio = boost::asio;

class QadClientTest : public ProbeRelayTest {
 protected:
  QadClientTest() {
    quic::EndpointConfig config;
    config.identity = quic::Identity{crypto::Ed25519KeyPair::generate().seed()};
    config.clock = &runtime::SystemClock::instance();
    auto socket = quic::UdpSocket::bind(io_.get_executor(), quic::Address(asio::ip::make_address("127.0.0.1"), 0));
    endpoint.emplace(std::move(quic::Endpoint::create(io_.get_executor(), std::move(*socket), config).value()));
    qad_port = static_cast<std::uint16_t>(relay_process->port("qad"));
    auto names = std::make_shared<StaticResolver>();
    for (const char* name : {"relay.test", "other.test"}) names->v4[name] = {asio::ip::make_address_v4(address)};
    resolver = pellok_dns::DnsResolver::with_resolver(names);
  }

  ~QadClientTest() override {
    endpoint->close(0, "");
    settle_for(20ms);
  }

  std::shared_ptr<const RelayConfig> qad_relay(const std::string& host) const {
    const auto url = *RelayUrl::parse("https://" + host + ":" + std::to_string(relay_process->port("https")) + "/");
    return std::make_shared<const RelayConfig>(RelayConfig{url, pellok_relay::RelayQuicConfig{qad_port}, std::nullopt});
  }

  diagnostics::Result<QadProbeOutcome, QadProbeFailure> probe(const std::string& host,
                                                              const pellok_http::TlsClientConfig& relay_tls) {
    auto client = QuicClient::create(QadSettings{*endpoint}, relay_tls);
    if (!client) ADD_FAILURE() << client.error().to_string();
    // The outcome is move-only: it lands in `out`.
    std::optional<diagnostics::Result<QadProbeOutcome, QadProbeFailure>> out;
    auto s = coroutine_harness::start(io_, [](auto op, auto* dst) -> runtime::Awaitable<void> {
      dst->emplace(co_await std::move(op));
    }(run_qad_probe(AddressFamily::V4, qad_relay(host), *client, resolver), &out));
    settle(s);
    return std::move(*out);
  }

  pellok_base::SocketAddr own_address() const {
    return pellok_base::SocketAddr::v4({127, 0, 0, 1}, endpoint->local_address()->port());
  }

  std::optional<quic::Endpoint> endpoint;
  std::uint16_t qad_port = 0;
};

TEST_F(QadClientTest, TheRelayReportsTheSocketsOwnAddressAndTheLatencyHoldsItsDelay) {
  relay_process->command("delay 30");
  const auto started = std::chrono::steady_clock::now();
  auto outcome = probe(address, *tls);
  const auto probing = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->report.relay, qad_relay(address)->url);
  // The endpoint's IPv4-mapped address comes back as plain IPv4.
  EXPECT_EQ(outcome->report.addr, own_address());
  // The relay holds back each of its datagrams.
  EXPECT_GE(outcome->report.latency, 30ms);
  // A round trip the connection measured lies within the probe, however slow the machine.
  EXPECT_LE(outcome->report.latency, probing);
  EXPECT_FALSE(outcome->conn.reports.get().has_value());
  EXPECT_EQ(FixtureProcess::field(relay_process->command("counts"), "qads"), "1");

  // The relay ends the connection: the update task sees the feed end and lets its handle go.
  relay_process->command("qad-close");
  for (int i = 0; i < 500 && !outcome->conn.updater.is_finished(); ++i) settle_for(2ms);
  EXPECT_TRUE(outcome->conn.updater.is_finished());
  EXPECT_TRUE(outcome->conn.conn->is_closed());
  EXPECT_FALSE(outcome->conn.reports.get().has_value());
}

TEST_F(QadClientTest, TheRelaysChainIsCheckedForTheNameOrAddressDialled) {
  test_ca::TestCa stranger("Stranger CA");
  const auto stranger_roots = *pellok_http::CaRootsConfig::custom_roots({stranger.der()}).client_config();
  // The relays' own verifier sees the chain and the name the probe dialled.
  std::vector<std::string> seen;
  auto verifier = [&seen](bool verdict) {
    pellok_http::CaRootsConfig config;
    config.kind = pellok_http::CaRootsConfig::CustomVerifier{[&seen, verdict] {
      return diagnostics::Result<pellok_http::ServerCertVerifier>(
          [&seen, verdict](std::span<const std::span<const std::uint8_t>> chain,
                           const tls::ServerIdentity& server) -> diagnostics::Result<void> {
            seen.push_back(server.name + (chain.empty() ? "" : " chain"));
            if (verdict) return {};
            return diagnostics::Error(tls::X509Errc::NoRootAnchors);
          });
    }};
    return *config.client_config();
  };
  struct Case {
    const char* what;
    std::string host;
    std::shared_ptr<const pellok_http::TlsClientConfig> tls;
    bool admitted;
  };
  const Case cases[] = {
      {"the address", address, tls, true},
      {"the name", "relay.test", tls, true},
      {"a name the certificate lacks", "other.test", tls, false},
      {"another authority", address, stranger_roots, false},
      {"the verifier admits", "relay.test", verifier(true), true},
      {"the verifier refuses", "relay.test", verifier(false), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto outcome = probe(c.host, *c.tls);
    if (c.admitted) {
      ASSERT_TRUE(outcome.has_value());
      EXPECT_EQ(outcome->report.addr, own_address());
      outcome->conn.conn->close(1, "finished");
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), QadProbeFailure::ConnectionFailed);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"relay.test chain", "relay.test chain"}));
  EXPECT_EQ(FixtureProcess::field(relay_process->command("counts"), "qads"), "3");
}

TEST_F(QadClientTest, RelaySettingsWithoutAnyWayToCheckAChainAreRefused) {
  const pellok_http::TlsClientConfig nothing(nullptr, nullptr, nullptr);
  const auto client = QuicClient::create(QadSettings{*endpoint}, nothing);
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().is(tls::X509Errc::NoRootAnchors));
  // The relays' settings as they stand: one protocol, the address-discovery figures, reports asked for.
  const auto made = QuicClient::create(QadSettings{*endpoint}, *tls);
  ASSERT_TRUE(made);
  const auto& o = (*made)->options();
  EXPECT_EQ(o.alpn_protocols, std::vector<std::string>{"/pellok-qad/0"});
  EXPECT_EQ(o.transport.initial_rtt, 111ms);
  EXPECT_EQ(o.transport.max_idle_timeout, std::optional<std::chrono::milliseconds>(35'000ms));
  EXPECT_EQ(o.transport.keep_alive_interval, std::optional<std::chrono::milliseconds>(25'000ms));
  EXPECT_TRUE(o.transport.paths.receive_observed_address_reports);
}

}  // namespace
}  // namespace pellok
