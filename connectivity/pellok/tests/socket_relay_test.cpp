// Sockets and the test relay server (a separate process on loopback): the socket starts its own
// relay transport for the relay map it is given (no relay service handed in), its reports come
// from probing the relay server (address discovery over the socket's own QUIC endpoint), and
// QUIC between two sockets runs over relay-mapped addresses through the server. Timers run on
// the manual clock.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <cstring>

#include "coroutine_harness/runtime_test.hpp"
#include "fakes.hpp"
#include "net_report_runs.hpp"
#include "pellok/socket.hpp"
#include "qad_client.hpp"
#include "relay_server_process/relay_server_process.hpp"
#include "relay_stub/relay_stub.hpp"
#include "socket_actor.hpp"
#include "tls/raw_public_key.hpp"

namespace pellok {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

constexpr const char* kAlpn = "kr-relay-test";

// Loopback, and one up interface with a default route through it (a usable network).
InterfaceState lan() {
  InterfaceState s;
  s.interfaces.push_back(Interface{1, "lo", true, true, {{make_address("127.0.0.1"), 8, std::nullopt}}});
  s.interfaces.push_back(Interface{2, "eth0", true, false, {{make_address("10.0.0.2"), 24, std::nullopt}}});
  s.default_v4 = DefaultRoute{2, make_address("10.0.0.1")};
  return s;
}

quic::Verifier accept_key(const EndpointId& id) {
  return [key = id.bytes()](std::string_view, std::span<const std::uint8_t> der) {
    auto k = tls::ed25519_from_spki(der);
    return k && *k == key;
  };
}

std::uint64_t forwarded_bytes(relay_server_process::RelayServerProcess& server) {
  return std::stoull(fixture_process::FixtureProcess::field(server.command("stats"), "forwarded"));
}

std::size_t clients_of(relay_server_process::RelayServerProcess& server) {
  return std::stoul(fixture_process::FixtureProcess::field(server.command("clients"), "count"));
}

class SocketRelayTest : public coroutine_harness::RuntimeTest {
 protected:
  struct Peer {
    std::shared_ptr<const SecretKey> key = std::make_shared<const SecretKey>(SecretKey::generate());
    std::shared_ptr<relay_stub::ScriptedNetReports> reports;
    std::optional<SocketHandle> handle;
    EndpointId id() const { return key->public_key(); }
    Socket& socket() { return *handle->socket; }
  };

  ~SocketRelayTest() override {
    for (auto* p : {&a_, &b_}) close(*p);
  }

  // A socket with a loopback UDP transport and the one relay `home`. Its reports name `home`,
  // or, with `real_reports`, are made by probing the relay server.
  void start(Peer& p, const RelayUrl& home, std::shared_ptr<const pellok_http::TlsClientConfig> tls,
             std::optional<EndpointId> accepted_client, bool real_reports = false) {
    SocketOptions o;
    o.executor = ex();
    o.secret_key = p.key;
    o.transports = {TransportEntry{true, IpConfig::v4(make_address("127.0.0.1").to_v4(), 8, 0, true, true)},
                    TransportEntry{true, RelayMap({pellok_relay::RelayConfig{
                                              home, pellok_relay::RelayQuicConfig{relay_.qad_port()}, std::nullopt}})}};
    o.tls = tls;
    o.dns_resolver = pellok_dns::DnsResolver::with_resolver(std::make_shared<testing::StaticResolver>());
    o.clock = &clock_;
    if (accepted_client) {
      o.quic_server = quic::ServerConfig{};
      o.quic_server->alpn_protocols = {kAlpn};
      o.quic_server->client_verifier = accept_key(*accepted_client);
    }
    o.services.netmon = std::make_shared<FixedNetworkMonitorFactory>(std::make_shared<ManualNetworkMonitor>(lan()));
    if (real_reports) {
      NetReportServices services{ex(), tls, std::nullopt, *o.dns_resolver,
                                 [tls](const QadSettings& settings) -> std::shared_ptr<pellok_relay::QadDialer> {
                                   auto client = QuicClient::create(settings, *tls);
                                   return client ? *client : nullptr;
                                 }};
      o.services.net_report = std::make_shared<ClientNetReportRunnerFactory>(std::move(services));
    } else {
      p.reports = std::make_shared<relay_stub::ScriptedNetReports>(ex());
      Report report;
      report.preferred_relay = home;
      p.reports->auto_report = report;
      o.services.net_report = std::make_shared<relay_stub::ScriptedNetReportFactory>(p.reports);
    }

    std::optional<diagnostics::Result<SocketHandle>> out;
    auto body = [&out](SocketOptions opts) -> runtime::Awaitable<void> {
      auto spawned = Socket::spawn(std::move(opts));
      out.emplace(co_await std::move(spawned));
      if (*out) start_socket_actor(**out);
    };
    auto task = runtime::spawn<void>(ex(), body(std::move(o)));
    ASSERT_TRUE(settle([&] { return out.has_value(); }));
    ASSERT_TRUE(*out) << out->error().to_string();
    p.handle.emplace(std::move(**out));
  }

  void close(Peer& p) {
    if (!p.handle) return;
    bool closed = false;
    auto body = [&]() -> runtime::Awaitable<void> {
      co_await p.handle->close();
      closed = true;
    };
    auto task = runtime::spawn<void>(ex(), body());
    EXPECT_TRUE(drive([&] { return closed; }));
    EXPECT_EQ(p.handle->runtime->live_tasks(), 0u);
    p.handle.reset();
    run();
  }

  // Lets real I/O happen while the manual clock moves on in small steps, so QUIC's and the
  // relay connections' timers run.
  template <class Pred>
  bool drive(Pred done, std::chrono::milliseconds wall = 60s) {
    return settle(
        [&] {
          advance(5ms);
          return done();
        },
        wall);
  }

  // Connects from `a_` to `b_` at b's relay-mapped address, writes `bytes` on one stream and
  // reads back what b echoes; the bytes read back.
  std::vector<std::uint8_t> echo_through_relay(const RelayUrl& relay, std::size_t bytes) {
    std::vector<std::uint8_t> sent(bytes);
    for (std::size_t i = 0; i < bytes; ++i) sent[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    std::vector<std::uint8_t> back;
    bool finished = false;
    std::string failure;

    auto server = [](quic::Endpoint ep) -> runtime::Awaitable<void> {
      auto in = co_await ep.accept();
      if (!in) co_return;
      auto c = co_await in->accept();
      if (!c) co_return;
      auto s = co_await c->accept_bi();
      if (!s) co_return;
      std::vector<std::uint8_t> buf(65536);
      for (int i = 0; i < 1'000'000; ++i) {
        auto n = co_await s->recv.read_some(buf);
        if (!n || !*n) break;
        auto wrote = co_await s->send.write_all(std::span(buf.data(), **n));
        if (!wrote) break;
      }
      (void)s->send.finish();
      co_await c->closed();
    };
    auto client = [&](quic::Endpoint ep, quic::Address to, EndpointId peer) -> runtime::Awaitable<void> {
      quic::ConnectOptions o;
      o.server_name = "peer.test";
      o.alpn_protocols = {kAlpn};
      o.verifier = accept_key(peer);
      auto c = co_await ep.connect(to, o);
      if (!c) {
        failure = "connect: " + c.error().to_string();
        co_return;
      }
      auto s = co_await c->open_bi();
      if (!s) {
        failure = "open_bi";
        co_return;
      }
      auto wrote = co_await s->send.write_all(sent);
      if (!wrote) failure = "write";
      (void)s->send.finish();
      std::vector<std::uint8_t> buf(65536);
      for (int i = 0; i < 1'000'000 && back.size() < sent.size(); ++i) {
        auto n = co_await s->recv.read_some(buf);
        if (!n || !*n) break;
        back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**n));
      }
      c->close(0, "done");
      finished = true;
    };
    const auto to = a_.socket().shared()->mapped_addrs.relay_mapped_addr(relay, b_.id()).socket_addr();
    auto answering = runtime::spawn<void>(ex(), server(b_.handle->endpoint));
    auto dialing = runtime::spawn<void>(ex(), client(a_.handle->endpoint, to, b_.id()));
    EXPECT_TRUE(drive([&] { return finished || !failure.empty(); }, 120s));
    EXPECT_EQ(failure, "");
    return back;
  }

  relay_server_process::RelayServerProcess relay_;
  Peer a_;
  Peer b_;
};

TEST_F(SocketRelayTest, TwoSocketsTalkThroughTheirRelayServer) {
  struct Case {
    const char* what;
    bool tls;
  };
  for (const Case c : {Case{"WebSocket over TLS", true}, Case{"plain WebSocket", false}}) {
    SCOPED_TRACE(c.what);
    const auto home = *RelayUrl::parse(c.tls ? relay_.https_url() : relay_.http_url());
    // Without TLS settings the socket trusts the system roots; the plain URL needs none.
    auto tls = c.tls ? relay_.tls_config() : nullptr;
    start(a_, home, tls, std::nullopt);
    start(b_, home, tls, a_.id());
    ASSERT_TRUE(a_.handle && b_.handle);

    // The reports name the home relay: both sockets connect there and publish it.
    ASSERT_TRUE(drive([&] { return clients_of(relay_) == 2; }, 20s));
    EXPECT_EQ(a_.socket().home_relay(), home);
    EXPECT_EQ(b_.socket().home_relay(), home);

    const auto before = forwarded_bytes(relay_);
    constexpr std::size_t kBytes = 256 * 1024;
    const auto back = echo_through_relay(home, kBytes);
    ASSERT_EQ(back.size(), kBytes);
    std::vector<std::uint8_t> expected(kBytes);
    for (std::size_t i = 0; i < kBytes; ++i) expected[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    EXPECT_TRUE(back == expected);
    // Both directions went through the server.
    EXPECT_GE(forwarded_bytes(relay_) - before, 2 * kBytes);
    // b knows a by the relay path a's packets came in on.
    EXPECT_TRUE(b_.socket().shared()->mapped_addrs.relay_addrs->get(RelayKey{home, a_.id()}));

    close(a_);
    close(b_);
    // Closing a socket ends its relay connection.
    EXPECT_TRUE(drive([&] { return clients_of(relay_) == 0; }, 10s));
  }
}

TEST_F(SocketRelayTest, TheReportComesFromTheRelayServerAndNamesItHome) {
  const auto home = *RelayUrl::parse(relay_.https_url());
  start(a_, home, relay_.tls_config(), std::nullopt, true);
  ASSERT_TRUE(a_.handle);
  auto has_address = [&] {
    const auto value = a_.socket().net_report().get();
    return value.report && value.report->global_v4.has_value();
  };
  ASSERT_TRUE(drive(has_address, 30s));
  const auto report = *a_.socket().net_report().get().report;
  // The relay saw the socket's UDP transport.
  const auto bound = a_.socket().transport().ip().v4.at(0)->local_addr();
  EXPECT_EQ(*report.global_v4, *SocketAddr::parse("127.0.0.1:" + std::to_string(bound.port())));
  EXPECT_TRUE(report.udp_v4);
  EXPECT_EQ(report.preferred_relay, home);
  EXPECT_TRUE(report.relay_latency.get(home).has_value());
  // The socket made the relay its home and connected there.
  EXPECT_TRUE(drive([&] { return clients_of(relay_) == 1; }, 20s));
  EXPECT_EQ(a_.socket().home_relay(), home);
}

}  // namespace
}  // namespace pellok
