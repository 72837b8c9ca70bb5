// The DNS engine and the resolver over it, against the dns_server fixture on loopback. Time-outs
// run on the manual clock; only the fixture's answers travel in real time.
#include <gtest/gtest.h>

#include "pellok_dns/doh.hpp"
#include "test_ca/test_ca.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

#include <stdlib.h>

#include "coroutine_harness/coroutine_harness.hpp"
#include "fixture_process/fixture_process.hpp"
#include "pellok_dns/dns_resolver.hpp"
#include "pellok_dns/engine_error.hpp"

namespace pellok_dns {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_address_v6;
using coroutine_harness::start;
using fixture_process::FixtureProcess;
using fixture_process::fixture_program;

// Reads the fixture's running total for one transport. Each test has its own fixture process, so
// totals start from zero and tests can compare them with absolute numbers. std::stoull throws when
// the field holds no number.
std::uint64_t count(FixtureProcess& dns, const char* transport) {
  return std::stoull(FixtureProcess::field(dns.command("counts"), transport));
}

// Each test gets a fresh fixture server and a fresh temporary directory, as gtest builds a new
// object of this class per test. The records added in the constructor are the common stock that
// the tests below look up.
class EngineTest : public coroutine_harness::RuntimeTest {
 protected:
  EngineTest() {
    dns.command("add 300 relay.test A 127.0.0.7");
    dns.command("add 300 relay.test A 127.0.0.8");
    dns.command("add 300 relay.test AAAA ::7");
    dns.command("add 300 notes.test TXT hello world");
    dns.command("add 300 www.test CNAME relay.test");
    dns.command("servfail broken.test");
  }

  // The fixture as the only server; no system configuration, no fallback.
  DnsResolverConfig config() const {
    DnsResolverConfig c;
    c.nameservers = {NameServerConfig::udp(make_address("127.0.0.1"), dns.port("port"))};
    // Without this the resolver would also read the machine's own settings, and results and query
    // counts would depend on where the test runs.
    c.use_system_config = false;
    c.fallback_mode.reset();
    return c;
  }

  // Runs the io_context until `s` is done, with the fixture answering in real time.
  template <class S>
  void settle(const S& s) {
    // The deadline is on the steady clock because the manual clock stands still here. It bounds
    // the wait to 10 s of real time if the lookup hangs.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!s.done() && std::chrono::steady_clock::now() < deadline) {
      // An io_context that has run out of work is stopped, and run_for would then return at once
      // without running handlers posted since.
      io_.restart();
      // Zero handlers run can mean that there was no work to wait for, so a short sleep keeps the
      // loop from spinning at full speed.
      if (io_.run_for(2ms) == 0) std::this_thread::sleep_for(1ms);
    }
    // The ASSERT macros need a function returning void, which is why this wait is separate from
    // finish, which returns a value.
    ASSERT_TRUE(s.done());
  }

  // Starts the operation, drives it to its end and hands back its result. Nothing here advances
  // the manual clock, so a 3 s limit does not run out however slowly the fixture answers in real
  // time.
  template <class T>
  T finish(runtime::Awaitable<T> op) {
    auto s = start(io_, std::move(op));
    settle(s);
    return s.get();
  }

  void write_file(const std::string& name, const std::string& text) const {
    std::ofstream(dir / name) << text;
  }

  // Members are initialised before the constructor body, so the process is up when the body sends
  // its commands.
  FixtureProcess dns{fixture_program("dns_server"), {}};
  // Each test object gets its own directory. mkdtemp replaces the six X's in the buffer it is
  // given, so the path is held in a modifiable string and turned into a path only afterwards.
  const std::filesystem::path dir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "kr-dns-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return std::filesystem::path(t);
  }();

  ~EngineTest() override { std::filesystem::remove_all(dir); }
};

TEST_F(EngineTest, AnswersEachFamilyAndTxtAndCachesThem) {
  auto resolver = DnsResolver::create(config());
  EXPECT_EQ(finish(resolver.lookup_ipv4("relay.test", 3s)).value(),
            (V4List{make_address_v4("127.0.0.7"), make_address_v4("127.0.0.8")}));
  // A different case and a final dot still name relay.test. The cached A records do not answer for
  // AAAA, so this is a query of its own.
  EXPECT_EQ(finish(resolver.lookup_ipv6("Relay.Test.", 3s)).value(), V6List{make_address_v6("::7")});
  EXPECT_EQ(finish(resolver.lookup_txt("notes.test", 3s)).value(), (TxtList{{"hello world"}}));
  // Through the CNAME to the records of its target.
  EXPECT_EQ(finish(resolver.lookup_ipv4("www.test", 3s)).value().size(), 2U);
  EXPECT_EQ(count(dns, "udp"), 4U);
  // Asked again: from the cache.
  EXPECT_EQ(finish(resolver.lookup_ipv4("RELAY.test", 3s)).value().size(), 2U);
  EXPECT_EQ(count(dns, "udp"), 4U);
  // A name with addresses of one family only has an empty list of the other.
  dns.command("add 300 v4only.test A 127.0.0.9");
  // The name exists but has no AAAA record, which is a success with an empty list and not
  // NXDOMAIN. This is the fifth query.
  EXPECT_TRUE(finish(resolver.lookup_ipv6("v4only.test", 3s)).value().empty());
  resolver.clear_cache();
  EXPECT_EQ(finish(resolver.lookup_ipv4("relay.test", 3s)).value().size(), 2U);
  // Four queries before, one for v4only.test, and one for relay.test, which had to be asked again
  // once the cache was empty.
  EXPECT_EQ(count(dns, "udp"), 6U);
}

TEST_F(EngineTest, ErrorsMapToLookupErrors) {
  auto resolver = DnsResolver::create(config());
  const auto nx = finish(resolver.lookup_ipv4("missing.test", 3s)).error();
  EXPECT_TRUE(nx.is(DnsLookupErrc::NxDomain));
  EXPECT_EQ(nx.to_string(), "Domain name does not exist (NXDOMAIN)");
  // The negative answer is cached by the SOA's time.
  EXPECT_TRUE(finish(resolver.lookup_ipv4("missing.test", 3s)).error().is(DnsLookupErrc::NxDomain));
  // Two lookups, one query: the second NXDOMAIN came from the cache.
  EXPECT_EQ(count(dns, "udp"), 1U);
  // The reserved domain "invalid" is answered without asking anyone.
  dns.command("add 300 relay.invalid A 127.0.0.9");
  // The fixture does hold an address for relay.invalid, so a query that got through would succeed
  // and fail this check. The names also cover the bare domain, a final dot, mixed case and a
  // deeper name.
  for (const char* name : {"relay.invalid", "INVALID.", "a.b.Invalid"})
    EXPECT_TRUE(finish(resolver.lookup_ipv4(name, 3s)).error().is(DnsLookupErrc::NxDomain)) << name;
  // The name ends in the same letters but its label is not "invalid", so it has to go to the
  // server.
  EXPECT_TRUE(finish(resolver.lookup_ipv4("notinvalid", 3s)).error().is(DnsLookupErrc::NxDomain));
  // One query for missing.test and one for notinvalid; the three names under "invalid" added none.
  EXPECT_EQ(count(dns, "udp"), 2U);

  const auto servfail = finish(resolver.lookup_ipv4("broken.test", 3s)).error();
  EXPECT_TRUE(servfail.is(DnsLookupErrc::Resolve));
  // A fatal check, since the next lines dereference the source. The outer error says only that
  // resolving failed; the engine's reason hangs below it.
  ASSERT_NE(servfail.source(), nullptr);
  EXPECT_TRUE(servfail.source()->is(DnsEngineErrc::ServerError));
  EXPECT_EQ(servfail.source()->to_string(), "the name server answered with an error: SERVFAIL");

  DnsResolverConfig none = config();
  // The system configuration and the fallback are already off in config(), so clearing this list
  // leaves no server to ask.
  none.nameservers.clear();
  const auto no_servers = finish(DnsResolver::create(none).lookup_ipv4("relay.test", 3s)).error();
  EXPECT_TRUE(no_servers.is(DnsLookupErrc::Resolve));
  EXPECT_TRUE(no_servers.source()->is(DnsEngineErrc::NoNameservers));

  // A DNS label holds at most 63 octets, so 64 is the shortest length that is refused.
  const auto bad = finish(resolver.lookup_ipv4(std::string(64, 'a') + ".test", 3s)).error();
  EXPECT_TRUE(bad.is(DnsLookupErrc::Resolve));
  EXPECT_TRUE(bad.source()->is(DnsEngineErrc::InvalidName));
}

TEST_F(EngineTest, ATruncatedAnswerIsAskedAgainOverTcp) {
  auto resolver = DnsResolver::create(config());
  // The fixture now marks its UDP answers as truncated, even though these two records would fit.
  dns.command("tc on");
  EXPECT_EQ(finish(resolver.lookup_ipv4("relay.test", 3s)).value().size(), 2U);
  EXPECT_EQ(count(dns, "udp"), 1U);
  EXPECT_EQ(count(dns, "tcp"), 1U);
  // An answer larger than the EDNS size is truncated by the server itself.
  dns.command("tc off");
  // Eight strings of 200 characters are 1600 bytes of text before any record headers. Over TCP all
  // eight must arrive.
  for (int i = 0; i < 8; ++i) dns.command("add 300 big.test TXT " + std::string(200, static_cast<char>('a' + i)));
  const auto txt = finish(resolver.lookup_txt("big.test", 3s)).value();
  EXPECT_EQ(txt.size(), 8U);
  EXPECT_EQ(count(dns, "tcp"), 2U);
}

TEST_F(EngineTest, TcpOnlyServer) {
  auto c = config();
  // The fixture serves TCP on the same port number as UDP, so only the transport in the
  // configuration changes.
  c.nameservers = {NameServerConfig::tcp(make_address("127.0.0.1"), dns.port("port"))};
  EXPECT_EQ(finish(DnsResolver::create(c).lookup_ipv4("relay.test", 3s)).value().size(), 2U);
  EXPECT_EQ(count(dns, "udp"), 0U);
  EXPECT_EQ(count(dns, "tcp"), 1U);
}

TEST_F(EngineTest, AResetResolverAnswersFromItsPredecessorsCache) {
  auto resolver = DnsResolver::create(config());
  // Fills the cache with the one query that the count at the end allows.
  ASSERT_TRUE(finish(resolver.lookup_ipv4("relay.test", 3s)));
  const auto before = resolver.resolver();
  resolver.reset();
  // The reset put a new resolver object in place, so the answer below can't come from the old one
  // still being in use.
  EXPECT_NE(resolver.resolver(), before);
  EXPECT_EQ(finish(resolver.lookup_ipv4("relay.test", 3s)).value().size(), 2U);
  EXPECT_EQ(count(dns, "udp"), 1U);
}

TEST_F(EngineTest, LocalhostAndHostsEntriesNeedNoQuery) {
  write_file("hosts", "192.0.2.44 static.test\n");
  auto c = config();
  c.use_system_config = true;
  // A path that does not exist, so no system servers join the fixture and the query counts stay
  // exact.
  c.resolv_conf_path = dir / "missing";
  c.hosts_path = dir / "hosts";
  auto resolver = DnsResolver::create(c);
  for (const char* name : {"localhost", "LOCALHOST.", "x.localhost", "a.b.LocalHost"}) {
    SCOPED_TRACE(name);
    // A limit of zero leaves no time for a query, so the answer must be ready at once. The lookup
    // covers the bare name, a final dot, mixed case and names below localhost.
    EXPECT_EQ(finish(resolver.lookup_ipv4(name, 0s)).value(), V4List{make_address_v4("127.0.0.1")});
    EXPECT_EQ(finish(resolver.lookup_ipv6(name, 0s)).value(), V6List{make_address_v6("::1")});
  }
  EXPECT_EQ(finish(resolver.lookup_ipv4("Static.Test", 3s)).value(), V4List{make_address_v4("192.0.2.44")});
  EXPECT_EQ(count(dns, "udp"), 0U);
  // The hosts file names no IPv6 address for it: that family goes to the servers.
  EXPECT_TRUE(finish(resolver.lookup_ipv6("static.test", 3s)).error().is(DnsLookupErrc::NxDomain));
  EXPECT_EQ(count(dns, "udp"), 1U);
}

TEST_F(EngineTest, TheSearchListCompletesShortNames) {
  // With ndots:1, a name without a dot is completed from the search list: "relay" becomes
  // "relay.test", which the fixture knows.
  write_file("resolv.conf", "nameserver 127.0.0.1\nsearch test\noptions ndots:1\n");
  // The fixture's server with its own port stays in the list ahead of the one from the file, which
  // has no port and so means port 53.
  auto c = config();
  c.use_system_config = true;
  c.resolv_conf_path = dir / "resolv.conf";
  c.hosts_path = dir / "missing";
  auto resolver = DnsResolver::create(c);
  EXPECT_EQ(finish(resolver.lookup_ipv4("relay", 3s)).value().size(), 2U);
  // With a final dot the name is taken as it stands.
  EXPECT_TRUE(finish(resolver.lookup_ipv4("relay.", 3s)).error().is(DnsLookupErrc::NxDomain));
}

TEST_F(EngineTest, DeferredFallbackAfterServerFailuresButNeverAfterNxdomain) {
  // A second process with its own records and counters, so the test can tell which of the two
  // servers was asked.
  FixtureProcess fallback{fixture_program("dns_server"), {}};
  fallback.command("add 300 broken.test A 127.0.0.99");
  // The fallback could answer this name. If it were asked after the primary's NXDOMAIN, the lookup
  // below would succeed and the test would fail.
  fallback.command("add 300 missing.test A 127.0.0.98");
  auto c = config();
  c.fallback_mode = FallbackMode::Deferred;
  c.fallback_nameservers = std::vector{NameServerConfig::udp(make_address("127.0.0.1"), fallback.port("port"))};
  auto resolver = DnsResolver::create(c);
  // SERVFAIL from every primary server (twice: two attempts): the fallback answers.
  EXPECT_EQ(finish(resolver.lookup_ipv4("broken.test", 3s)).value(), V4List{make_address_v4("127.0.0.99")});
  EXPECT_EQ(count(dns, "udp"), 2U);
  EXPECT_EQ(count(fallback, "udp"), 1U);
  // NXDOMAIN is an answer: the fallback is not asked.
  EXPECT_TRUE(finish(resolver.lookup_ipv4("missing.test", 3s)).error().is(DnsLookupErrc::NxDomain));
  EXPECT_EQ(count(fallback, "udp"), 1U);
}

TEST_F(EngineTest, ServerListsFollowTheFallbackMode) {
  write_file("resolv.conf", "nameserver 127.0.0.53\nnameserver ::1\n");
  // Built from the defaults and not from config(), because the default fallback mode and list are
  // what is checked first. The servers are only listed here, not queried.
  DnsResolverConfig c;
  c.resolv_conf_path = dir / "resolv.conf";
  c.hosts_path = dir / "missing";
  const auto engine_of = [](const DnsResolver& r) {
    // The cast to a reference throws std::bad_cast if the resolver is of another type, so a wrong
    // type fails the test instead of giving a null pointer.
    return dynamic_cast<const DefaultResolver&>(*r.resolver()).engine();
  };
  // The defaults: the system's servers, then the public list in its order.
  const auto defaults = engine_of(DnsResolver::create(c));
  EXPECT_EQ(defaults->primary_servers(),
            (std::vector{NameServerConfig::udp(make_address("127.0.0.53")), NameServerConfig::udp(make_address("::1"))}));
  const auto fallback = defaults->fallback_servers();
  // Fatal on a mismatch, because the checks below index up to element 14.
  ASSERT_EQ(fallback.size(), 15U);
  EXPECT_EQ(fallback[0], NameServerConfig::udp(make_address("1.1.1.1")));
  EXPECT_EQ(fallback[1], NameServerConfig::udp(make_address("2606:4700:4700::1111")));
  EXPECT_EQ(fallback[2], NameServerConfig::https(make_address("1.1.1.1")));
  EXPECT_EQ(fallback[3], NameServerConfig::https(make_address("8.8.8.8")));
  EXPECT_EQ(fallback[4], NameServerConfig::https(make_address("9.9.9.9")));
  EXPECT_EQ(fallback[5], NameServerConfig::udp(make_address("1.0.0.1")));
  EXPECT_EQ(fallback[14], NameServerConfig::udp(make_address("2620:fe::9")));
  // Given fallback servers replace the public list; no mode means none at all.
  c.fallback_nameservers = std::vector{NameServerConfig::tcp(make_address("192.0.2.1"))};
  EXPECT_EQ(engine_of(DnsResolver::create(c))->fallback_servers(), *c.fallback_nameservers);
  // The fallback servers given above remain in the configuration; the missing mode alone must
  // empty the list.
  c.fallback_mode.reset();
  EXPECT_TRUE(engine_of(DnsResolver::create(c))->fallback_servers().empty());
  // Explicit servers come before the system's.
  c.nameservers = {NameServerConfig::tcp(make_address("192.0.2.2"), 5353)};
  EXPECT_EQ(engine_of(DnsResolver::create(c))->primary_servers().front(), c.nameservers.front());
  // The text shows the configuration built up so far: the explicit server with its port first,
  // then the two from the file with the default port 53. No lookup has run, so the cache is empty.
  EXPECT_EQ(DnsResolver::create(c).debug(),
            "DnsResolver { inner: Inner { notify_reset: Notify { resets: 0 }, resolver: DefaultResolver(DnsEngine { "
            "servers: [tcp:192.0.2.2:5353, udp:127.0.0.53:53, udp:[::1]:53], fallback: [], mode: None, search: [], "
            "cache: 0/4096 }) } }");
}

TEST_F(EngineTest, IfSystemEmptyUsesTheFallbackOnlyWithoutOtherServers) {
  FixtureProcess fallback{fixture_program("dns_server"), {}};
  fallback.command("add 300 relay.test A 127.0.0.99");
  auto c = config();
  c.fallback_mode = FallbackMode::IfSystemEmpty;
  c.fallback_nameservers = std::vector{NameServerConfig::udp(make_address("127.0.0.1"), fallback.port("port"))};
  // Two addresses can only be the primary's answer, as the fallback holds a single one for this
  // name.
  EXPECT_EQ(finish(DnsResolver::create(c).lookup_ipv4("relay.test", 3s)).value().size(), 2U);
  c.nameservers.clear();
  EXPECT_EQ(finish(DnsResolver::create(c).lookup_ipv4("relay.test", 3s)).value(),
            V4List{make_address_v4("127.0.0.99")});
}

TEST_F(EngineTest, AStaggeredLookupOutlivesALostQuery) {
  auto resolver = DnsResolver::create(config());
  // The fixture swallows one query without answering, which stands for a packet lost on the way.
  dns.command("drop 1");
  auto s = start(io_, resolver.lookup_ipv4_staggered("relay.test", 3s, kDnsStaggeringMs));
  run();
  // Real time for the fixture to see (and drop) the first query, then the second attempt.
  for (int i = 0; i < 240 && !s.done(); ++i) {
    // The second attempt is due 160 to 239 ms after the first, so 240 steps of 1 ms reach it while
    // staying far below the 3 s limit.
    advance(1ms);
    io_.restart();
    io_.run_for(1ms);
  }
  settle(s);
  EXPECT_EQ(s.get().value().size(), 2U);
  EXPECT_EQ(count(dns, "udp"), 2U);
  // Moves past the start times of the remaining attempts. Any still alive would send another query
  // and raise the count.
  advance(10s);
  EXPECT_EQ(count(dns, "udp"), 2U);
}

}  // namespace
}  // namespace pellok_dns

namespace pellok_dns {
namespace {

// DNS over HTTPS against the fixture's HTTPS port, its certificate issued for "doh.test".
TEST_F(EngineTest, AnswersOverHttpsWithTheServersCertificateChecked) {
  test_ca::TestCa ca;
  // Declared before the fixture process and so destroyed after it: the certificate and key files
  // outlast the server that was started with them.
  test_ca::TempDir certs;
  const auto issued = ca.issue({"doh.test"}, {});
  FixtureProcess doh_dns{fixture_program("dns_server"),
                         {"--cert", certs.write("chain.pem", issued.chain_pem).string(), "--key",
                          certs.write("key.pem", issued.key_pem).string()}};
  doh_dns.command("add 300 relay.test A 127.0.0.9");
  // Builds a configuration whose sole server is the fixture's HTTPS port. The name is what the
  // certificate is checked against, as the server is reached by address.
  auto doh_config = [&](std::optional<std::string> name) {
    DnsResolverConfig c;
    c.nameservers = {NameServerConfig::https(make_address("127.0.0.1"), doh_dns.port("doh"), std::move(name))};
    c.use_system_config = false;
    c.fallback_mode.reset();
    return c;
  };
  // The test CA is given as a custom root, without which the chain it issued would not verify.
  const auto trusted = *pellok_http::CaRootsConfig::custom_roots({ca.der()}).client_config();
  // The exchanger works on the test's own io_context, so settle drives its connections as well.
  auto resolver = DnsResolver::create(doh_config("doh.test"), std::make_shared<HttpsDohExchanger>(io_.get_executor(), trusted));
  EXPECT_EQ(finish(resolver.lookup_ipv4("relay.test", 3s)).value(), V4List{make_address_v4("127.0.0.9")});
  EXPECT_FALSE(finish(resolver.lookup_ipv4("missing.test", 3s)).has_value());
  EXPECT_EQ(count(doh_dns, "doh"), 2U);
  // A certificate that does not name the server: no answer.
  auto wrong_name = DnsResolver::create(doh_config("other.test"), std::make_shared<HttpsDohExchanger>(io_.get_executor(), trusted));
  EXPECT_FALSE(finish(wrong_name.lookup_ipv4("relay.test", 3s)).has_value());
  // The count has not moved, so the connection was given up before a query reached the server.
  EXPECT_EQ(count(doh_dns, "doh"), 2U);
}

}  // namespace
}  // namespace pellok_dns
