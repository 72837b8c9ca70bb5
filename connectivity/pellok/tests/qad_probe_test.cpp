/*
 * Runs run_qad_probe against a scripted resolver and dialer, with no network involved. The fixture
 * holds both fakes: a test sets up names and queues a connection, starts the probe, then compares
 * the outcome with the dials and lookups the fakes recorded. A queued connection carries its
 * observed address and round-trip time from the start, so a probe can finish without waiting.
 * Tests that need delays or later reports drive the loop themselves and keep the connection to
 * feed it more.
 */
#include <gtest/gtest.h>

#include "coroutine_harness/coroutine_harness.hpp"
#include "fakes.hpp"
#include "qad_probe.hpp"

namespace pellok {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_address_v6;
using coroutine_harness::start;
using pellok_relay::RelayQuicConfig;
using testing::FakeQadConnection;
using testing::FakeQadDialer;
using testing::StaticResolver;

// The text must be a valid address with a port, because the parse result is dereferenced
// unchecked.
SocketAddr addr(const char* text) {
  return *SocketAddr::parse(text);
}

class QadProbeTest : public coroutine_harness::RuntimeTest {
 protected:
  // The empty IPv4 list makes v6only.example a name that exists without such an address, which
  // gives NoAddressOfFamily. A name missing from the maps gives LookupFailed instead.
  QadProbeTest() {
    resolver_impl->v4["relay.example"] = {make_address_v4("192.0.2.10")};
    resolver_impl->v6["relay.example"] = {make_address_v6("2001:db8::10")};
    resolver_impl->v4["v6only.example"] = {};
  }

  // A port of nullopt leaves quic unset, which the probe answers with NoAddressDiscovery. A port
  // of 0 is still a setting.
  std::shared_ptr<const RelayConfig> relay(const std::string& url, std::optional<std::uint16_t> port = 7842) {
    RelayConfig c{*RelayUrl::parse(url), std::nullopt, std::nullopt};
    if (port) c.quic = RelayQuicConfig{*port};
    return std::make_shared<const RelayConfig>(std::move(c));
  }

  // The address is put in the feed before the connection is queued, so the probe finds it as soon
  // as it has dialled. The caller shares the returned connection and can change its round-trip
  // time or send further addresses.
  std::shared_ptr<FakeQadConnection> ready_connection(const char* observed) {
    auto c = std::make_shared<FakeQadConnection>();
    c->rtt_value = 12ms;
    EXPECT_EQ(c->feed.try_send(addr(observed)), runtime::TrySend::Sent);
    dialer->connections.push_back(c);
    return c;
  }

  using ProbeResult = diagnostics::Result<QadProbeOutcome, QadProbeFailure>;

  // Starts a probe whose (move-only) outcome lands in `out`.
  coroutine_harness::Spawned<std::monostate> start_probe(AddressFamily family, std::shared_ptr<const RelayConfig> r,
                                                         std::optional<ProbeResult>& out) {
    // The lambda captures nothing: the operation and the pointer are parameters, which the
    // coroutine frame keeps after the temporary lambda is gone. The caller's out must outlive the
    // spawned task.
    return start(io_, [](auto op, std::optional<ProbeResult>* dst) -> runtime::Awaitable<void> {
      dst->emplace(co_await std::move(op));
    }(run_qad_probe(family, std::move(r), dialer, resolver), &out));
  }

  // Suits only probes that finish without the clock being advanced; others go through start_probe
  // and step the time.
  ProbeResult probe(AddressFamily family, std::shared_ptr<const RelayConfig> r) {
    std::optional<ProbeResult> out;
    auto s = start_probe(family, std::move(r), out);
    run();
    EXPECT_TRUE(s.done());
    return std::move(*out);
  }

  // Declared before resolver, whose initializer uses it. Tests keep this handle to edit names and
  // read the lookup count.
  std::shared_ptr<StaticResolver> resolver_impl = std::make_shared<StaticResolver>();
  pellok_dns::DnsResolver resolver = pellok_dns::DnsResolver::with_resolver(resolver_impl);
  std::shared_ptr<FakeQadDialer> dialer = std::make_shared<FakeQadDialer>();
};

TEST_F(QadProbeTest, ReportsTheFirstObservedAddressAndTheRoundTripTime) {
  ready_connection("[::ffff:198.51.100.7]:4000");
  auto out = probe(AddressFamily::V4, relay("https://relay.example/", 0));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->report, (QadProbeReport{*RelayUrl::parse("https://relay.example/"), addr("198.51.100.7:4000"), 12ms}));
  ASSERT_EQ(dialer->dials.size(), 1U);
  EXPECT_EQ(dialer->dials[0].server, addr("192.0.2.10:7842"));  // port 0 is the default port
  EXPECT_EQ(dialer->dials[0].server_name, "relay.example");
  EXPECT_FALSE(out->conn.reports.get());  // the probe's own report is not stored there
}

TEST_F(QadProbeTest, WhereTheAddressComesFrom) {
  struct Case {
    const char* what;
    const char* url;
    AddressFamily family;
    std::optional<QadProbeFailure> failure;
    const char* dialed;
    const char* server_name;
    int lookups;
  };
  const Case cases[] = {
      {"IPv4 literal", "https://192.0.2.5:4443/", AddressFamily::V4, {}, "192.0.2.5:7842", "192.0.2.5", 0},
      {"IPv4 literal, IPv6 probe", "https://192.0.2.5/", AddressFamily::V6, QadProbeFailure::NoAddressOfFamily, "", "", 0},
      {"IPv6 literal", "https://[2001:db8::5]/", AddressFamily::V6, {}, "[2001:db8::5]:7842", "2001:db8::5", 0},
      {"IPv6 literal, IPv4 probe", "https://[2001:db8::5]/", AddressFamily::V4, QadProbeFailure::NoAddressOfFamily, "", "", 0},
      {"name, IPv6", "https://relay.example/", AddressFamily::V6, {}, "[2001:db8::10]:7842", "relay.example", 1},
      {"name without IPv4", "https://v6only.example/", AddressFamily::V4, QadProbeFailure::NoAddressOfFamily, "", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    *resolver_impl->lookups = 0;
    dialer->dials.clear();
    // A case that fails before dialling leaves its connection queued, so the queue is emptied for
    // the next one.
    dialer->connections.clear();
    ready_connection("192.0.2.200:1000");
    auto out = probe(c.family, relay(c.url));
    EXPECT_EQ(*resolver_impl->lookups, c.lookups);
    if (c.failure) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), *c.failure);
      EXPECT_TRUE(dialer->dials.empty());
    } else {
      ASSERT_TRUE(out);
      ASSERT_EQ(dialer->dials.size(), 1U);
      EXPECT_EQ(dialer->dials[0].server, addr(c.dialed));
      EXPECT_EQ(dialer->dials[0].server_name, c.server_name);
    }
  }
}

TEST_F(QadProbeTest, FailuresBeforeAndAfterTheConnection) {
  // No address-discovery settings: nothing is looked up.
  auto none = probe(AddressFamily::V4, relay("https://relay.example/", std::nullopt));
  EXPECT_EQ(none.error(), QadProbeFailure::NoAddressDiscovery);
  EXPECT_EQ(*resolver_impl->lookups, 0);
  // The name does not exist: the staggered lookup fails as a whole (seven attempts).
  std::optional<ProbeResult> failed;
  auto s = start_probe(AddressFamily::V4, relay("https://nowhere.example/"), failed);
  // The attempts are spread over time, so the clock moves in 100 ms steps, up to 4 s in all, and
  // stops once the probe is done.
  for (int i = 0; i < 40 && !s.done(); ++i) advance(100ms);
  EXPECT_EQ(failed->error(), QadProbeFailure::LookupFailed);
  // The previous probe made no lookup, so all seven belong to this one.
  EXPECT_EQ(*resolver_impl->lookups, 7);
  // The dialer refuses.
  EXPECT_EQ(probe(AddressFamily::V4, relay("https://relay.example/")).error(), QadProbeFailure::ConnectionFailed);
  // Closed before any address.
  auto closed = std::make_shared<FakeQadConnection>();
  // This dial succeeds, unlike the one before it, which found no connection queued. The failure
  // therefore names the missing address and not the connection.
  closed->close(0, "");
  dialer->connections.push_back(closed);
  EXPECT_EQ(probe(AddressFamily::V4, relay("https://relay.example/")).error(), QadProbeFailure::NoObservedAddress);
}

TEST_F(QadProbeTest, TheUpdateTaskKeepsTheReportCurrentWhileTheConnLives) {
  auto c = ready_connection("192.0.2.200:1000");
  auto out = probe(AddressFamily::V4, relay("https://relay.example/"));
  ASSERT_TRUE(out);
  auto watcher = out->conn.reports;
  // Marks the present value as seen, so has_changed below answers only for what the update task
  // stores later.
  watcher.get_and_update();
  // Set before the address is sent, because the task reads the round-trip time when an address
  // arrives.
  c->rtt_value = 20ms;
  ASSERT_EQ(c->feed.try_send(addr("192.0.2.200:1001")), runtime::TrySend::Sent);
  run();
  ASSERT_TRUE(watcher.has_changed());
  EXPECT_EQ(watcher.get_and_update()->addr, addr("192.0.2.200:1001"));
  EXPECT_EQ(out->conn.reports.get()->latency, 20ms);
  // The same address and round-trip time again: nobody is woken.
  ASSERT_EQ(c->feed.try_send(addr("192.0.2.200:1001")), runtime::TrySend::Sent);
  run();
  // The repeated address with 20 ms equals the stored report, so the watch is left untouched.
  EXPECT_FALSE(watcher.has_changed());
  // Dropping the QadConn stops the task; the connection is then held by nobody but the test.
  out->conn = QadConn{};
  run();
  // A count of one shows that the dialer, the outcome and the stopped task have all released their
  // references.
  EXPECT_EQ(c.use_count(), 1);
}

}  // namespace
}  // namespace pellok
