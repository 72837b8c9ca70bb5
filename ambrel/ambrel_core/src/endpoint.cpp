/*
 * Builds, watches and closes the peer endpoint of a host or a client. create_endpoint gathers the
 * key, TLS settings, relays, path preferences and address lookups in one builder, binds it, and
 * stores the result as the Network of a new EngineCore. The other functions work through that
 * Network: reach reads the relay and publication state, note_session and session_path share the
 * session list under its lock, and close_endpoint ends the endpoint before the core. Dialling
 * needs only a host key and the relay list, which is worked out afresh at each call.
 */
#include "endpoint.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "admission.hpp"
#include "pellok/beacon_builders.hpp"
#include "pellok/deployment.hpp"
#include "pellok/endpoint_builder.hpp"
#include "pellok_http/ca_roots.hpp"
#include "presence.hpp"
#include "reach_words.hpp"
#include "relay_check.hpp"
#include "runtime.hpp"

namespace ambrel_core::endpoint {
namespace {

// Placeholders for the deployment's relays: names under the reserved domain
// "invalid", which exist nowhere. A deployment names its relays with
// KR_RELAYS (pellok/deployment.hpp), which replaces all six.
constexpr std::array<std::string_view, 4> kDefaultRelayHosts = {
    "relay-na-east.pellok.invalid", "relay-na-west.pellok.invalid", "relay-eu.pellok.invalid",
    "relay-ap.pellok.invalid"};
constexpr std::array<std::string_view, 2> kProductRelayUrls = {"https://relay-eu.kestrune-ambrel.invalid/",
                                                               "https://relay-us.kestrune-ambrel.invalid/"};

pellok_relay::RelayConfig relay_at(pellok_base::RelayUrl url) {
  return pellok_relay::RelayConfig{std::move(url), pellok_relay::RelayQuicConfig{kRelayQuicPort}, std::nullopt};
}

// What the discovery relay's publisher and resolver read of the endpoint.
class SocketLookup final : public pellok::LookupEndpoint {
 public:
  // The socket is held by reference and must outlive this object; the key and the TLS settings are
  // shared.
  SocketLookup(pellok::Socket& socket, std::shared_ptr<const pellok::SecretKey> key,
               std::shared_ptr<const pellok_http::TlsClientConfig> tls)
      : socket_(socket), key_(std::move(key)), tls_(std::move(tls)) {}
  runtime::Executor executor() const override { return engine_runtime::executor(); }
  bool is_closed() const override { return socket_.shutdown().closed.load(); }
  pellok_dns::DnsResolver dns_resolver() const override { return socket_.dns_resolver(); }
  std::optional<std::string> proxy_url() const override { return std::nullopt; }
  std::shared_ptr<const pellok_http::TlsClientConfig> tls_config() const override { return tls_; }
  std::shared_ptr<const pellok::SecretKey> secret_key() const override { return key_; }

 private:
  pellok::Socket& socket_;
  std::shared_ptr<const pellok::SecretKey> key_;
  std::shared_ptr<const pellok_http::TlsClientConfig> tls_;
};

// Every incoming attempt at a client endpoint is refused at the transport.
boost::asio::awaitable<void> refuse_incoming(std::shared_ptr<Network> network) {
  // Runs until accept yields no attempt. The coroutine's own shared pointer keeps the Network, and
  // with it the endpoint, alive until then.
  for (;;) {
    auto next = network->endpoint.accept();
    auto attempt = co_await std::move(next);
    if (!attempt) co_return;
    attempt->refuse();
  }
}

// The TLS settings towards relay servers: the system's roots and the deployment's.
diagnostics::Result<std::shared_ptr<const pellok_http::TlsClientConfig>> relay_tls() {
  return pellok_http::CaRootsConfig::public_roots(pellok::extra_roots_from_environment()).client_config();
}

}  // namespace

quic::TransportConfig transport_config(Role role) {
  quic::TransportConfig c;
  // These limits bind the peer: it may have 16 bidirectional streams open at once and can open no
  // unidirectional ones.
  c.max_concurrent_bidi_streams = 16;
  c.max_concurrent_uni_streams = 0;
  // Only a host narrows the receive windows, which bound the unread data a peer can make it hold.
  // One stream may fill 1 MiB and the whole connection 2 MiB, so two full streams use up the
  // connection's allowance until the host reads. A client keeps the library's defaults.
  if (role == Role::Host) {
    c.stream_receive_window = 1'048'576;
    c.receive_window = 2'097'152;
    c.datagram_receive_buffer_size = 65'536;
  }
  return c;
}

std::shared_ptr<const pellok::PathSelector> path_selector() {
  auto s = std::make_shared<pellok::BiasedRttPathSelector>();
  s->set_bias(pellok::TransportKind::ip_v4(), pellok::TransportBias{pellok::TransportType::Primary, 0});
  // The bias is in nanoseconds and is added to the measured round trip: IPv6 at 22 ms counts as 19
  // ms and ranks ahead of IPv4 at 20 ms, while IPv6 at 24 ms counts as 21 ms and does not.
  s->set_bias(pellok::TransportKind::ip_v6(), pellok::TransportBias{pellok::TransportType::Primary, -3'000'000});
  // Backup places relays behind the primary kinds, so a relayed path with a shorter round trip
  // does not displace a working direct one.
  s->set_bias(pellok::TransportKind::relay(), pellok::TransportBias{pellok::TransportType::Backup, 0});
  return s;
}

pellok::BeaconPublisherBuilder discovery_publisher(std::string relay,
                                                   std::shared_ptr<pellok::PublishOutcome> outcome) {
  pellok::BeaconPublisherBuilder publisher;
  publisher.beacon_relay = std::move(relay);
  publisher.outcome = std::move(outcome);
  // Equal to kRecordTtl in discovery.hpp but not tied to it, so a change of the record lifetime
  // has to be made in both places.
  publisher.ttl = 30;
  publisher.republish_interval = std::chrono::seconds(300);
  // Anyone who knows the host's key can read its record: it names only relays, never the
  // host's own addresses. Peers learn those inside the encrypted connection.
  publisher.filter = pellok_base::AddrFilter::relay_only();
  return publisher;
}

pellok::BuiltInRelaysOnly discovery_resolver(std::string relay) {
  pellok::BuiltInRelaysOnly resolver;
  resolver.resolver.beacon_relay = std::move(relay);
  for (const auto& config : default_relay_map().relays()) resolver.relays.push_back(config->url);
  return resolver;
}

pellok_relay::RelayMap default_relay_map() {
  std::vector<pellok_relay::RelayConfig> configs;
  // A list from the environment is taken as it is, even an empty one; the built-in relays are not
  // added to it.
  if (auto named = pellok::relays_from_environment()) {
    for (auto& url : *named) configs.push_back(relay_at(std::move(url)));
    return pellok_relay::RelayMap(std::move(configs));
  }
  for (const auto host : kDefaultRelayHosts) {
    std::string text = "https://";
    text += host;
    // A text that does not parse as a relay URL is left out without an error, so the map can be
    // shorter than the tables.
    if (auto url = pellok_base::RelayUrl::parse(text)) configs.push_back(relay_at(std::move(*url)));
  }
  for (const auto text : kProductRelayUrls) {
    if (auto url = pellok_base::RelayUrl::parse(text)) configs.push_back(relay_at(std::move(*url)));
  }
  return pellok_relay::RelayMap(std::move(configs));
}

boost::asio::awaitable<Result<std::shared_ptr<EngineCore>>> create_endpoint(Bytes secret_key, Role role) {
  if (secret_key.size() != 32) co_return AmbrelError::invalid_key();
  Key secret{};
  std::copy(secret_key.begin(), secret_key.end(), secret.begin());
  // The parameter is this coroutine's own copy, overwritten as soon as its bytes are in the array.
  std::fill(secret_key.begin(), secret_key.end(), std::uint8_t{0});

  auto tls = relay_tls();
  if (!tls) co_return AmbrelError::bind(tls.error().to_string());

  const auto executor = engine_runtime::executor();
  const auto key = std::make_shared<const pellok::SecretKey>(pellok::SecretKey::from_bytes(secret));
  pellok::EndpointBuilder builder(executor);
  builder.secret_key(*key);
  builder.tls(*tls);
  builder.path_selector(path_selector());
  builder.net_reports(true);
  // Only a host gets a server configuration, offering the session and the control protocol on one
  // endpoint.
  if (role == Role::Host) {
    quic::ServerConfig server;
    server.alpn_protocols = {std::string(kSessionAlpn), std::string(kControlAlpn)};
    server.transport = transport_config(role);
    builder.quic_server(std::move(server));
  }
  // The discovery relay's publisher (host) and resolver, each choosing
  // production or staging as it is built; none without a configured relay.
  const auto discovery = pellok::DiscoveryRelays::from_environment().for_endpoint();
  // Stays null for a client and when no discovery relay is configured; the code after the bind
  // relies on that to decide whether there are publications to report.
  std::shared_ptr<pellok::PublishOutcome> published;
  if (discovery) {
    if (role == Role::Host) {
      published = std::make_shared<pellok::PublishOutcome>();
      builder.address_lookup(
          [publisher = discovery_publisher(*discovery, published), key, tls = *tls](pellok::Socket& socket) {
            return publisher.build(SocketLookup(socket, key, tls));
          },
          "beacon publisher");
    }
    // The relay list is read as the resolver is built.
    builder.address_lookup(
        [relay = *discovery, key, tls = *tls](pellok::Socket& socket) {
          return discovery_resolver(relay).build(SocketLookup(socket, key, tls));
        },
        "beacon resolver");
  }
  builder.relay_map(default_relay_map());
  builder.transport_config(transport_config(role));

  auto bind = builder.bind_endpoint();
  auto bound = co_await std::move(bind);
  if (!bound) co_return AmbrelError::bind(bound.error().to_string());

  // The core is made only after a successful bind, so a failed one leaves no half-built core
  // behind.
  auto core = std::make_shared<EngineCore>(secret);
  // Must follow the construction of the core, which reads the secret; wiping earlier would hand it
  // zeros.
  std::fill(secret.begin(), secret.end(), std::uint8_t{0});
  core->network = std::make_shared<Network>(role, std::move(*bound));
  if (published) {
    // The publisher holds the same outcome object, which is how reach sees the result of later
    // publications.
    core->network->discovery = std::move(published);
    core->network->discovery_url = *discovery;
  }
  // Spawned once the network is in place, since the task takes its own reference to it.
  if (role == Role::Client) engine_runtime::spawn(refuse_incoming(core->network));
  co_return core;
}

void Network::note_relay(const std::optional<pellok::RelayStatus>& status) {
  // A missing status keeps the stored failure, and so does one that is neither connected nor
  // carries a failure, as between two attempts. Only a connection clears it.
  if (!status) return;
  std::lock_guard lock(reach_mutex_);
  if (status->state.kind == pellok::RelayConnectionState::Kind::Connected) {
    relay_failure_.reset();
  } else if (const auto& failed = status->state.last_failure) {
    relay_failure_ = reach_words::failure(status->url.str(), failed->error, reach_words::Server::Relay);
  }
}

boost::asio::awaitable<HostReach> Network::reach() const {
  // Both fields start unset and stay so when nothing is wrong: a connected home relay leaves relay
  // empty, and a last publication without a failure leaves discovery empty.
  HostReach reach;
  const auto home = endpoint.socket()->home_relay_status().get();
  if (!home) {
    // No relay answered the report's probes: ask each why.
    auto tls = relay_tls();
    if (!tls) {
      reach.relay = "the relays' TLS settings cannot be made (" + tls.error().to_string() + ")";
    } else {
      auto asking = relay_check::why_no_relay(default_relay_map(), *tls, endpoint.socket()->dns_resolver());
      reach.relay = co_await std::move(asking);
    }
  } else if (home->state.kind != pellok::RelayConnectionState::Kind::Connected) {
    // note_relay writes the text under the same lock. The guard ends with this block, which has no
    // co_await, so the mutex is not held across a suspension.
    std::lock_guard lock(reach_mutex_);
    reach.relay = relay_failure_.value_or(home->url.str() + ": it has not accepted a relay connection yet");
  }
  if (discovery) {
    if (auto failed = discovery->last_failure()) {
      reach.discovery = reach_words::failure(discovery_url, *failed, reach_words::Server::Discovery);
    }
  }
  co_return reach;
}

boost::asio::awaitable<void> close_endpoint(std::shared_ptr<EngineCore> core) {
  if (core->network) {
    // The endpoint's close is awaited before the core is closed. The shared pointer taken by value
    // keeps the core alive during the wait.
    auto closing = core->network->endpoint.close();
    co_await std::move(closing);
  }
  core->close();
}

pellok::EndpointAddr dial_addr(const Key& host) {
  // The key must already be a valid public key, because the result is dereferenced without a test;
  // host_addr checks this before it calls here.
  auto id = pellok::EndpointId::from_bytes(host);
  pellok::EndpointAddr addr{*id, {}};
  if (const auto hint = presence::relay_hint(host)) {
    for (const auto& relay : default_relay_map().relays()) {
      // The hint counts only if it equals the URL of a known relay exactly. Otherwise the address
      // carries the key alone, and a host cannot steer a client to a relay outside the list.
      if (relay->url.str() == *hint) {
        addr.addrs.insert(pellok_base::PublishedAddr(relay->url));
        break;
      }
    }
  }
  return addr;
}

Result<pellok::EndpointAddr> host_addr(const Bytes& host_key) {
  if (host_key.size() != 32) return AmbrelError::invalid_key();
  Key k{};
  std::copy(host_key.begin(), host_key.end(), k.begin());
  if (!admission::valid_public_key(k)) return AmbrelError::invalid_key();
  return dial_addr(k);
}

void note_session(EngineCore& core, const Key& host, const pellok::EndpointConnection& connection) {
  if (!core.network) return;
  std::lock_guard lock(core.network->sessions_mutex);
  // The weak handle lets the connection close while it is listed. Several sessions to one host
  // each get an entry, and session_path weighs them together.
  core.network->sessions.push_back(SessionConnection{host, connection.inner().downgrade(), connection.paths()});
}

std::optional<SessionPath> session_path(EngineCore& core, const Key& host) {
  if (!core.network) return std::nullopt;
  std::lock_guard lock(core.network->sessions_mutex);
  auto& list = core.network->sessions;
  // A handle that can no longer be upgraded belongs to a connection that is gone. Clearing these
  // at each query, for all hosts, keeps the list from growing with ended sessions.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [](const SessionConnection& s) { return !s.connection.upgrade().has_value(); }),
             list.end());
  std::optional<SessionPath> best;
  for (const auto& s : list) {
    if (s.host != host || !s.paths) continue;
    switch (s.paths->selected_path_kind()) {
      case pellok::PathKind::Direct:
        // Nothing ranks above a direct path, so the search ends here. A relayed one is only
        // remembered: for a relayed session followed by a direct one the answer is Direct, in
        // either order.
        return SessionPath::Direct;
      case pellok::PathKind::Relayed:
        best = SessionPath::Relayed;
        break;
      default:
        break;
    }
  }
  return best;
}

}  // namespace ambrel_core::endpoint
