// The HTTPS latency probe and the captive-portal check against the probe_relay fixture on a
// loopback address of its own (its portal answer needs port 80). The probe's own waits run on
// the manual clock; only the fixture's answers travel in real time.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "captive_portal.hpp"
#include "coroutine_harness/coroutine_harness.hpp"
#include "crypto/ed25519.hpp"
#include "fakes.hpp"
#include "fixture_process/fixture_process.hpp"
#include "live_io.hpp"
#include "net_report_client.hpp"
#include "pellok/https_probe.hpp"
#include "probe_relay_test.hpp"
#include "qad_client.hpp"
#include "quic/udp_socket.hpp"
#include "test_ca/test_ca.hpp"

namespace pellok {
namespace {

using namespace std::chrono_literals;
using coroutine_harness::start;
using fixture_process::FixtureProcess;
using fixture_process::fixture_program;
using testing::kept;
using testing::LiveIoTest;
using testing::private_loopback;
using testing::ProbeRelayTest;

using Latency = diagnostics::Result<std::chrono::nanoseconds, ProbeFailure>;

TEST_F(ProbeRelayTest, TheStatusDecidesAndTheBodyDoesNot) {
  struct Case {
    const char* command;
    std::optional<unsigned> failed_status;  // none: success
  };
  // Success covers 204 as well as 200, and the large third number of "ping 200 20000" changes
  // nothing. The two failures must carry the very status the relay sent.
  const Case cases[] = {
      {"ping 200 0", std::nullopt},     {"ping 204 0", std::nullopt}, {"ping 200 20000", std::nullopt},
      {"ping 404 10", 404U},            {"ping 500 0", 500U},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    relay_process->command(c.command);
    const auto r = finish(measure_https_latency(*relay(relay_url), tls, std::nullopt, resolver));
    if (!c.failed_status) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), (ProbeFailure{ProbeFailure::Kind::NonSuccessStatus, *c.failed_status}));
    }
  }
  // Five cases, five requests: a probe that tried again after the 404 or the 500 would push the
  // count above 5.
  EXPECT_EQ(count("pings"), 5U);
}

TEST_F(ProbeRelayTest, ABodyCutOffAfterTheHeadStillCounts) {
  // Both commands must reach the relay before the probe starts. The status 200 arrives with the
  // head, so the later reset of the connection must not turn the measured latency into a failure.
  relay_process->command("ping 200 20000");
  relay_process->command("ping-reset on");
  EXPECT_TRUE(finish(measure_https_latency(*relay(relay_url), tls, std::nullopt, resolver)).has_value());
}

TEST_F(ProbeRelayTest, TheRequestGoesToPingWhateverTheRelayUrlsPath) {
  // Scheme, host and port 8443 survive, while path, query and fragment are replaced by /ping. Text
  // that does not parse gives no URL instead of an error.
  EXPECT_EQ(ping_url("https://relay.example:8443/some/path?q=1#f"), "https://relay.example:8443/ping");
  EXPECT_EQ(ping_url("not a url"), std::nullopt);
  // The same rule through a real request: the relay is configured with a path and a query, and the
  // probe still succeeds.
  const auto r = finish(measure_https_latency(*relay(relay_url + "derp/path?x=1"), tls, std::nullopt, resolver));
  EXPECT_TRUE(r.has_value());
}

TEST_F(ProbeRelayTest, UntrustedCertificatesAndUnusableProxiesFail) {
  // These roots hold a newly made CA that did not sign the relay's certificate, so the TLS
  // handshake breaks and the failure counts as one of the request.
  const auto public_only = *pellok_http::CaRootsConfig::custom_roots({test_ca::TestCa("Other CA").der()}).client_config();
  auto r = finish(measure_https_latency(*relay(relay_url), public_only, std::nullopt, resolver));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProbeFailure::Kind::RequestFailed);
  // An ftp proxy is refused while the client is being set up, hence ClientSetup and not
  // RequestFailed. The roots are the good ones here, so the proxy alone can cause the failure.
  r = finish(measure_https_latency(*relay(relay_url), tls, std::string("ftp://proxy.example/"), resolver));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProbeFailure::Kind::ClientSetup);
}

TEST_F(ProbeRelayTest, AProbeCancelledInItsDelaySendsNothing) {
  runtime::CancellationToken token;
  const Probe probe{300ms, relay(relay_url)};
  // kept wraps the result in an optional because the harness needs a value it can
  // default-construct; that is why the checks below read s.get()->error().
  auto s = start(io_, kept(run_probe(probe, ProbeProto::Https, tls, ProbeContext{std::nullopt, resolver, nullptr},
                                     token, clock_.now())));
  // 200 of the 300 ms delay have passed, so the probe is still waiting when the token is
  // cancelled. The clock does not move again: run alone must let the probe see the cancellation
  // and end.
  advance(200ms);
  EXPECT_FALSE(s.done());
  token.cancel();
  run();
  ASSERT_TRUE(s.done());
  EXPECT_EQ(s.get()->error().kind, ProbeFailure::Kind::Cancelled);
  EXPECT_EQ(count("pings"), 0U);
}

TEST_F(ProbeRelayTest, ThreeSecondsFromTheSpawnEndTheProbe) {
  // The relay holds its answer for 60 s of real time, far longer than the test runs, so the
  // deadline on the manual clock is what ends the probe.
  relay_process->command("delay 60000");
  const Probe probe{400ms, relay(relay_url)};
  auto s = start(io_, kept(run_probe(probe, ProbeProto::Https, tls, ProbeContext{std::nullopt, resolver, nullptr},
                                     runtime::CancellationToken{}, clock_.now())));
  // The first 400 ms use up the probe's delay, and the 300 ms of real time let its request reach
  // the relay. Then 400 + 2600 = 3000 ms have passed since the instant handed to run_probe. A
  // deadline counted from the request would fall at 3400 ms and leave the probe unfinished here.
  advance(400ms);
  settle_for(300ms);
  advance(2600ms);
  ASSERT_TRUE(s.done());
  EXPECT_EQ(s.get()->error().kind, ProbeFailure::Kind::Timeout);
}

TEST_F(ProbeRelayTest, OnlyTheGenuineAnswerMeansNoPortal) {
  if (!has_port_80()) GTEST_SKIP() << "port 80 cannot be bound here";
  struct Case {
    const char* mode;
    bool portal;
  };
  // A single mode means no portal. The other five each spoil the answer in some way, and a spoiled
  // answer must count as a portal, not as a missing result.
  const Case cases[] = {{"genuine", false},   {"status200", true}, {"redirect", true},
                        {"noheader", true},   {"wrongcase", true}, {"highbyte", true}};
  const RelayMap relays({RelayConfig{*RelayUrl::parse(relay_url), std::nullopt, std::nullopt}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    relay_process->command(std::string("portal ") + c.mode);
    auto s = start(io_, check_captive_portal(relays, tls, std::nullopt, resolver));
    // run comes first so that the check has begun its 200 ms wait before the clock moves. Once
    // advance has ended that wait, the request and its answer travel in real time, which is what
    // settle waits for.
    run();
    advance(200ms);
    settle(s);
    EXPECT_EQ(s.get(), std::optional<bool>(c.portal));
  }
  // Six modes, one request for each.
  EXPECT_EQ(count("portals"), 6U);
}

TEST_F(ProbeRelayTest, ASilentRelayGivesNoAnswerAfterTwoSeconds) {
  if (!has_port_80()) GTEST_SKIP() << "port 80 cannot be bound here";
  relay_process->command("portal silent");
  const RelayMap relays({RelayConfig{*RelayUrl::parse(relay_url), std::nullopt, std::nullopt}});
  auto s = start(io_, check_captive_portal(relays, tls, std::nullopt, resolver));
  run();
  advance(200ms);
  // Real time for the request to reach the relay; the manual clock stays at 200 ms meanwhile.
  settle_for(300ms);
  EXPECT_FALSE(s.done());
  // The two seconds start after the initial 200 ms: at 2199 ms the check still waits, at 2200 ms
  // it gives up. Counted from the very start, the limit would already have passed at 2000 ms.
  advance(1999ms);
  EXPECT_FALSE(s.done());
  advance(1ms);
  ASSERT_TRUE(s.done());
  // Empty means undecided, which callers must keep apart from false, the answer for no portal.
  EXPECT_EQ(s.get(), std::nullopt);
}

TEST_F(ProbeRelayTest, AnEmptyRelayMapMeansNoPortalWithoutARequest) {
  // The 200 ms wait is kept even with no relay to ask: pending at 199 ms, done at 200 ms. The
  // result is a definite false, not the empty value that a silent relay gives.
  auto s = start(io_, check_captive_portal(RelayMap{}, tls, std::nullopt, resolver));
  run();
  advance(199ms);
  EXPECT_FALSE(s.done());
  advance(1ms);
  ASSERT_TRUE(s.done());
  EXPECT_EQ(s.get(), std::optional<bool>(false));
  EXPECT_EQ(count("portals"), 0U);
}

}  // namespace
}  // namespace pellok

namespace pellok {
namespace {

// A whole report against two relays, one 5 ms and one 300 ms away, in real time: the latencies
// need a clock that moves.
class NetReportAgainstRelaysTest : public ::testing::Test {
 protected:
  // The address is drawn when the struct is built, because the certificate must name it before the
  // process starts; the URL is filled in last, since it needs the port the running process
  // reports.
  struct Relay {
    std::string address = private_loopback();
    std::unique_ptr<FixtureProcess> process;
    std::string url;
  };

  // Issues each relay a certificate for its own IP address, as the URLs name the host by address,
  // and starts it with its delay in milliseconds. The key and certificate files must be written
  // before the process that reads them is launched.
  NetReportAgainstRelaysTest() {
    for (const auto& [relay, delay] : {std::pair{&near, "5"}, std::pair{&far, "300"}}) {
      const auto issued = ca.issue({}, {relay->address});
      relay->process = std::make_unique<FixtureProcess>(
          fixture_program("probe_relay"),
          std::vector<std::string>{"--cert", dir.write(relay->address + ".pem", issued.chain_pem).string(), "--key",
                                   dir.write(relay->address + ".key", issued.key_pem).string(), "--address",
                                   relay->address, "--delay", delay});
      relay->url = "https://" + relay->address + ":" + std::to_string(relay->process->port("https")) + "/";
    }
  }

  // The relay, with its address-discovery port when `qad`.
  static RelayConfig config(const Relay& relay, bool qad) {
    std::optional<pellok_relay::RelayQuicConfig> quic;
    if (qad) quic = pellok_relay::RelayQuicConfig{static_cast<std::uint16_t>(relay.process->port("qad"))};
    return RelayConfig{*RelayUrl::parse(relay.url), quic, std::nullopt};
  }

  // Drives the client on the test's own io_context for at most 15 s of real time. On a timeout the
  // expectation fails without stopping the test, so an empty Report is returned instead of reading
  // a result that is not there.
  Report full_report(NetReportClient& client) {
    auto s = start(io, client.get_report(runtime::CancellationToken{}, true, false, true));
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!s.done() && std::chrono::steady_clock::now() < deadline) io.run_for(5ms);
    EXPECT_TRUE(s.done());
    return s.done() ? s.get() : Report{};
  }

  NetReportClientConfig client_config(bool qad, std::shared_ptr<QadDialer> dialer, ProbeKinds kinds) const {
    return NetReportClientConfig{
        tls,
        ProbeContext{std::nullopt,
                     pellok_dns::DnsResolver::with_resolver(std::make_shared<testing::StaticResolver>()),
                     std::move(dialer)},
        RelayMap({config(near, qad), config(far, qad)}),
        kinds,
        true,
        runtime::current_clock().now(),
        true};
  }

  // Declaration order matters: tls below is initialised from ca, so ca must come first, and dir
  // outlives the relay processes whose files it holds.
  test_ca::TestCa ca;
  test_ca::TempDir dir;
  Relay near;
  Relay far;
  std::shared_ptr<const pellok_http::TlsClientConfig> tls =
      *pellok_http::CaRootsConfig::custom_roots({ca.der()}).client_config();
  boost::asio::io_context io;
};

TEST_F(NetReportAgainstRelaysTest, TheNearerRelayIsPreferred) {
  NetReportClient client(client_config(false, nullptr, ProbeKinds{.https = true}));
  const auto report = full_report(client);
  ASSERT_EQ(report.relay_latency.https.size(), 2U) << report.debug();
  const auto near_latency = report.relay_latency.https.at(*RelayUrl::parse(near.url));
  const auto far_latency = report.relay_latency.https.at(*RelayUrl::parse(far.url));
  // The configured delay is a sure lower bound, while an upper bound would depend on the machine's
  // load.
  EXPECT_GE(far_latency, 300ms);
  // Each latency includes a fresh TLS handshake, which a loaded machine can stretch by more
  // than the relays' difference; the choice must follow the figures measured.
  EXPECT_EQ(report.preferred_relay, RelayUrl::parse(near_latency <= far_latency ? near.url : far.url))
      << report.debug();
  // Accepts both false and no answer, so the test does not depend on how the portal check ended,
  // as long as it found none.
  EXPECT_NE(report.captive_portal, std::optional<bool>(true));
  EXPECT_FALSE(report.udp_v4);  // no address discovery in this run
}

// The same with address discovery over a QUIC endpoint on loopback: the relays report the
// endpoint's address, and their answers make the report (it waits for no HTTPS probe then).
TEST_F(NetReportAgainstRelaysTest, AddressDiscoveryLearnsTheSocketsAddress) {
  quic::EndpointConfig endpoint_config;
  endpoint_config.identity = quic::Identity{crypto::Ed25519KeyPair::generate().seed()};
  // Port 0 lets the system choose a free port; the expected address below reads it back from the
  // endpoint.
  auto socket = quic::UdpSocket::bind(io.get_executor(), quic::Address(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto endpoint = quic::Endpoint::create(io.get_executor(), std::move(*socket), endpoint_config).value();
  const auto qad = QuicClient::create(QadSettings{endpoint}, *tls).value();
  NetReportClient client(client_config(true, qad, ProbeKinds{.qad_ipv4 = true, .https = true}));
  const auto report = full_report(client);
  const auto near_url = *RelayUrl::parse(near.url);
  const auto far_url = *RelayUrl::parse(far.url);
  // Address discovery answered for both relays (the report needs no more); every datagram of
  // the far relay is held back.
  ASSERT_EQ(report.relay_latency.ipv4.size(), 2U) << report.debug();
  EXPECT_GE(report.relay_latency.ipv4.at(far_url), 300ms);
  // Each latency includes a fresh handshake, which a loaded machine can stretch by more than the
  // relays' difference; the choice must follow the figures measured (a relay's smallest).
  const auto near_latency = *report.relay_latency.get(near_url);
  const auto far_latency = *report.relay_latency.get(far_url);
  EXPECT_EQ(report.preferred_relay, near_latency <= far_latency ? near_url : far_url) << report.debug();
  EXPECT_NE(report.captive_portal, std::optional<bool>(true));
  EXPECT_TRUE(report.udp_v4) << report.debug();
  // No address translation lies between endpoint and relay on loopback, so the address the relays
  // observe must be the endpoint's own, port included.
  EXPECT_EQ(report.global_v4, pellok_base::SocketAddr::v4({127, 0, 0, 1}, endpoint.local_address()->port()));
  // The socket is bound to an IPv4 address and the IPv6 probe kind is left off, so nothing can set
  // this.
  EXPECT_FALSE(report.udp_v6);

  // The short runs, about 20 ms at most, give work queued by the close a chance to finish while
  // the endpoint and the client still exist.
  endpoint.close(0, "");
  for (int i = 0; i < 20; ++i) io.run_for(1ms);
}

}  // namespace
}  // namespace pellok
