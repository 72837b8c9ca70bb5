// The discovery relay client against the project's discovery relay over HTTPS, its name resolved
// by the dns_server fixture (truncating every UDP answer, so lookups go over TCP). The client's
// own limits run on the manual clock; the fixtures answer in real time.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "fixture_process/fixture_process.hpp"
#include "live_io.hpp"
#include "pellok/beacon_builders.hpp"
#include "pellok/beacon_relay_client.hpp"
#include "pellok/beacon_relay_error.hpp"
#include "pellok_dns/endpoint_info.hpp"
#include "test_ca/test_ca.hpp"

namespace pellok {
namespace {

using namespace std::chrono_literals;
using coroutine_harness::start;
using fixture_process::FixtureProcess;
using fixture_process::fixture_program;
using testing::kept;

// Lowercase, two digits per byte with the high half first. The tests compare this with the relay's
// `hex` field and also send it in relay commands.
std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The endpoint a builder builds for, with settings the test chooses.
class FakeLookupEndpoint final : public LookupEndpoint {
 public:
  // The overrides return the public fields below, so a test can change `closed` or `proxy` between
  // two builds from the same endpoint.
  runtime::Executor executor() const override { return executor_; }
  bool is_closed() const override { return closed; }
  pellok_dns::DnsResolver dns_resolver() const override { return resolver; }
  std::optional<std::string> proxy_url() const override { return proxy; }
  std::shared_ptr<const pellok_http::TlsClientConfig> tls_config() const override { return tls; }
  std::shared_ptr<const SecretKey> secret_key() const override { return key; }

  FakeLookupEndpoint(runtime::Executor ex, pellok_dns::DnsResolver r, std::shared_ptr<const pellok_http::TlsClientConfig> t,
                     std::shared_ptr<const SecretKey> k)
      : executor_(std::move(ex)), resolver(std::move(r)), tls(std::move(t)), key(std::move(k)) {}

  runtime::Executor executor_;
  pellok_dns::DnsResolver resolver;
  std::shared_ptr<const pellok_http::TlsClientConfig> tls;
  std::shared_ptr<const SecretKey> key;
  bool closed = false;
  std::optional<std::string> proxy;
};

// Each test gets its own relay and DNS server processes. They share `dir`: the relay stores
// published packets there, and the DNS server answers from the same store. The client finds the
// relay by name through `resolver` and accepts its certificate through `tls`, which is built from
// the CA that issued it.
class BeaconRelayTest : public testing::LiveIoTest {
 protected:
  BeaconRelayTest() {
    const auto issued = ca.issue({"beacon.test"}, {});
    // Made in the constructor body because the certificate has to be issued and written to disk
    // first. Port 0 lets the system pick a free port, which is read back for the URL below.
    relay = std::make_unique<FixtureProcess>(
        fixture_program("discovery_launcher"),
        std::vector<std::string>{"--control", "--port", "0", "--cert", dir.write("chain.pem", issued.chain_pem).string(), "--key",
                                 dir.write("key.pem", issued.key_pem).string(), "--address", address, "--store",
                                 dir.path().string()});
    // Without this record the name in the URL would not resolve. It points to the private loopback
    // address on which the relay listens.
    dns.command("add 300 beacon.test A " + address);
    dns.command("tc on");
    url = "https://beacon.test:" + std::to_string(relay->port("port")) + "/beacon";
  }

  // No proxy is passed, so the client falls back to the one in the environment, if there is one.
  BeaconRelayClient client(const std::string& relay_url) {
    return BeaconRelayClient(ex(), relay_url, tls, resolver, std::nullopt);
  }

  // Holds both a relay URL and an IP address, so a lost or filtered address of either kind would
  // show in a comparison.
  static EndpointData data() {
    return EndpointData{{*pellok_base::RelayUrl::parse("https://relay.example/"),
                         *pellok_base::SocketAddr::parse("192.0.2.7:4000")},
                        std::nullopt};
  }

  SignedPacket packet(const SecretKey& k) const {
    return *pellok_dns::EndpointInfo{k.public_key(), data()}.to_signed_packet(k, 30);
  }

  const std::string address = testing::private_loopback();
  test_ca::TestCa ca;
  // Declaration order matters from here on: `dns` takes the path of `dir`, `tls` takes the
  // certificate of `ca`, and the resolver asks `dns` for its port, so each must come after what it
  // uses.
  test_ca::TempDir dir;
  // It answers TXT questions for published names from the relay's store.
  FixtureProcess dns{fixture_program("dns_server"), {"--beacon-store", dir.path().string()}};
  std::unique_ptr<FixtureProcess> relay;
  std::shared_ptr<const pellok_http::TlsClientConfig> tls =
      *pellok_http::CaRootsConfig::custom_roots({ca.der()}).client_config();
  // System configuration and fallback are both turned off, which leaves the fixture as the sole
  // name server. The test names exist nowhere else, and a lookup must not depend on the machine's
  // own DNS settings.
  pellok_dns::DnsResolver resolver = pellok_dns::DnsResolver::create([this] {
    pellok_dns::DnsResolverConfig config;
    config.nameservers = {
        pellok_dns::NameServerConfig::udp(boost::asio::ip::make_address("127.0.0.1"), dns.port("port"))};
    config.use_system_config = false;
    config.fallback_mode.reset();
    return config;
  }());
  std::string url;
  SecretKey key = SecretKey::from_bytes(std::array<std::uint8_t, 32>{3});
};

TEST_F(BeaconRelayTest, APublishedRecordResolvesToTheSameEndpointInfo) {
  auto shared_key = std::make_shared<const SecretKey>(key);
  auto publisher = make_beacon_publisher(ex(), client(url), shared_key, PublishSettings{}, pellok_base::AddrFilter{});
  publisher->publish(data());
  // publish() returns before the upload has happened, so the relay's counter is polled, for at
  // most 500 rounds of 10 ms, or about 5 s. The check after the loop turns a timeout into a
  // failure.
  for (int i = 0; i < 500 && FixtureProcess::field(relay->command("counts"), "puts") != "1"; ++i) settle_for(10ms);
  ASSERT_EQ(FixtureProcess::field(relay->command("counts"), "puts"), "1");
  // The stored body is the packet without its key: signature, timestamp (of its own), DNS message.
  const auto expected = packet(key);
  const auto stored = FixtureProcess::field(relay->command("stored " + key.public_key().to_z32()), "hex");
  // Two hex digits stand for one byte, and the stored body lacks the 32 bytes of the key.
  ASSERT_EQ(stored.size(), 2 * (expected.bytes().size() - 32));
  // The signature takes 64 bytes and the timestamp 8, so the DNS message begins at byte 72 of the
  // body, which is hex digit 144, and at byte 104 of the full packet. The two packets were signed
  // separately and differ in what comes before, so just the message is compared.
  EXPECT_EQ(stored.substr(2 * 72), hex(std::span(expected.bytes()).subspan(32 + 72)));

  BeaconResolver resolver_service(ex(), client(url));
  auto stream = resolver_service.resolve(key.public_key());
  ASSERT_TRUE(stream);
  const auto item = finish(stream->next());
  ASSERT_TRUE(item && item->has_value());
  EXPECT_EQ((*item)->provenance, "beacon");
  EXPECT_EQ((*item)->endpoint_info, (pellok_dns::EndpointInfo{key.public_key(), data()}));
  // The resolver yields its one item and then ends the stream.
  EXPECT_FALSE(finish(stream->next()).has_value());
  // Shows that the truncated UDP answer led the resolver to ask again over TCP.
  EXPECT_GT(std::stoull(FixtureProcess::field(dns.command("counts"), "tcp")), 0U);

  // The published name holds the packet's records as TXT strings, one attribute each.
  const auto txt = finish(resolver.lookup_txt("_pellok." + key.public_key().to_z32() + ".test", 3s));
  ASSERT_TRUE(txt) << txt.error().to_string();
  EXPECT_EQ(*txt, (pellok_dns::TxtList{{"relay=https://relay.example/"}, {"addr=192.0.2.7:4000"}}));
}

// Each command changes the relay's next answer. An HTTP status is reported as HttpRequest and
// keeps its number; a body that arrives but is not a valid packet for the requested key is
// reported as Verify, with status 0.
TEST_F(BeaconRelayTest, ResolveFailuresByKind) {
  struct Case {
    const char* what;
    std::string command;  // to the relay before the resolve
    BeaconRelayErrc errc;
    unsigned status;
  };
  const auto other = SecretKey::from_bytes(std::array<std::uint8_t, 32>{9});
  // Correctly signed, but by another key. The body sent leaves out the 32 key bytes, so the client
  // checks it against the key it asked for, and the signature does not match.
  const auto other_packet = packet(other);
  // Nothing is published in this test, so the first case meets a relay without a record. The short
  // body has 142 hex digits, or 71 bytes, one fewer than signature and timestamp need; 2146 digits
  // make 1073 bytes. The endless body proves that the client stops reading by itself.
  const Case cases[] = {
      {"no record", "", BeaconRelayErrc::HttpRequest, 404},
      {"busy", "fail 1 429", BeaconRelayErrc::HttpRequest, 429},
      {"another key's packet", "body-next " + hex(std::span(other_packet.bytes()).subspan(32)),
       BeaconRelayErrc::Verify, 0},
      {"71 bytes", "body-next " + std::string(142, 'a'), BeaconRelayErrc::Verify, 0},
      {"1073 bytes", "body-next " + std::string(2146, 'a'), BeaconRelayErrc::Verify, 0},
      {"endless body", "endless-next", BeaconRelayErrc::Verify, 0},
  };
  // One client serves all the cases, so a failed lookup must not spoil the next.
  const auto c = client(url);
  for (const auto& kase : cases) {
    SCOPED_TRACE(kase.what);
    if (!kase.command.empty()) relay->command(kase.command);
    const auto r = finish(c.resolve(key.public_key()));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(kase.errc)) << r.error().to_string();
    EXPECT_EQ(http_status_of(r.error()), kase.status);
  }
}

TEST_F(BeaconRelayTest, PublishStatusesAndAHungRelay) {
  const auto c = client(url);
  EXPECT_TRUE(finish(c.publish(packet(key))).has_value());
  // Fails one request, so the successful publication before it and the failing one after it differ
  // only in the relay's answer.
  relay->command("fail 1 429");
  auto r = finish(c.publish(packet(key)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(BeaconRelayErrc::HttpRequest));
  EXPECT_EQ(http_status_of(r.error()), 429U);
  EXPECT_EQ(r.error().to_string().rfind("Error resolving http request", 0), 0U);

  // A relay that never answers holds an exchange for 30 seconds, no longer.
  relay->command("hang on");
  auto s = start(io_, kept(c.publish(packet(key))));
  // Connecting and sending happen in real time, so the exchange is given a moment to get under way
  // before the manual clock jumps.
  settle_for(300ms);
  // Stops one second short of the limit; the step after it reaches exactly 30 s.
  advance(29s);
  EXPECT_FALSE(s.done());
  advance(1s);
  ASSERT_TRUE(s.done());
  ASSERT_FALSE(s.get()->has_value());
  // No response arrived, so the error is HttpSend and not HttpRequest, the kind used when the
  // relay answers with a status.
  EXPECT_TRUE(s.get()->error().is(BeaconRelayErrc::HttpSend));
}

TEST_F(BeaconRelayTest, UrlsTakeTheKeyAsOneMoreSegment) {
  const auto z32 = key.public_key().to_z32();
  // The key has 256 bits and z-base-32 writes 5 bits per character: 256 / 5 = 51.2, rounded up to
  // 52.
  EXPECT_EQ(z32.size(), 52U);
  EXPECT_EQ(client("https://beacon.example/beacon").key_url(key.public_key()),
            "https://beacon.example/beacon/" + z32);
  // A mailto URL has no path hierarchy to which a segment could be added, so there is no key URL,
  // and resolve() reports that as InvalidRelayUrl.
  EXPECT_EQ(client("mailto:someone@example.com").key_url(key.public_key()), std::nullopt);
  const auto r = finish(client("mailto:someone@example.com").resolve(key.public_key()));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(BeaconRelayErrc::InvalidRelayUrl));
  EXPECT_EQ(FixtureProcess::field(relay->command("counts"), "gets"), "0");
}

TEST_F(BeaconRelayTest, AnUnusableProxyIsDroppedAndTheEnvironmentsIsUsed) {
  // The unusable text is dropped without an error. The expected result is empty because this runs
  // before the variable is set below, and it relies on the surrounding environment not setting one
  // either.
  EXPECT_EQ(BeaconRelayClient(ex(), url, tls, resolver, std::string("not a proxy")).proxy_url(), std::nullopt);
  ::setenv("https_proxy", "http://127.0.0.1:3128", 1);
  EXPECT_EQ(client(url).proxy_url(), std::optional<std::string>("http://127.0.0.1:3128"));
  ::unsetenv("https_proxy");
  // The environment belongs to the whole process, so the variable is removed again; otherwise
  // later tests' clients would pick up a proxy that does not exist.
  EXPECT_EQ(client(url).proxy_url(), std::nullopt);
}

TEST_F(BeaconRelayTest, BuiltServicesPublishAndResolveWithTheEndpointsSettings) {
  FakeLookupEndpoint endpoint(ex(), resolver, tls, std::make_shared<const SecretKey>(key));
  const auto built_in = *pellok_base::RelayUrl::parse("https://relay.example/");
  const auto other = *pellok_base::RelayUrl::parse("https://other.example/");
  // The two empty optionals leave the resolver and the proxy to the endpoint, and TLS settings and
  // key come from there too. The fixture's relay can be reached only if build() really hands them
  // on.
  auto publisher = BeaconPublisherBuilder{url, 30, std::chrono::seconds(300), pellok_base::AddrFilter::relay_only(),
                                          std::nullopt, std::nullopt, nullptr}
                       .build(endpoint);
  ASSERT_TRUE(publisher) << publisher.error().to_string();
  (*publisher)->publish(EndpointData{{built_in, other, *pellok_base::SocketAddr::parse("192.0.2.7:4000")}, std::nullopt});
  for (int i = 0; i < 500 && FixtureProcess::field(relay->command("counts"), "puts") != "1"; ++i) settle_for(10ms);
  ASSERT_EQ(FixtureProcess::field(relay->command("counts"), "puts"), "1");

  // Of the published relays, only the engine's own come back; the filter left out the address.
  auto lookup = BuiltInRelaysOnly{BeaconResolverBuilder{url, std::nullopt, std::nullopt}, {built_in}}.build(endpoint);
  ASSERT_TRUE(lookup) << lookup.error().to_string();
  auto stream = (*lookup)->resolve(key.public_key());
  ASSERT_TRUE(stream);
  const auto item = finish(stream->next());
  ASSERT_TRUE(item && item->has_value());
  // Three addresses were given to publish(): the relay-only filter removes the IP address, and the
  // lookup then removes the other relay, which leaves one.
  EXPECT_EQ((*item)->endpoint_info.data, (EndpointData{{built_in}, std::nullopt}));
}

TEST_F(BeaconRelayTest, BuildersTakeTheEndpointsProxyAndRefuseAClosedOne) {
  FakeLookupEndpoint endpoint(ex(), resolver, tls, std::make_shared<const SecretKey>(key));
  const BeaconResolverBuilder own_proxy{url, std::nullopt, std::string("http://127.0.0.2:8080")};
  endpoint.proxy = "http://127.0.0.1:3128";
  // The builder names a proxy of its own on port 8080, yet the endpoint's on port 3128 wins.
  EXPECT_EQ(own_proxy.client_for(endpoint)->proxy_url(), endpoint.proxy);

  endpoint.closed = true;
  struct Case {
    const char* what;
    // A function and not a finished result, so that each build runs inside the loop, under its own
    // trace.
    std::function<diagnostics::Result<std::shared_ptr<AddressLookup>>()> build;
  };
  BeaconPublisherBuilder publishes;
  publishes.beacon_relay = url;
  // `borrows` has no resolver and must take the endpoint's, which a closed endpoint refuses.
  // `owns` differs only in bringing one.
  const BeaconResolverBuilder borrows{url, std::nullopt, std::nullopt};
  const BeaconResolverBuilder owns{url, resolver, std::nullopt};
  const Case cases[] = {
      {"publisher", [&] { return publishes.build(endpoint); }},
      {"resolver", [&] { return borrows.build(endpoint); }},
      {"built-in relays only", [&] { return BuiltInRelaysOnly{borrows, {}}.build(endpoint); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = c.build();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(AddressLookupBuilderErrc::EndpointClosed));
  }
  // A resolver of its own needs nothing of the closed endpoint.
  EXPECT_TRUE(owns.build(endpoint));
  publishes.dns_resolver = resolver;
  // This builder was refused in the loop above. Giving it a resolver is the one change, so the
  // missing resolver was the reason.
  EXPECT_TRUE(publishes.build(endpoint));
}

TEST(DiscoveryRelaysTest, StagingOnlyWhenForcedWithValidText) {
  const DiscoveryRelays relays{"https://beacon.example/beacon", "https://staging.example/beacon"};
  struct Case {
    const char* value;
    bool staging;
  };
  // What counts is that the value is set, not empty and valid UTF-8; its meaning is not read, so
  // "0" selects staging just as "1" does. The bytes c3 a4 form one valid character, while ff never
  // occurs in UTF-8.
  const Case cases[] = {{nullptr, false}, {"", false}, {"1", true}, {"0", true}, {"ja\xc3\xa4", true}, {"\xff", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    EXPECT_EQ(relays.for_endpoint(c.value), c.staging ? relays.staging : relays.production);
  }
}

TEST(DiscoveryRelaysTest, TheProcessWideClientNeedsAUsableProductionRelayAndTrust) {
  // Never run: the test is about whether a client is made, and no request is sent.
  boost::asio::io_context io;
  const auto resolver = pellok_dns::DnsResolver::with_resolver(std::make_shared<testing::StaticResolver>());
  const auto roots = pellok_http::CaRootsConfig::public_roots();
  struct Case {
    const char* what;
    DiscoveryRelays relays;
    bool made;
  };
  // A staging URL does not stand in for a missing production URL, and it does not replace one that
  // is present. The other refused cases lack a scheme, use one that is not HTTP, or have no host.
  const Case cases[] = {
      {"none configured", {std::nullopt, "https://staging.example/beacon"}, false},
      {"not a URL", {"beacon.example/beacon", std::nullopt}, false},
      {"not http", {"ftp://beacon.example/beacon", std::nullopt}, false},
      {"no host", {"https:///beacon", std::nullopt}, false},
      {"production, whatever staging says", {"https://beacon.example/beacon", "https://staging.example/beacon"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto client = make_discovery_client(io.get_executor(), c.relays, roots, resolver);
    EXPECT_EQ(client != nullptr, c.made);
    if (client) {
      EXPECT_EQ(client->beacon_relay_url(), *c.relays.production);
    }
  }
  // Trust that cannot be made: no client.
  const auto unreadable = pellok_http::CaRootsConfig::custom_roots({{0x30, 0x00}});
  // The URL is one that yielded a client above, so the null result can come only from the roots.
  EXPECT_EQ(make_discovery_client(io.get_executor(), {"https://beacon.example/beacon", std::nullopt}, unreadable,
                                  resolver),
            nullptr);
}

}  // namespace
}  // namespace pellok
