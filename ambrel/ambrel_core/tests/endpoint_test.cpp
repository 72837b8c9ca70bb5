// The engine's endpoint settings: the transport limits of each role, the path biases, the relay
// map, the dial address, the discovery relay's publisher and resolver, and, on live loopback
// endpoints, which application protocols a host takes, a client's refusal of every incoming
// attempt, and the host's own report of what keeps others from reaching it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ambrel_core/contract.hpp"
#include "ambrel_core/ffi.h"
#include "call_result.hpp"
#include "crypto/crypto.hpp"
#include "crypto/ed25519.hpp"
#include "endpoint.hpp"
#include "engine_calls.hpp"
#include "objects.hpp"
#include "pellok/beacon_builders.hpp"
#include "presence.hpp"
#include "runtime.hpp"

namespace ambrel_core::endpoint {
namespace {

using namespace std::chrono_literals;
using pellok_base::PublishedAddr;
using pellok_base::RelayUrl;
using pellok_base::SocketAddr;

// Sets an environment variable for one scope, then restores what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

RelayUrl url(const char* text) {
  return *RelayUrl::parse(text);
}

TEST(EndpointSettingsTest, EachRoleHasItsTransportLimits) {
  const quic::TransportConfig defaults;
  struct Case {
    Role role;
    std::uint64_t stream_window;
    std::uint64_t connection_window;
    std::optional<std::size_t> datagram_buffer;
  };
  const Case cases[] = {
      {Role::Host, 1'048'576, 2'097'152, 65'536},
      {Role::Client, defaults.stream_receive_window, defaults.receive_window, defaults.datagram_receive_buffer_size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role == Role::Host ? "host" : "client");
    const auto t = transport_config(c.role);
    // A peer may open 16 bidirectional streams at once and no unidirectional one.
    EXPECT_EQ(t.max_concurrent_bidi_streams, 16u);
    EXPECT_EQ(t.max_concurrent_uni_streams, 0u);
    EXPECT_EQ(t.stream_receive_window, c.stream_window);
    EXPECT_EQ(t.receive_window, c.connection_window);
    EXPECT_EQ(t.datagram_receive_buffer_size, c.datagram_buffer);
    // Everything else is the transport's default, which both peers rely on.
    EXPECT_EQ(t.max_idle_timeout, defaults.max_idle_timeout);
    EXPECT_EQ(t.initial_rtt, defaults.initial_rtt);
  }
}

TEST(EndpointSettingsTest, DirectPathsComeFirstAndIpv6CountsThreeMillisecondsFaster) {
  const auto selector = path_selector();
  const auto id = pellok_base::SecretKey::generate().public_key();
  const pellok::TransportAddr v4(SocketAddr::v4({192, 0, 2, 1}, 7));
  const pellok::TransportAddr v6(*SocketAddr::parse("[2001:db8::1]:7"));
  const pellok::TransportAddr relayed(url("https://relay.example/"), id);
  const std::vector<pellok::PathCandidate> ip_paths = {{v4, 20ms}, {v6, 22ms}};
  EXPECT_EQ(selector->select(ip_paths, std::nullopt), v6);  // 22 - 3 < 20
  const std::vector<pellok::PathCandidate> slower_v6 = {{v4, 20ms}, {v6, 24ms}};
  EXPECT_EQ(selector->select(slower_v6, std::nullopt), v4);
  for (const auto relay_rtt : {1ms, 500ms}) {
    const std::vector<pellok::PathCandidate> with_relay = {{relayed, relay_rtt}, {v4, 300ms}};
    EXPECT_EQ(selector->select(with_relay, std::nullopt), v4) << relay_rtt.count();
  }
}

TEST(EndpointSettingsTest, TheRelayMapHoldsSixRelaysWithAddressDiscoveryOrThoseTheDeploymentNames) {
  {
    const ScopedEnv unset("KR_RELAYS", nullptr);
    const auto relays = default_relay_map().relays();
    ASSERT_EQ(relays.size(), 6u);
    for (const auto& r : relays) {
      SCOPED_TRACE(r->url.str());
      EXPECT_EQ(r->url.str().rfind("https://", 0), 0u);
      ASSERT_TRUE(r->quic.has_value());
      EXPECT_EQ(r->quic->port, kRelayQuicPort);
      EXPECT_FALSE(r->auth_token.has_value());
    }
  }
  // Equal URLs become one entry.
  const ScopedEnv named("KR_RELAYS", "https://relay-a.test/ https://relay-b.test/,https://relay-a.test/");
  const auto relays = default_relay_map().relays();
  ASSERT_EQ(relays.size(), 2u);
  EXPECT_EQ(relays[0]->url, url("https://relay-a.test/"));
  EXPECT_EQ(relays[1]->url, url("https://relay-b.test/"));
  EXPECT_EQ(relays[1]->quic->port, kRelayQuicPort);
}

TEST(EndpointSettingsTest, TheDialAddressCarriesTheHintedRelayOnlyWhenItIsOneOfTheMap) {
  const ScopedEnv named("KR_RELAYS", "https://relay-a.test/ https://relay-b.test/");
  const std::uint64_t now = 1'700'000'000'000'000;
  struct Case {
    const char* name;
    std::optional<std::string> hint;
    std::optional<RelayUrl> expected;
  };
  const Case cases[] = {
      {"no hint", std::nullopt, std::nullopt},
      {"a relay of the map", "https://relay-b.test/", url("https://relay-b.test/")},
      {"another relay", "https://relay-elsewhere.test/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Key seed{};
    crypto::random_fill(seed);
    const Key key = crypto::ed25519_public_key(seed);
    if (c.hint) {
      ASSERT_TRUE(presence::observe(key, presence::Record{now, c.hint}, now));
    }
    const auto addr = dial_addr(key);
    EXPECT_EQ(addr.id.bytes(), key);
    if (c.expected) {
      EXPECT_EQ(addr.addrs, (std::set<PublishedAddr>{PublishedAddr(*c.expected)}));
    } else {
      EXPECT_TRUE(addr.addrs.empty());
    }
  }
  EXPECT_FALSE(host_addr(Bytes(31, 1)).has_value());
  EXPECT_FALSE(host_addr(Bytes(33, 1)).has_value());
}

// The record a host publishes can be read by anyone who knows its key: it names the host's relays
// and nothing else. A record names relays that are not the engine's: they are left out.
TEST(EndpointSettingsTest, TheDiscoveryRelayHearsOnlyOfRelaysAndGivesOnlyTheEnginesRelays) {
  const ScopedEnv named("KR_RELAYS", "https://relay-a.test/ https://relay-b.test/");
  const auto publisher = discovery_publisher("https://beacon.test/beacon");
  EXPECT_EQ(publisher.beacon_relay, "https://beacon.test/beacon");
  EXPECT_EQ(publisher.ttl, 30u);
  EXPECT_EQ(publisher.republish_interval, 300s);
  EXPECT_FALSE(publisher.dns_resolver.has_value());
  EXPECT_FALSE(publisher.proxy_url.has_value());
  ASSERT_TRUE(publisher.filter.has_value());
  const pellok_base::EndpointData own{
      {PublishedAddr(SocketAddr::v4({192, 168, 1, 20}, 4000)), PublishedAddr(url("https://relay-a.test/")),
       PublishedAddr(*SocketAddr::parse("[2001:db8::20]:4000")), PublishedAddr(SocketAddr::v4({203, 0, 113, 9}, 61000))},
      std::nullopt};
  const auto published = publisher.filter->apply(own);
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(published->addrs, (std::vector<PublishedAddr>{PublishedAddr(url("https://relay-a.test/"))}));

  const auto resolver = discovery_resolver("https://beacon.test/beacon");
  EXPECT_EQ(resolver.resolver.beacon_relay, "https://beacon.test/beacon");
  EXPECT_FALSE(resolver.resolver.dns_resolver.has_value());
  EXPECT_FALSE(resolver.resolver.proxy_url.has_value());
  EXPECT_EQ(resolver.relays, (std::vector<RelayUrl>{url("https://relay-a.test/"), url("https://relay-b.test/")}));
}

// Two engine endpoints on this machine, without relays that answer or a discovery relay: the
// client dials the host at its loopback address.
class LiveEndpointTest : public ::testing::Test {
 protected:
  // Runs `body` on the engine runtime and waits for it, at most a minute.
  template <class T>
  std::optional<T> on_engine(boost::asio::awaitable<T> body) {
    auto done = boost::asio::co_spawn(engine_runtime::executor(), std::move(body), boost::asio::use_future);
    if (done.wait_for(60s) != std::future_status::ready) return std::nullopt;
    return done.get();
  }

  ScopedEnv relays_{"KR_RELAYS", "https://relay-a.invalid/"};
  ScopedEnv discovery_{"KR_DISCOVERY_RELAY", nullptr};
};

struct Outcome {
  bool session = false;     // the client's session connection came up
  bool other = false;       // a connection under another protocol came up
  bool host_dial = false;   // the host's dial to the client came up
  std::vector<std::string> accepted;  // the protocols the host's connections came up with
  std::string failure;
};

boost::asio::awaitable<void> accept_all(std::shared_ptr<Network> network, std::shared_ptr<Outcome> out) {
  for (int i = 0; i < 100; ++i) {
    auto next = network->endpoint.accept();
    auto incoming = co_await std::move(next);
    if (!incoming) co_return;
    auto accepting = incoming->accept();
    auto connection = co_await std::move(accepting);
    if (connection) out->accepted.push_back(connection->alpn());
  }
}

pellok::EndpointAddr loopback_addr(const Network& network) {
  const auto& socket = network.endpoint.socket();
  const auto port = socket->transport().ip().v4.at(0)->local_addr().port();
  pellok::EndpointAddr addr{socket->id(), {}};
  addr.addrs.insert(PublishedAddr(SocketAddr::v4({127, 0, 0, 1}, port)));
  return addr;
}

boost::asio::awaitable<std::shared_ptr<Outcome>> dial_around() {
  auto out = std::make_shared<Outcome>();
  auto host_made = co_await create_endpoint(Bytes(32, 0x11), Role::Host);
  auto client_made = co_await create_endpoint(Bytes(32, 0x22), Role::Client);
  if (!host_made || !client_made) {
    out->failure = "bind failed";
    co_return out;
  }
  auto host = *host_made;
  auto client = *client_made;
  engine_runtime::spawn(accept_all(host->network, out));
  auto session = co_await client->network->endpoint.connect(loopback_addr(*host->network), std::string(kSessionAlpn));
  out->session = session.has_value();
  if (session) session->inner().close(0, "");
  auto other = co_await client->network->endpoint.connect(loopback_addr(*host->network), "kestrune/ambrel/other/0");
  out->other = other.has_value();
  auto back = co_await host->network->endpoint.connect(loopback_addr(*client->network), std::string(kSessionAlpn));
  out->host_dial = back.has_value();
  co_await close_endpoint(client);
  co_await close_endpoint(host);
  co_return out;
}

TEST_F(LiveEndpointTest, AHostTakesTheEnginesTwoProtocolsOnlyAndAClientRefusesEveryAttempt) {
  const auto out = on_engine(dial_around());
  ASSERT_TRUE(out.has_value()) << "the dials did not end";
  ASSERT_EQ((*out)->failure, "");
  EXPECT_TRUE((*out)->session);
  EXPECT_FALSE((*out)->other);
  EXPECT_EQ((*out)->accepted, (std::vector<std::string>{std::string(kSessionAlpn)}));
  EXPECT_FALSE((*out)->host_dial);
}

TEST_F(LiveEndpointTest, ASecretKeyOfAnotherLengthIsRefusedBeforeAnythingIsBound) {
  for (const std::size_t size : {31u, 33u, 0u}) {
    const auto made = on_engine(create_endpoint(Bytes(size, 1), Role::Host));
    ASSERT_TRUE(made.has_value());
    ASSERT_FALSE(made->has_value()) << size;
    EXPECT_EQ(made->error(), AmbrelError::invalid_key()) << size;
  }
}

// ambrel_core_host_reach, the export this system adds outside the versioned contract: it is no
// interface item, and it answers through the boundary as the host methods of the contract do.
class HostReachExportTest : public LiveEndpointTest {};

TEST_F(HostReachExportTest, IsNoContractItemAndTellsWhatKeepsOthersOut) {
  EXPECT_EQ(contract::kVersion, 30u);
  for (const auto& item : contract::kItems) EXPECT_EQ(item.name.find("reach"), std::string_view::npos) << item.name;

  EngineCallStatus st{};
  const auto bound = test::await_u64(ambrel_core_host_bind(test::buffer_of(test::counted(Bytes(32, 0x33)))));
  ASSERT_TRUE(bound.ok()) << test::error_text(bound);
  const auto host = bound.value;
  const auto read = test::await_buffer(ambrel_core_host_reach(ambrel_core_host_clone(host, &st)));
  ASSERT_TRUE(read.ok()) << test::error_text(read);
  // Two optional texts, the relay's problem and the discovery relay's. No relay answers here,
  // which is told in words; no discovery relay is named, so nothing is told of one.
  const Bytes& b = read.value;
  ASSERT_GE(b.size(), 6u);
  EXPECT_EQ(b[0], 1);
  const std::size_t n = (std::size_t{b[1]} << 24) | (std::size_t{b[2]} << 16) | (std::size_t{b[3]} << 8) | b[4];
  EXPECT_GT(n, 0u);
  ASSERT_EQ(b.size(), 5 + n + 1);
  EXPECT_EQ(b.back(), 0);

  // A client's handle, or a host's that was released, is refused as by every host method.
  const auto client = make_offline_client(Key{});
  const auto released = make_offline_host(Key{});
  ambrel_core_host_free(released, &st);
  for (const std::uint64_t refused : {client, released}) {
    const auto stale = test::await_buffer(ambrel_core_host_reach(refused));
    EXPECT_EQ(stale.code, 2);
    EXPECT_EQ(std::string(stale.error.begin(), stale.error.end()), ffi::kStaleHandle);
  }
  EXPECT_TRUE(test::await_void(ambrel_core_host_close(ambrel_core_host_clone(host, &st))).ok());
  ambrel_core_host_free(host, &st);
  ambrel_core_client_free(client, &st);
  EXPECT_EQ(st.code, 0);
}

}  // namespace
}  // namespace ambrel_core::endpoint
