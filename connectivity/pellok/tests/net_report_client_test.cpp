// The net-report client on the manual clock over scripted address-discovery connections: full
// and incremental reports, kept connections, the report runs of the socket, and report
// generation's captive-portal and no-probe runs.
#include <gtest/gtest.h>

#include "coroutine_harness/coroutine_harness.hpp"
#include "fakes.hpp"
#include "net_report_client.hpp"
#include "net_report_runs.hpp"
#include "reportgen.hpp"
#include "runtime/semaphore.hpp"

namespace pellok {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address_v4;
using coroutine_harness::start;
using testing::FakeQadConnection;
using testing::FakeQadDialer;
using testing::StaticResolver;

// Scripts what a net report will meet, runs it to its end on a hand-moved clock, and checks what
// it leaves behind. Connections are queued on the fake dialer before a report starts; afterwards
// the tests read the report, the list of dials and the close state of each connection. The run
// tests wrap the same client in a runner and watch its three outputs: the published value, the
// done signal and the permit that comes back. The last tests call report generation directly and
// collect the messages it sends.
SocketAddr addr(const char* text) {
  return *SocketAddr::parse(text);
}

// The parse result is dereferenced unchecked, so only well-formed literals may be passed.
RelayUrl url(const char* text) {
  return *RelayUrl::parse(text);
}

class NetReportClientTest : public coroutine_harness::RuntimeTest {
 protected:
  // Both relay hosts resolve to an IPv4 address and get no IPv6 entry, which matches a client that
  // probes over IPv4 alone.
  NetReportClientTest() {
    resolver_impl->v4["a.example"] = {make_address_v4("192.0.2.1")};
    resolver_impl->v4["b.example"] = {make_address_v4("192.0.2.2")};
  }

  // Queues the observed address on the feed before the dialer gets the connection, so a probe
  // finds its answer waiting and needs no timer. The caller keeps the returned pointer to read the
  // close code and reason later, or to feed a further address.
  std::shared_ptr<FakeQadConnection> connection(const char* observed, runtime::Duration rtt) {
    auto c = std::make_shared<FakeQadConnection>();
    c->rtt_value = rtt;
    EXPECT_EQ(c->feed.try_send(addr(observed)), runtime::TrySend::Sent);
    dialer->connections.push_back(c);
    return c;
  }

  // Only IPv4 address discovery is switched on, so the reports here never gain an IPv6 result. The
  // client uses the fixture's dialer, so connections pushed after this call still reach it.
  NetReportClient make_client() {
    return NetReportClient(NetReportClientConfig{nullptr,
                                                 ProbeContext{std::nullopt, resolver, dialer},
                                                 relays,
                                                 ProbeKinds{.qad_ipv4 = true},
                                                 false,
                                                 clock_.now(),
                                                 false});
  }

  // The report has to finish in one run() without the clock moving; one still waiting on a timer
  // fails the done check. Tests that want time to pass call advance() before coming here.
  Report report(NetReportClient& client, bool major) {
    auto s = start(io_, client.get_report(runtime::CancellationToken{}, true, false, major));
    run();
    EXPECT_TRUE(s.done());
    return s.get();
  }

  // Must be declared before resolver, whose initialiser is built from it; members are initialised
  // in declaration order.
  std::shared_ptr<StaticResolver> resolver_impl = std::make_shared<StaticResolver>();
  pellok_dns::DnsResolver resolver = pellok_dns::DnsResolver::with_resolver(resolver_impl);
  std::shared_ptr<FakeQadDialer> dialer = std::make_shared<FakeQadDialer>();
  RelayMap relays{{pellok_relay::RelayConfig::from_url(url("https://a.example/")),
                   pellok_relay::RelayConfig::from_url(url("https://b.example/"))}};
};

TEST_F(NetReportClientTest, AFullReportProbesEveryRelayAndKeepsOneConnection) {
  auto first = connection("203.0.113.5:4000", 40ms);
  auto second = connection("203.0.113.5:4000", 10ms);
  auto client = make_client();
  const auto r = report(client, true);
  EXPECT_TRUE(r.udp_v4);
  EXPECT_FALSE(r.udp_v6);
  EXPECT_EQ(r.global_v4, addr("203.0.113.5:4000"));
  EXPECT_EQ(r.mapping_varies_by_dest_ipv4, false);
  EXPECT_EQ(r.relay_latency.ipv4.size(), 2U);
  // The second scripted connection has the lower RTT, 10 ms against 40 ms, and goes to the second
  // relay, so b.example wins.
  EXPECT_EQ(r.preferred_relay, url("https://b.example/"));
  EXPECT_EQ(r.captive_portal, std::nullopt);
  EXPECT_EQ(dialer->dials.size(), 2U);
  // One connection is kept; the other was closed as finished.
  const int closed = (first->closed ? 1 : 0) + (second->closed ? 1 : 0);
  // Counts closed connections instead of naming one, so the test does not depend on which of the
  // two is kept.
  EXPECT_EQ(closed, 1);
  auto& gone = first->closed ? first : second;
  EXPECT_EQ(gone->close_code, 1U);
  EXPECT_EQ(gone->close_reason, "finished");
  EXPECT_TRUE(client.kept_relay(AddressFamily::V4).has_value());
  EXPECT_EQ(client.history_size(), 1U);
}

TEST_F(NetReportClientTest, AKeptConnectionWithANewAddressAnswersAnIncrementalReportAlone) {
  auto first = connection("203.0.113.5:4000", 40ms);
  auto second = connection("203.0.113.5:4000", 10ms);
  auto client = make_client();
  report(client, true);
  // The connection that the full report did not close is the kept one.
  auto kept = first->closed ? second : first;
  ASSERT_EQ(kept->feed.try_send(addr("203.0.113.5:4002")), runtime::TrySend::Sent);
  // Lets the client take the new address from the kept connection before the next report begins.
  run();
  advance(60s);
  // Only 60 s have passed, within the 300 s after which a report turns full by itself, so this one
  // stays incremental and measures just the kept relay.
  const auto r = report(client, false);
  EXPECT_EQ(dialer->dials.size(), 2U);  // nothing dialled again
  EXPECT_EQ(r.global_v4, addr("203.0.113.5:4002"));
  EXPECT_EQ(r.relay_latency.ipv4.size(), 1U);
  EXPECT_FALSE(kept->closed);
}

TEST_F(NetReportClientTest, AFullReportClosesTheKeptConnectionFirst) {
  auto first = connection("203.0.113.5:4000", 40ms);
  auto second = connection("203.0.113.5:4000", 10ms);
  auto client = make_client();
  report(client, true);
  auto kept = first->closed ? second : first;
  // Two fresh connections for the second full report, which dials both relays again: 2 dials
  // before and 2 now make the 4 checked at the end.
  connection("203.0.113.5:4000", 20ms);
  connection("203.0.113.5:4000", 30ms);
  // More than 300 s after the last full report: full again even though nothing is major.
  advance(301s);
  report(client, false);
  EXPECT_TRUE(kept->closed);
  EXPECT_EQ(kept->close_code, 1U);
  EXPECT_EQ(kept->close_reason, "finished");
  EXPECT_EQ(dialer->dials.size(), 4U);
}

TEST_F(NetReportClientTest, WithoutAddressesTheReportIsEmptyButFinished) {
  // Nothing to dial: every probe fails, report generation has nothing to do.
  auto client = make_client();
  const auto r = report(client, true);
  EXPECT_FALSE(r.udp_v4);
  EXPECT_EQ(r.preferred_relay, std::nullopt);
  // A report without any result still enters the history.
  EXPECT_EQ(client.history_size(), 1U);
}

// Adds what a run reports to: a watch for the value, a channel for the done signal, and a
// one-permit semaphore that guards the client.
class NetReportRunTest : public NetReportClientTest {
 protected:
  // The permit moves into the run, so the semaphore shows from outside whether the run still holds
  // the client.
  NetReportRun run_with(UpdateReason reason, runtime::SemaphorePermit permit, runtime::CancellationToken shutdown) {
    return NetReportRun{reason, true, false, std::move(permit), value, done_tx, std::move(shutdown)};
  }

  NetReportWatch value;
  std::pair<runtime::Sender<std::monostate>, runtime::Receiver<std::monostate>> done = runtime::channel<std::monostate>(4);
  // Refers into done, which must therefore be declared first.
  runtime::Sender<std::monostate>& done_tx = done.first;
  runtime::Semaphore lock{1};
};

TEST_F(NetReportRunTest, ARunPublishesSignalsDoneAndThenReleasesTheClient) {
  connection("203.0.113.5:4000", 40ms);
  connection("203.0.113.5:4000", 10ms);
  ClientNetReportRunner runner(ex(), std::make_shared<NetReportClient>(make_client()), relays);
  runner.start(run_with(UpdateReason::LinkChangeMajor, *lock.try_acquire(), runtime::CancellationToken{}));
  // The permit is still out after start() returns; the report itself is made in run() below.
  EXPECT_EQ(lock.available(), 0U);
  run();
  const auto v = value.get();
  EXPECT_EQ(v.reason, UpdateReason::LinkChangeMajor);
  ASSERT_TRUE(v.report);
  EXPECT_EQ(v.report->preferred_relay, url("https://b.example/"));
  std::optional<std::monostate> signal;
  EXPECT_EQ(done.second.try_recv(signal), runtime::TryRecv::Received);
  EXPECT_EQ(lock.available(), 1U);
}

// The client knows both relays here, but the runner is given an empty map, and the runner's map
// decides. The reason is still published, without a report, and the permit comes back although no
// done signal is sent.
TEST_F(NetReportRunTest, AnEmptyRelayMapPublishesNoReportAndNoDone) {
  ClientNetReportRunner runner(ex(), std::make_shared<NetReportClient>(make_client()), RelayMap{});
  runner.start(run_with(UpdateReason::Periodic, *lock.try_acquire(), runtime::CancellationToken{}));
  run();
  EXPECT_EQ(value.get(), (NetReportValue{std::nullopt, UpdateReason::Periodic}));
  std::optional<std::monostate> signal;
  EXPECT_NE(done.second.try_recv(signal), runtime::TryRecv::Received);
  EXPECT_EQ(lock.available(), 1U);
}

// The token is cancelled before the run starts, so the watch keeps its default value: not even the
// reason is published, and nothing is dialled.
TEST_F(NetReportRunTest, AShutDownSocketOnlyReleasesTheClient) {
  runtime::CancellationToken shutdown;
  shutdown.cancel();
  ClientNetReportRunner runner(ex(), std::make_shared<NetReportClient>(make_client()), relays);
  runner.start(run_with(UpdateReason::Periodic, *lock.try_acquire(), shutdown));
  run();
  EXPECT_EQ(value.get(), NetReportValue{});
  EXPECT_EQ(lock.available(), 1U);
  EXPECT_TRUE(dialer->dials.empty());
}

// Runs report generation without a client around it, so the messages themselves can be checked.
class ReportgenTest : public coroutine_harness::RuntimeTest {
 protected:
  std::vector<ReportgenMessage> run_reportgen(ReportgenInputs inputs) {
    // The messages are read only after generation has ended, so the channel has to hold all that
    // one run sends.
    auto [tx, rx] = runtime::channel<ReportgenMessage>(kReportgenChannelCapacity);
    auto gen = start(io_, reportgen_run(std::move(inputs), std::move(tx), runtime::CancellationToken{}));
    std::vector<ReportgenMessage> got;
    // Moves the clock in at most ten steps of 100 ms, so generation gets one second of manual time
    // and a stuck run fails instead of hanging the test.
    for (int i = 0; i < 10 && !gen.done(); ++i) advance(100ms);
    EXPECT_TRUE(gen.done());
    std::optional<ReportgenMessage> m;
    while (rx.try_recv(m) == runtime::TryRecv::Received) got.push_back(std::move(*m));
    EXPECT_TRUE(rx.is_closed() || rx.empty());
    return got;
  }

  // HTTPS is the only probe kind switched on and the dialer is null, so these inputs must not be
  // used with address-discovery probes.
  ReportgenInputs inputs(RelayMap relays) {
    return ReportgenInputs{nullptr, ProbeContext{std::nullopt, resolver, nullptr}, std::nullopt, std::move(relays),
                           ProbeKinds{.https = true}, true, true, false};
  }

  pellok_dns::DnsResolver resolver = pellok_dns::DnsResolver::with_resolver(std::make_shared<StaticResolver>());
};

TEST_F(ReportgenTest, AnEmptyRelayMapSendsOnlyNoPortal) {
  const auto got = run_reportgen(inputs(RelayMap{}));
  // Stops the test here on a wrong count, because got[0] is read next.
  ASSERT_EQ(got.size(), 1U);
  const auto* portal = std::get_if<ReportgenMessage::CaptivePortal>(&got[0].message);
  ASSERT_NE(portal, nullptr);
  EXPECT_EQ(portal->found, false);
}

// With a latency from the last report there is no message at all, not even the portal answer that
// an empty relay map gives.
TEST_F(ReportgenTest, ALastReportWithLatenciesStartsNothing) {
  auto in = inputs(RelayMap{{pellok_relay::RelayConfig::from_url(url("https://a.example/"))}});
  Report last;
  last.relay_latency.update_relay(url("https://a.example/"), 5ms, ProbeProto::QadIpv4);
  in.last_report = last;
  EXPECT_TRUE(run_reportgen(std::move(in)).empty());
}

}  // namespace
}  // namespace pellok
