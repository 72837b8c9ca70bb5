// The byte stream under a relay dial on the manual clock: the order and timing of the direct
// connection attempts (scripted lookups and connections), the resolution errors, and the proxy
// tunnel against a scripted proxy on loopback.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <map>

#include "coroutine_harness/drive.hpp"
#include "coroutine_harness/runtime_test.hpp"
#include "coroutine_harness/spawned.hpp"
#include "memory_pipe.hpp"
#include "pellok_dns/lookup_error.hpp"
#include "pellok_http/tcp_stream.hpp"
#include "pellok_relay/client_streams.hpp"
#include "runtime/time.hpp"

namespace pellok_relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Address = asio::ip::address;
using StreamResult = diagnostics::Result<std::unique_ptr<ByteStream>>;

Address ip(const char* text) { return asio::ip::make_address(text); }

// Lookups that answer after a scripted delay.
class ScriptedResolver final : public pellok_dns::Resolver {
 public:
  struct Answer {
    runtime::Duration delay{};
    diagnostics::Result<std::vector<Address>> result = std::vector<Address>{};
  };
  Answer v4;
  Answer v6;

  std::string debug() const override { return "ScriptedResolver"; }
  runtime::Awaitable<diagnostics::Result<pellok_dns::V4List>> lookup_ipv4(std::string) const override {
    co_await runtime::sleep(v4.delay);
    if (!v4.result) co_return v4.result.error();
    pellok_dns::V4List out;
    for (const auto& a : *v4.result) out.push_back(a.to_v4());
    co_return out;
  }
  runtime::Awaitable<diagnostics::Result<pellok_dns::V6List>> lookup_ipv6(std::string) const override {
    co_await runtime::sleep(v6.delay);
    if (!v6.result) co_return v6.result.error();
    pellok_dns::V6List out;
    for (const auto& a : *v6.result) out.push_back(a.to_v6());
    co_return out;
  }
  runtime::Awaitable<diagnostics::Result<pellok_dns::TxtList>> lookup_txt(std::string) const override {
    co_return pellok_dns::TxtList{};
  }
  void clear_cache() const override {}
  std::shared_ptr<const Resolver> reset() const override { return std::make_shared<ScriptedResolver>(*this); }
};

// Connection attempts that succeed or fail after a scripted delay (or never end).
struct ScriptedNetwork {
  struct Behaviour {
    runtime::Duration delay{};
    bool connects = true;
    bool silent = false;  // never answers
  };
  std::map<Address, Behaviour> hosts;
  struct Attempt {
    Address address;
    runtime::Duration at;
  };
  std::vector<Attempt> attempts;
  runtime::Instant start{};

  TcpConnector connector() {
    return [this](Address address, std::uint16_t) -> runtime::Awaitable<StreamResult> {
      attempts.push_back({address, runtime::current_clock().now() - start});
      const auto b = hosts[address];
      if (b.silent) co_await runtime::sleep(std::chrono::hours(1));
      co_await runtime::sleep(b.delay);
      if (!b.connects) co_return diagnostics::Error(pellok_http::StreamErrc::Io).with_detail("connection refused");
      auto [a, peer] = test::pipe();
      co_return std::unique_ptr<ByteStream>(std::move(a));
    };
  }
};

class DialDirectTest : public coroutine_harness::RuntimeTest {
 protected:
  std::shared_ptr<ScriptedResolver> resolver = std::make_shared<ScriptedResolver>();
  ScriptedNetwork net;

  // Runs dial_direct on `url` until it ends (at most 10 s of manual time, in 5 ms steps).
  StreamResult dial(const std::string& url, bool prefer_ipv6 = false) {
    net.start = clock_.now();
    net.attempts.clear();
    StreamDialer dialer{pellok_dns::DnsResolver::with_resolver(resolver), net.connector()};
    auto parsed = boost::urls::parse_uri(url);
    EXPECT_TRUE(parsed);
    std::optional<StreamResult> out;
    auto op = [](boost::urls::url u, StreamDialer d, bool v6, std::optional<StreamResult>* o) -> runtime::Awaitable<void> {
      o->emplace(co_await dial_direct(u, d, v6));
    };
    auto running = coroutine_harness::start(io_, op(boost::urls::url(*parsed), dialer, prefer_ipv6, &out));
    run();
    for (int i = 0; i < 2000 && !out; ++i) advance(5ms);
    if (!out) {
      ADD_FAILURE() << "the dial did not end";
      running.cancel();
      run();
      return diagnostics::Error(DialErrc::Io);
    }
    return std::move(*out);
  }

  std::vector<std::pair<std::string, long>> attempts() const {
    std::vector<std::pair<std::string, long>> out;
    for (const auto& a : net.attempts) {
      out.emplace_back(a.address.to_string(),
                       static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(a.at).count()));
    }
    return out;
  }
};

using Attempts = std::vector<std::pair<std::string, long>>;

TEST_F(DialDirectTest, BothFamiliesRaceAndTheFirstToConnectWins) {
  resolver->v4.result = std::vector<Address>{ip("192.0.2.1")};
  resolver->v6.result = std::vector<Address>{ip("2001:db8::1")};
  net.hosts[ip("192.0.2.1")] = {400ms, true, false};
  net.hosts[ip("2001:db8::1")] = {50ms, true, false};
  auto r = dial("https://relay.example");
  ASSERT_TRUE(r) << r.error().report();
  // IPv4 at once, IPv6 250 ms later while IPv4 is pending; IPv6 connects first (at 300 ms).
  EXPECT_EQ(attempts(), (Attempts{{"192.0.2.1", 0}, {"2001:db8::1", 250}}));
}

TEST_F(DialDirectTest, ResolutionDelayWaitsFiftyMillisecondsForThePreferredFamily) {
  struct Case {
    runtime::Duration v4_delay;
    Attempts expected;
  };
  const Case cases[] = {
      // The A answer 20 ms after the AAAA answer: IPv4 goes first.
      {20ms, {{"192.0.2.1", 20}}},
      // The A answer too late: IPv6 after the 50 ms resolution delay.
      {120ms, {{"2001:db8::1", 50}}},
  };
  for (const auto& c : cases) {
    net.attempts.clear();
    resolver->v4 = {c.v4_delay, std::vector<Address>{ip("192.0.2.1")}};
    resolver->v6 = {0ms, std::vector<Address>{ip("2001:db8::1")}};
    net.hosts[ip("192.0.2.1")] = {0ms, true, false};
    net.hosts[ip("2001:db8::1")] = {0ms, true, false};
    ASSERT_TRUE(dial("https://relay.example"));
    EXPECT_EQ(attempts(), c.expected);
  }
}

TEST_F(DialDirectTest, LiteralsAreDialledWithoutLookups) {
  net.hosts[ip("192.0.2.7")] = {};
  net.hosts[ip("2001:db8::7")] = {};
  ASSERT_TRUE(dial("https://192.0.2.7:8443"));
  // An IPv6 literal with IPv4 preferred waits out the resolution delay.
  ASSERT_TRUE(dial("https://[2001:db8::7]"));
  EXPECT_EQ(attempts(), (Attempts{{"2001:db8::7", 50}}));
  ASSERT_TRUE(dial("https://[2001:db8::7]", true));
  EXPECT_EQ(attempts(), (Attempts{{"2001:db8::7", 0}}));
}

TEST_F(DialDirectTest, ARefusalStartsTheNextAttemptAtOnceAndOneFamilyKeepsItsOrder) {
  resolver->v4.result = std::vector<Address>{ip("192.0.2.1"), ip("192.0.2.2"), ip("192.0.2.3")};
  net.hosts[ip("192.0.2.1")] = {10ms, false, false};
  net.hosts[ip("192.0.2.2")] = {0ms, false, true};
  net.hosts[ip("192.0.2.3")] = {0ms, true, false};
  ASSERT_TRUE(dial("http://relay.example"));
  EXPECT_EQ(attempts(), (Attempts{{"192.0.2.1", 0}, {"192.0.2.2", 10}, {"192.0.2.3", 260}}));
}

TEST_F(DialDirectTest, FailuresReportTheLastErrorSeen) {
  // Every address silent: each attempt gives up after 1.5 s.
  resolver->v4.result = std::vector<Address>{ip("192.0.2.1")};
  net.hosts[ip("192.0.2.1")] = {0ms, true, true};
  auto silent = dial("https://relay.example");
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().is(DialErrc::Timeout)) << silent.error().report();
  EXPECT_EQ(attempts(), (Attempts{{"192.0.2.1", 0}}));

  // Refused: Io.
  net.hosts[ip("192.0.2.1")] = {0ms, false, false};
  auto refused = dial("https://relay.example");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(DialErrc::Io));

  // One lookup failing, the other empty: NoResponse. Both failing: ResolveBoth.
  resolver->v4.result = diagnostics::Error(pellok_dns::DnsLookupErrc::NxDomain);
  resolver->v6.result = std::vector<Address>{};
  auto none = dial("https://relay.example");
  ASSERT_FALSE(none);
  ASSERT_TRUE(none.error().is(DialErrc::Dns));
  ASSERT_NE(none.error().source(), nullptr);
  EXPECT_TRUE(none.error().source()->is(pellok_dns::DnsLookupErrc::NoResponse)) << none.error().report();
  resolver->v6.result = diagnostics::Error(pellok_dns::DnsLookupErrc::Timeout);
  auto both = dial("https://relay.example");
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().source()->is(pellok_dns::DnsLookupErrc::ResolveBoth)) << both.error().report();

  // No port for the scheme, before anything is resolved.
  auto port = dial("socks5://relay.example");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().to_string(), "Invalid target port");
}

// A proxy on loopback that answers one CONNECT with a scripted head and extra bytes.
struct ScriptedProxy {
  asio::ip::tcp::acceptor acceptor;
  std::string answer;
  std::string request;  // what the proxy received

  explicit ScriptedProxy(asio::io_context& io, std::string reply)
      : acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), answer(std::move(reply)) {}

  runtime::Awaitable<void> serve() {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    std::array<char, 4096> buf{};
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      request.append(buf.data(), n);
    }
    co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
    // Keep the connection open until the client is done.
    (void)co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  }
};

TEST(DialProxyTest, TunnelCarriesBytesThatArrivedWithTheAnswer) {
  asio::io_context io;
  ScriptedProxy proxy(io, "HTTP/1.1 200 Connection established\r\n\r\nRELAY");
  asio::co_spawn(io, proxy.serve(), asio::detached);
  auto config = pellok_http::CaRootsConfig::custom_roots({}).client_config();
  const auto port = proxy.acceptor.local_endpoint().port();
  const std::string proxy_url = "http://user%20x:p%40ss@127.0.0.1:" + std::to_string(port);
  auto got = coroutine_harness::drive(io, [&]() -> runtime::Awaitable<std::string> {
    StreamDialer dialer{pellok_dns::DnsResolver::with_resolver(std::make_shared<ScriptedResolver>())};
    auto url = boost::urls::parse_uri("wss://relay.example:8443/relay").value();
    auto tls = std::make_shared<pellok_http::TlsClientConfig>(nullptr, nullptr, nullptr);
    auto stream = co_await dial_proxy(url, proxy_url, *tls, dialer, false);
    if (!stream) co_return "error: " + stream.error().report();
    std::array<std::uint8_t, 5> first{};
    auto n = co_await (*stream)->read_some(first);
    if (!n) co_return "read error";
    (*stream)->close();
    co_return std::string(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(*n));
  }(), std::chrono::seconds(20));
  EXPECT_EQ(got, "RELAY");
  EXPECT_EQ(proxy.request,
            "CONNECT relay.example:8443 HTTP/1.1\r\nHost: relay.example\r\nProxy-Connection: Keep-Alive\r\n"
            "Proxy-Authorization: Basic dXNlciUyMHg6cCU0MHNz\r\n\r\n");
  (void)config;
}

TEST(DialProxyTest, ProxyErrorsKeepThePasswordOutOfTheirTexts) {
  asio::io_context io;
  ScriptedProxy proxy(io, "HTTP/1.1 407 Proxy Authentication Required\r\ncontent-length: 0\r\n\r\n");
  asio::co_spawn(io, proxy.serve(), asio::detached);
  const auto port = std::to_string(proxy.acceptor.local_endpoint().port());
  auto run = [&](std::string proxy_url) {
    return coroutine_harness::drive(io, [](std::string p) -> runtime::Awaitable<std::string> {
      StreamDialer dialer{pellok_dns::DnsResolver::with_resolver(std::make_shared<ScriptedResolver>())};
      auto url = boost::urls::parse_uri("wss://relay.example/relay").value();
      auto tls = std::make_shared<pellok_http::TlsClientConfig>(nullptr, nullptr, nullptr);
      auto stream = co_await dial_proxy(url, p, *tls, dialer, false);
      if (stream) co_return "connected";
      co_return stream.error().report();
    }(std::move(proxy_url)), std::chrono::seconds(20));
  };
  EXPECT_EQ(run("http://127.0.0.1:" + port), "Failed proxy connection: 407 Proxy Authentication Required");
  EXPECT_EQ(run("socks5://u:secret@127.0.0.1"), "Invalid proxy target port");
  const auto invalid = run("http://u:secret@[::1");
  EXPECT_EQ(invalid.find("secret"), std::string::npos) << invalid;
  EXPECT_NE(invalid.find("Invalid Proxy URL"), std::string::npos) << invalid;
}

}  // namespace
}  // namespace pellok_relay
