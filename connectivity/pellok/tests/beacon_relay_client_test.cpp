// The discovery relay client against the discovery_relay fixture over HTTPS, its name resolved
// by the dns_server fixture (truncating every UDP answer, so lookups go over TCP). The client's
// own limits run on the manual clock; the fixtures answer in real time.
#include <gtest/gtest.h>

#include "fixture_process/fixture_process.hpp"
#include "live_io.hpp"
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

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

class BeaconRelayTest : public testing::LiveIoTest {
 protected:
  BeaconRelayTest() {
    const auto issued = ca.issue({"beacon.test"}, {});
    relay = std::make_unique<FixtureProcess>(
        fixture_program("discovery_relay"),
        std::vector<std::string>{"--cert", dir.write("chain.pem", issued.chain_pem).string(), "--key",
                                 dir.write("key.pem", issued.key_pem).string(), "--address", address, "--store",
                                 dir.path().string()});
    dns.command("add 300 beacon.test A " + address);
    dns.command("tc on");
    url = "https://beacon.test:" + std::to_string(relay->port("port")) + "/beacon";
  }

  BeaconRelayClient client(const std::string& relay_url) {
    return BeaconRelayClient(ex(), relay_url, tls, resolver, std::nullopt);
  }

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
  test_ca::TempDir dir;
  // It answers TXT questions for published names from the relay's store.
  FixtureProcess dns{fixture_program("dns_server"), {"--beacon-store", dir.path().string()}};
  std::unique_ptr<FixtureProcess> relay;
  std::shared_ptr<const pellok_http::TlsClientConfig> tls =
      *pellok_http::CaRootsConfig::custom_roots({ca.der()}).client_config();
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
  for (int i = 0; i < 500 && FixtureProcess::field(relay->command("counts"), "puts") != "1"; ++i) settle_for(10ms);
  ASSERT_EQ(FixtureProcess::field(relay->command("counts"), "puts"), "1");
  // The stored body is the packet without its key: signature, timestamp (of its own), DNS message.
  const auto expected = packet(key);
  const auto stored = FixtureProcess::field(relay->command("stored " + key.public_key().to_z32()), "hex");
  ASSERT_EQ(stored.size(), 2 * (expected.bytes().size() - 32));
  EXPECT_EQ(stored.substr(2 * 72), hex(std::span(expected.bytes()).subspan(32 + 72)));

  BeaconResolver resolver_service(ex(), client(url));
  auto stream = resolver_service.resolve(key.public_key());
  ASSERT_TRUE(stream);
  const auto item = finish(stream->next());
  ASSERT_TRUE(item && item->has_value());
  EXPECT_EQ((*item)->provenance, "beacon");
  EXPECT_EQ((*item)->endpoint_info, (pellok_dns::EndpointInfo{key.public_key(), data()}));
  EXPECT_FALSE(finish(stream->next()).has_value());
  EXPECT_GT(std::stoull(FixtureProcess::field(dns.command("counts"), "tcp")), 0U);

  // The published name holds the packet's records as TXT strings, one attribute each.
  const auto txt = finish(resolver.lookup_txt("_pellok." + key.public_key().to_z32() + ".test", 3s));
  ASSERT_TRUE(txt) << txt.error().to_string();
  EXPECT_EQ(*txt, (pellok_dns::TxtList{{"relay=https://relay.example/"}, {"addr=192.0.2.7:4000"}}));
}

TEST_F(BeaconRelayTest, ResolveFailuresByKind) {
  struct Case {
    const char* what;
    std::string command;  // to the relay before the resolve
    BeaconRelayErrc errc;
    unsigned status;
  };
  const auto other = SecretKey::from_bytes(std::array<std::uint8_t, 32>{9});
  const auto other_packet = packet(other);
  const Case cases[] = {
      {"no record", "", BeaconRelayErrc::HttpRequest, 404},
      {"busy", "fail 1 429", BeaconRelayErrc::HttpRequest, 429},
      {"another key's packet", "body-next " + hex(std::span(other_packet.bytes()).subspan(32)),
       BeaconRelayErrc::Verify, 0},
      {"71 bytes", "body-next " + std::string(142, 'a'), BeaconRelayErrc::Verify, 0},
      {"1073 bytes", "body-next " + std::string(2146, 'a'), BeaconRelayErrc::Verify, 0},
      {"endless body", "endless-next", BeaconRelayErrc::Verify, 0},
  };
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
  relay->command("fail 1 429");
  auto r = finish(c.publish(packet(key)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(BeaconRelayErrc::HttpRequest));
  EXPECT_EQ(http_status_of(r.error()), 429U);
  EXPECT_EQ(r.error().to_string().rfind("Error resolving http request", 0), 0U);

  // A relay that never answers holds an exchange for 30 seconds, no longer.
  relay->command("hang on");
  auto s = start(io_, kept(c.publish(packet(key))));
  settle_for(300ms);
  advance(29s);
  EXPECT_FALSE(s.done());
  advance(1s);
  ASSERT_TRUE(s.done());
  ASSERT_FALSE(s.get()->has_value());
  EXPECT_TRUE(s.get()->error().is(BeaconRelayErrc::HttpSend));
}

TEST_F(BeaconRelayTest, UrlsTakeTheKeyAsOneMoreSegment) {
  const auto z32 = key.public_key().to_z32();
  EXPECT_EQ(z32.size(), 52U);
  EXPECT_EQ(client("https://beacon.example/beacon").key_url(key.public_key()),
            "https://beacon.example/beacon/" + z32);
  EXPECT_EQ(client("mailto:someone@example.com").key_url(key.public_key()), std::nullopt);
  const auto r = finish(client("mailto:someone@example.com").resolve(key.public_key()));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(BeaconRelayErrc::InvalidRelayUrl));
  EXPECT_EQ(FixtureProcess::field(relay->command("counts"), "gets"), "0");
}

TEST_F(BeaconRelayTest, AnUnusableProxyIsDroppedAndTheEnvironmentsIsUsed) {
  EXPECT_EQ(BeaconRelayClient(ex(), url, tls, resolver, std::string("not a proxy")).proxy_url(), std::nullopt);
  ::setenv("https_proxy", "http://127.0.0.1:3128", 1);
  EXPECT_EQ(client(url).proxy_url(), std::optional<std::string>("http://127.0.0.1:3128"));
  ::unsetenv("https_proxy");
  EXPECT_EQ(client(url).proxy_url(), std::nullopt);
}

}  // namespace
}  // namespace pellok
