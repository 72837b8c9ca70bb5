// Sockets in network namespaces the test makes:
//
//   host a (10.71.1.2/24) --- router m (10.71.1.1 | 10.71.2.1) --- host b (10.71.2.2/24)
//
// m forwards between the hosts (or drops every UDP datagram it would forward) and runs the relay
// server on 10.71.1.1. Each host's socket lives on a thread of its own that stays in the host's
// namespace, so what the socket opens later (a rebind, a relay connection) is opened there too.
// The test thread moves the manual clock. Skipped where namespaces cannot be made.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "fakes.hpp"
#include "netns_lab/netns_lab.hpp"
#include "pellok/socket.hpp"
#include "relay_server_process/relay_server_process.hpp"
#include "relay_stub/relay_stub.hpp"
#include "runtime/runtime.hpp"
#include "socket_actor.hpp"
#include "tls/raw_public_key.hpp"

namespace pellok {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

constexpr const char* kAlpn = "kr-netns-test";
constexpr const char* kRouterA = "10.71.1.1";
constexpr const char* kHostB = "10.71.2.2";
// 64 MiB each way; under the sanitizers (about ten times slower) a quarter of that, so a loaded
// machine stays well inside the waits.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kBytes = std::size_t{16} << 20;
#else
constexpr std::size_t kBytes = std::size_t{64} << 20;
#endif

std::uint8_t pattern(std::size_t i) {
  return static_cast<std::uint8_t>(i * 131 + (i >> 12));
}

quic::Verifier accept_key(const EndpointId& id) {
  return [key = id.bytes()](std::string_view, std::span<const std::uint8_t> der) {
    auto k = tls::ed25519_from_spki(der);
    return k && *k == key;
  };
}

class Network {
 public:
  explicit Network(bool drop_udp_between_hosts) {
    ok_ = lab_.add("a") && lab_.add("m") && lab_.add("b") &&
          lab_.link("a", "a0", "10.71.1.2/24", "m", "ma", "10.71.1.1/24") &&
          lab_.link("b", "b0", "10.71.2.2/24", "m", "mb", "10.71.2.1/24") &&
          lab_.exec("a", "ip route add default via 10.71.1.1") && lab_.exec("b", "ip route add default via 10.71.2.1") &&
          lab_.exec("m", "sysctl -q -w net.ipv4.ip_forward=1");
    if (ok_ && drop_udp_between_hosts) {
      ok_ = lab_.exec("m", "nft add table ip gate") &&
            lab_.exec("m", "nft 'add chain ip gate hosts { type filter hook forward priority 0; policy accept; }'") &&
            lab_.exec("m", "nft add rule ip gate hosts meta l4proto udp drop");
    }
  }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] std::string why() const {
    return lab_.why_unavailable().empty() ? "cannot set up the namespaces' links, routes or rules" : lab_.why_unavailable();
  }
  netns_lab::Lab& lab() { return lab_; }

 private:
  netns_lab::Lab lab_{"krs"};
  bool ok_ = false;
};

// Publications the socket hands its address-lookup services, readable from any thread.
class RecordingLookup final : public AddressLookup {
 public:
  void publish(const EndpointData& data) override {
    std::lock_guard lock(mutex_);
    published_.push_back(data);
  }
  std::optional<AddressLookupStream> resolve(const EndpointId&) override { return std::nullopt; }
  bool saw(const PublishedAddr& addr) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : published_) {
      for (const auto& a : d.addrs)
        if (a == addr) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<EndpointData> published_;
};

// One host: a thread in the host's namespace running the socket's executor.
class Host {
 public:
  Host(netns_lab::Lab& lab, std::string ns) : ns_(std::move(ns)) {
    thread_ = std::thread([this, &lab] {
      try {
        lab.inside(ns_, [this] { io_.run(); });
      } catch (const std::exception&) {
        entered_ = false;
      }
    });
  }
  ~Host() {
    work_.reset();
    io_.stop();
    thread_.join();
    // What still holds tasks goes before the executor they were queued on.
    reports.reset();
    handle.reset();
  }

  runtime::Executor ex() { return io_.get_executor(); }

  // Runs `fn` on the host's thread and returns its result.
  template <class F>
  auto call(F fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return result.get();
  }

  // Starts `work` on the host's executor.
  void spawn(runtime::Awaitable<void> work) {
    call([&] { runtime::spawn<void>(ex(), std::move(work)).detach(); });
  }

  bool entered() const { return entered_; }

  std::string ns_;
  std::optional<SocketHandle> handle;
  std::shared_ptr<RecordingLookup> lookup = std::make_shared<RecordingLookup>();
  std::shared_ptr<relay_stub::ScriptedNetReports> reports;

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::atomic<bool> entered_{true};
  std::thread thread_;
};

// What the dialling side saw of one transfer.
struct Transfer {
  std::atomic<std::size_t> written{0};
  std::atomic<std::size_t> received{0};
  std::atomic<bool> intact{true};
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::string failure;  // under `mutex`

  void fail(std::string why) {
    std::lock_guard lock(mutex);
    if (failure.empty()) failure = std::move(why);
    done = true;
  }
  std::string why() {
    std::lock_guard lock(mutex);
    return failure;
  }
};

// Echoes every stream of every connection back to its sender.
runtime::Awaitable<void> echo_server(quic::Endpoint endpoint) {
  for (;;) {
    auto in = co_await endpoint.accept();
    if (!in) co_return;
    auto ex = co_await boost::asio::this_coro::executor;
    runtime::spawn<void>(ex, [](quic::Incoming incoming) -> runtime::Awaitable<void> {
      auto c = co_await incoming.accept();
      if (!c) co_return;
      auto s = co_await c->accept_bi();
      if (!s) co_return;
      std::vector<std::uint8_t> buf(65536);
      for (int i = 0; i < 10'000'000; ++i) {
        auto n = co_await s->recv.read_some(buf);
        if (!n || !*n) break;
        auto wrote = co_await s->send.write_all(std::span(buf.data(), **n));
        if (!wrote) break;
      }
      (void)s->send.finish();
      co_await c->closed();
    }(std::move(*in))).detach();
  }
}

runtime::Awaitable<void> write_pattern(quic::SendStream send, Transfer* t) {
  std::vector<std::uint8_t> chunk(64 * 1024);
  while (t->written < kBytes) {
    const std::size_t at = t->written;
    const std::size_t n = std::min(chunk.size(), kBytes - at);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern(at + i);
    auto wrote = co_await send.write_all(std::span(chunk.data(), n));
    if (!wrote) {
      t->fail("write: " + wrote.error().to_string());
      co_return;
    }
    t->written += n;
  }
  (void)send.finish();
}

// Dials `to`, sends kBytes on one stream and checks what comes back. A dial that is to fail can
// give up sooner than the default idle timeout.
runtime::Awaitable<void> dial_and_check(quic::Endpoint endpoint, quic::Address to, EndpointId peer, Transfer* t,
                                        std::optional<std::chrono::milliseconds> idle = std::nullopt) {
  quic::ConnectOptions o;
  o.server_name = "peer.test";
  o.alpn_protocols = {kAlpn};
  o.verifier = accept_key(peer);
  if (idle) o.transport.max_idle_timeout = *idle;
  auto c = co_await endpoint.connect(to, o);
  if (!c) {
    t->fail("connect: " + c.error().to_string());
    co_return;
  }
  auto s = co_await c->open_bi();
  if (!s) {
    t->fail("open_bi");
    co_return;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::spawn<void>(ex, write_pattern(std::move(s->send), t)).detach();
  std::vector<std::uint8_t> buf(65536);
  while (t->received < kBytes) {
    auto n = co_await s->recv.read_some(buf);
    if (!n || !*n) break;
    const std::size_t at = t->received;
    for (std::size_t i = 0; i < **n; ++i) {
      if (buf[i] != pattern(at + i)) t->intact = false;
    }
    t->received += **n;
  }
  if (t->received != kBytes) t->fail("received " + std::to_string(t->received) + " bytes");
  c->close(0, "done");
  t->done = true;
}

class SocketNetnsTest : public ::testing::Test {
 protected:
  SocketNetnsTest() : scoped_(clock_) {}

  // Spawns a socket on `host` with the default UDP transports, the real network monitor and,
  // when `relay` is set, that one relay (named home by every report).
  void start(Host& host, std::optional<RelayUrl> relay, std::shared_ptr<const pellok_http::TlsClientConfig> tls,
             std::optional<EndpointId> accepted_client) {
    SocketOptions o;
    o.executor = host.ex();
    o.transports = default_transport_entries();
    if (relay) o.transports.push_back(TransportEntry{true, RelayMap({pellok_relay::RelayConfig::from_url(*relay)})});
    o.tls = std::move(tls);
    o.dns_resolver = pellok_dns::DnsResolver::with_resolver(std::make_shared<testing::StaticResolver>());
    o.clock = &clock_;
    if (accepted_client) {
      o.quic_server = quic::ServerConfig{};
      o.quic_server->alpn_protocols = {kAlpn};
      o.quic_server->client_verifier = accept_key(*accepted_client);
    }
    if (relay) {
      host.reports = std::make_shared<relay_stub::ScriptedNetReports>(host.ex());
      Report report;
      report.preferred_relay = relay;
      host.reports->auto_report = report;
      o.services.net_report = std::make_shared<relay_stub::ScriptedNetReportFactory>(host.reports);
    }
    // Shared with the host's thread, which may outlive a failed wait.
    auto spawned = std::make_shared<std::atomic<bool>>(false);
    auto failure = std::make_shared<std::string>();
    host.spawn([](Host* h, SocketOptions opts, std::shared_ptr<std::atomic<bool>> done,
                  std::shared_ptr<std::string> why) -> runtime::Awaitable<void> {
      auto s = Socket::spawn(std::move(opts));
      auto r = co_await std::move(s);
      if (r) {
        start_socket_actor(*r);
        r->socket->address_lookup().add(h->lookup);
        h->handle.emplace(std::move(*r));
      } else {
        *why = r.error().to_string();
      }
      *done = true;
    }(&host, std::move(o), spawned, failure));
    ASSERT_TRUE(drive([&] { return spawned->load(); }, 20s));
    ASSERT_TRUE(host.handle) << *failure;
  }

  void close(Host& host) {
    if (!host.handle) return;
    auto closed = std::make_shared<std::atomic<bool>>(false);
    host.spawn([](Host* h, std::shared_ptr<std::atomic<bool>> done) -> runtime::Awaitable<void> {
      co_await h->handle->close();
      *done = true;
    }(&host, closed));
    ASSERT_TRUE(drive([&] { return closed->load(); }, 20s));
    EXPECT_EQ(host.call([&] { return host.handle->runtime->live_tasks(); }), 0u);
    host.call([&] { host.handle.reset(); });
  }

  // Moves the manual clock on in steps of at most 5 ms while the hosts' threads work, no faster
  // than real time passes (so a slow machine sees no time-outs a fast one would not), until
  // `done` holds or `wall` passed; whether it held.
  template <class Pred>
  bool drive(Pred done, std::chrono::milliseconds wall) {
    auto last = std::chrono::steady_clock::now();
    const auto until = last + wall;
    while (!done()) {
      std::this_thread::sleep_for(1ms);
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return false;
      clock_.advance(std::min<runtime::Duration>(now - last, 5ms));
      last = now;
    }
    return true;
  }

  std::uint16_t v4_port(Host& host) {
    return host.call([&] { return host.handle->socket->transport().ip().v4.at(0)->local_addr().port(); });
  }

  EndpointId id_of(Host& host) { return host.handle->socket->id(); }

  runtime::ManualClock clock_;
  runtime::ScopedClock scoped_;
};

TEST_F(SocketNetnsTest, WithUdpBetweenTheHostsDroppedTheyTalkThroughTheRelay) {
  Network net(true);
  if (!net.ok()) GTEST_SKIP() << "no namespace network: " << net.why();
  std::optional<relay_server_process::RelayServerProcess> relay;
  net.lab().inside("m", [&] { relay.emplace(std::vector<std::string>{}, kRouterA); });
  const auto url = *RelayUrl::parse(relay->https_url());
  Transfer direct;  // before the hosts: their threads write into it
  Transfer relayed;
  Host a(net.lab(), "a");
  Host b(net.lab(), "b");
  start(a, url, relay->tls_config(), std::nullopt);
  start(b, url, relay->tls_config(), id_of(a));
  b.spawn(echo_server(b.handle->endpoint));
  auto clients = [&] { return std::stoul(fixture_process::FixtureProcess::field(relay->command("clients"), "count")); };
  ASSERT_TRUE(drive([&] { return clients() == 2; }, 20s)) << clients();

  // Straight to b's address nothing gets through: the handshake's idle timeout (3 s here, on a
  // clock that runs no faster than real time) passes.
  a.spawn(dial_and_check(a.handle->endpoint, quic::Address(make_address(kHostB), v4_port(b)), id_of(b), &direct, 3s));
  ASSERT_TRUE(drive([&] { return direct.done.load(); }, 60s));
  EXPECT_NE(direct.why().find("connect"), std::string::npos) << direct.why();

  // Through the relay: 64 MiB each way, intact.
  const auto to = a.call([&] { return a.handle->socket->shared()->mapped_addrs.relay_mapped_addr(url, id_of(b)).socket_addr(); });
  a.spawn(dial_and_check(a.handle->endpoint, to, id_of(b), &relayed));
  EXPECT_TRUE(drive([&] { return relayed.done.load(); }, 300s)) << relayed.received << " bytes back";
  EXPECT_EQ(relayed.why(), "");
  EXPECT_EQ(relayed.received, kBytes);
  EXPECT_TRUE(relayed.intact);
  close(a);
  close(b);
}

// The commands that replace the address run in children the test thread forks while the socket
// rebinds on its host's thread: the ports are kept all the same, and the new address is published.
TEST_F(SocketNetnsTest, TheDirectAddressesAndThePublicationFollowAReplacedAddress) {
  Network net(false);
  if (!net.ok()) GTEST_SKIP() << "no namespace network: " << net.why();
  Host a(net.lab(), "a");
  start(a, std::nullopt, nullptr, std::nullopt);
  const auto a_port = v4_port(a);
  const auto old_addr = *SocketAddr::parse("10.71.1.2:" + std::to_string(a_port));
  const auto new_addr = *SocketAddr::parse("10.71.1.3:" + std::to_string(a_port));
  auto direct_has = [&](const SocketAddr& addr) {
    for (const auto& d : a.handle->socket->direct_addrs().addrs())
      if (d.addr == addr) return true;
    return false;
  };
  ASSERT_TRUE(drive([&] { return direct_has(old_addr); }, 20s));
  ASSERT_TRUE(net.lab().exec("a", "sysctl -q -w net.ipv4.conf.a0.promote_secondaries=1"));
  ASSERT_TRUE(net.lab().exec("a", "ip addr add 10.71.1.3/24 dev a0"));
  ASSERT_TRUE(net.lab().exec("a", "ip addr del 10.71.1.2/24 dev a0"));
  ASSERT_TRUE(net.lab().exec("a", "ip route replace default via 10.71.1.1"));
  EXPECT_TRUE(drive([&] { return direct_has(new_addr) && !direct_has(old_addr); }, 20s)) << [&] {
    std::string held;
    for (const auto& d : a.handle->socket->direct_addrs().addrs()) held += d.addr.to_string() + " ";
    return held;
  }();
  EXPECT_TRUE(drive([&] { return a.lookup->saw(PublishedAddr(new_addr)); }, 20s));
  close(a);
}

// The dialling host's address is replaced in the middle of the transfer. What the accepting side
// had in flight to the old address is lost, and resending it fills every packet ahead of the
// check of the new address; the accepting side follows the move once the dialling side has
// acknowledged a packet that went to its new address only.
TEST_F(SocketNetnsTest, AStreamSurvivesTheDiallingHostsAddressBeingReplaced) {
  Network net(false);
  if (!net.ok()) GTEST_SKIP() << "no namespace network: " << net.why();
  Transfer t;  // before the hosts: their threads write into it
  Host a(net.lab(), "a");
  Host b(net.lab(), "b");
  start(a, std::nullopt, nullptr, std::nullopt);
  start(b, std::nullopt, nullptr, id_of(a));
  b.spawn(echo_server(b.handle->endpoint));
  const auto a_port = v4_port(a);
  const auto old_addr = *SocketAddr::parse("10.71.1.2:" + std::to_string(a_port));
  const auto new_addr = *SocketAddr::parse("10.71.1.3:" + std::to_string(a_port));
  auto direct_has = [&](const SocketAddr& addr) {
    for (const auto& d : a.handle->socket->direct_addrs().addrs())
      if (d.addr == addr) return true;
    return false;
  };
  ASSERT_TRUE(drive([&] { return direct_has(old_addr); }, 20s));

  a.spawn(dial_and_check(a.handle->endpoint, quic::Address(make_address(kHostB), v4_port(b)), id_of(b), &t));
  ASSERT_TRUE(drive([&] { return t.received >= kBytes / 4 || t.done; }, 120s));
  ASSERT_FALSE(t.done) << t.why();
  // The address moves: the new one comes, the old one goes, and with it the default route,
  // which is put back.
  ASSERT_TRUE(net.lab().exec("a", "sysctl -q -w net.ipv4.conf.a0.promote_secondaries=1"));
  ASSERT_TRUE(net.lab().exec("a", "ip addr add 10.71.1.3/24 dev a0"));
  ASSERT_TRUE(net.lab().exec("a", "ip addr del 10.71.1.2/24 dev a0"));
  ASSERT_TRUE(net.lab().exec("a", "ip route replace default via 10.71.1.1"));

  EXPECT_TRUE(drive([&] { return t.done.load(); }, 300s)) << t.received << " bytes back";
  EXPECT_EQ(t.why(), "");
  EXPECT_EQ(t.received, kBytes);
  EXPECT_TRUE(t.intact);
  // The socket's direct addresses and what it published follow.
  EXPECT_TRUE(drive([&] { return direct_has(new_addr) && !direct_has(old_addr); }, 20s));
  EXPECT_TRUE(drive([&] { return a.lookup->saw(PublishedAddr(new_addr)); }, 20s));
  close(a);
  close(b);
}

}  // namespace
}  // namespace pellok
