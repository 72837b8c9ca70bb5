/*
 * Builds the address-lookup services and the discovery client that talk to a beacon relay, from
 * builder settings, an endpoint and environment variables. The three build methods go through
 * BeaconResolverBuilder::client_for, which settles the DNS resolver, TLS setup and proxy, and they
 * pass its error on unchanged. The discovery part needs no endpoint: it reads its relay from the
 * environment and shares one client across the process.
 */
#include "pellok/beacon_builders.hpp"

#include <boost/url/parse.hpp>
#include <cstdlib>
#include <mutex>

#include "encoding/utf8.hpp"
#include "pellok/beacon_publisher.hpp"
#include "pellok/deployment.hpp"

namespace pellok {

namespace {

// A variable set to an empty string counts as not set.
std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

// A base URL the client can add the key to: http or https, with a host.
bool usable_relay_url(const std::string& text) {
  // parse_uri accepts only a URI with a scheme, so a bare host name is refused here already.
  const auto url = boost::urls::parse_uri(text);
  if (!url || !url->has_authority() || url->host().empty()) return false;
  const auto scheme = url->scheme();
  return scheme == "https" || scheme == "http";
}

}  // namespace

// A resolver set on the builder wins. Otherwise the endpoint's own is used, and the endpoint is
// asked whether it is closed before that resolver is fetched, so that a closed one gives
// EndpointClosed.
diagnostics::Result<BeaconRelayClient> BeaconResolverBuilder::client_for(const LookupEndpoint& endpoint) const {
  std::optional<pellok_dns::DnsResolver> resolver = dns_resolver;
  if (!resolver) {
    if (endpoint.is_closed()) return endpoint_closed_builder_error();
    resolver = endpoint.dns_resolver();
  }
  // The endpoint's proxy, or none: the builder's own gives way either way.
  return BeaconRelayClient(endpoint.executor(), beacon_relay, endpoint.tls_config(), std::move(*resolver),
                           endpoint.proxy_url());
}

diagnostics::Result<std::shared_ptr<AddressLookup>> BeaconResolverBuilder::build(const LookupEndpoint& endpoint) const {
  auto client = client_for(endpoint);
  if (!client) return std::move(client).error();
  return std::shared_ptr<AddressLookup>(std::make_shared<BeaconResolver>(endpoint.executor(), std::move(*client)));
}

diagnostics::Result<std::shared_ptr<AddressLookup>> BeaconPublisherBuilder::build(const LookupEndpoint& endpoint) const {
  // The publisher borrows client_for through a temporary resolver builder, so both services set up
  // their client by the same rules. The braces fill its fields by position: relay, DNS resolver,
  // proxy.
  auto client = BeaconResolverBuilder{beacon_relay, dns_resolver, proxy_url}.client_for(endpoint);
  if (!client) return std::move(client).error();
  return std::shared_ptr<AddressLookup>(make_beacon_publisher(endpoint.executor(), std::move(*client),
                                                              endpoint.secret_key(),
                                                              PublishSettings{ttl, republish_interval, outcome},
                                                              filter.value_or(pellok_base::AddrFilter{})));
}

diagnostics::Result<std::shared_ptr<AddressLookup>> BuiltInRelaysOnly::build(const LookupEndpoint& endpoint) const {
  auto client = resolver.client_for(endpoint);
  if (!client) return std::move(client).error();
  return std::shared_ptr<AddressLookup>(
      std::make_shared<KeepBuiltInRelays>(endpoint.executor(), std::move(*client), relays));
}

DiscoveryRelays DiscoveryRelays::from_environment() {
  return DiscoveryRelays{non_empty_env("KR_DISCOVERY_RELAY"), non_empty_env("KR_STAGING_DISCOVERY_RELAY")};
}

// Staging is chosen by any non-empty, valid UTF-8 value, so "0" or "false" select it too. The
// result is empty when the chosen relay is not configured; there is no fallback from one relay to
// the other.
std::optional<std::string> DiscoveryRelays::for_endpoint(const char* force_staging) const {
  const bool staging_forced =
      force_staging != nullptr && force_staging[0] != '\0' && encoding::is_valid_utf8(force_staging);
  return staging_forced ? staging : production;
}

std::optional<std::string> DiscoveryRelays::for_endpoint() const {
  return for_endpoint(std::getenv("PELLOK_FORCE_STAGING_RELAYS"));
}

// Returns null when the production relay is missing or unusable, or when the CA roots give no TLS
// setup. Callers have to handle a null client.
std::shared_ptr<const BeaconRelayClient> make_discovery_client(runtime::Executor executor,
                                                               const DiscoveryRelays& relays,
                                                               const pellok_http::CaRootsConfig& roots,
                                                               pellok_dns::DnsResolver resolver) {
  if (!relays.production || !usable_relay_url(*relays.production)) return nullptr;
  auto tls = roots.client_config();
  if (!tls) return nullptr;
  // No proxy of its own: the environment's, if any, as for every client without one.
  return std::make_shared<const BeaconRelayClient>(std::move(executor), *relays.production, std::move(*tls),
                                                   std::move(resolver), std::nullopt);
}

// The first call decides everything: its executor runs the client, and the environment is read
// then and not again. A null result is kept as well, so later calls get null without another try.
// Only an exception leaves the flag unset and lets the next call start over.
std::shared_ptr<const BeaconRelayClient> shared_discovery_client(runtime::Executor executor) {
  static std::once_flag once;
  static std::shared_ptr<const BeaconRelayClient> client;
  std::call_once(once, [&executor] {
    client = make_discovery_client(std::move(executor), DiscoveryRelays::from_environment(),
                                   pellok_http::CaRootsConfig::public_roots(extra_roots_from_environment()),
                                   pellok_dns::DnsResolver::create());
  });
  return client;
}

}  // namespace pellok
