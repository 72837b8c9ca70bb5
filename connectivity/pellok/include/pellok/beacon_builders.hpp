// Attaching a discovery relay to an endpoint: the builders of its publisher and resolver (each
// makes its service for one endpoint, with the endpoint's DNS resolver, proxy and TLS settings),
// the discovery relays this build is configured with, and the process-wide client of the
// production relay that the engine uses for its own records.
//
// Threads: builders are plain settings. build() may be called from any thread; the service it
// returns runs its work on the endpoint's executor. shared_discovery_client() may be called
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/result.hpp"
#include "pellok/address_lookup.hpp"
#include "pellok/beacon_relay_client.hpp"
#include "pellok_base/endpoint_addr.hpp"
#include "pellok_base/key.hpp"
#include "pellok_dns/dns_resolver.hpp"
#include "pellok_http/ca_roots.hpp"
#include "runtime/executor.hpp"

namespace pellok {

using pellok_base::SecretKey;

// What a builder reads of the endpoint it builds for. The socket gives its own; tests fake it.
class LookupEndpoint {
 public:
  virtual ~LookupEndpoint() = default;
  [[nodiscard]] virtual runtime::Executor executor() const = 0;
  // True once the endpoint has closed: it then lends its DNS resolver to nobody.
  [[nodiscard]] virtual bool is_closed() const = 0;
  [[nodiscard]] virtual pellok_dns::DnsResolver dns_resolver() const = 0;
  [[nodiscard]] virtual std::optional<std::string> proxy_url() const = 0;
  [[nodiscard]] virtual std::shared_ptr<const pellok_http::TlsClientConfig> tls_config() const = 0;
  [[nodiscard]] virtual std::shared_ptr<const SecretKey> secret_key() const = 0;
};

// Publishes the endpoint's data on `beacon_relay`.
struct BeaconPublisherBuilder {
  std::string beacon_relay;
  std::uint32_t ttl = 30;
  std::chrono::seconds republish_interval{300};
  std::optional<pellok_base::AddrFilter> filter;
  // None: the endpoint's.
  std::optional<pellok_dns::DnsResolver> dns_resolver;
  // Replaced by the endpoint's proxy (an endpoint without one gives a client without one).
  std::optional<std::string> proxy_url;
  // Told each publication's result when set.
  std::shared_ptr<PublishOutcome> outcome;

  // The publisher, whose publishing task stops when it goes. Without a DNS resolver of its own,
  // fails with AddressLookupBuilderErrc::EndpointClosed on a closed endpoint.
  [[nodiscard]] diagnostics::Result<std::shared_ptr<AddressLookup>> build(const LookupEndpoint& endpoint) const;
};

// Resolves other endpoints through `beacon_relay`.
struct BeaconResolverBuilder {
  std::string beacon_relay;
  std::optional<pellok_dns::DnsResolver> dns_resolver;
  std::optional<std::string> proxy_url;

  // A BeaconResolver; fails as BeaconPublisherBuilder::build does.
  [[nodiscard]] diagnostics::Result<std::shared_ptr<AddressLookup>> build(const LookupEndpoint& endpoint) const;
  // The endpoint's client of the relay, as both builders make it.
  [[nodiscard]] diagnostics::Result<BeaconRelayClient> client_for(const LookupEndpoint& endpoint) const;
};

// The engine's resolver: results that name, of relays, only those of the engine's relay map.
struct BuiltInRelaysOnly {
  BeaconResolverBuilder resolver;
  std::vector<RelayUrl> relays;

  // KeepBuiltInRelays; fails as BeaconPublisherBuilder::build does.
  [[nodiscard]] diagnostics::Result<std::shared_ptr<AddressLookup>> build(const LookupEndpoint& endpoint) const;
};

// The discovery relays this build is configured with: base URLs such as
// "https://beacon.example/beacon". None configured: no discovery.
struct DiscoveryRelays {
  std::optional<std::string> production;
  std::optional<std::string> staging;

  // From the environment: KR_DISCOVERY_RELAY and KR_STAGING_DISCOVERY_RELAY (empty counts as unset).
  static DiscoveryRelays from_environment();
  // The relay of an endpoint's own publisher and resolver: staging when `force_staging` (the
  // value of PELLOK_FORCE_STAGING_RELAYS, null when unset) is non-empty valid UTF-8, production
  // otherwise.
  [[nodiscard]] std::optional<std::string> for_endpoint(const char* force_staging) const;
  // The same, reading PELLOK_FORCE_STAGING_RELAYS.
  [[nodiscard]] std::optional<std::string> for_endpoint() const;
};

// The process-wide client of the production discovery relay (whatever the staging switch says),
// made on first use from DiscoveryRelays::from_environment(), with the system's trust store and
// the deployment's extra roots (deployment.hpp), a
// default DnsResolver and no proxy, and kept for the life of the process; concurrent first
// callers wait for the one creation. Null (for good) when no production relay is configured,
// its URL is not an http(s) URL with a host, or the TLS settings cannot be made. The executor of
// the first call serves every request: it must live as long as the process (the engine's).
[[nodiscard]] std::shared_ptr<const BeaconRelayClient> shared_discovery_client(runtime::Executor executor);

// How the process-wide client is made, for tests: the same rules over given relays and trust.
[[nodiscard]] std::shared_ptr<const BeaconRelayClient> make_discovery_client(
    runtime::Executor executor, const DiscoveryRelays& relays, const pellok_http::CaRootsConfig& roots,
    pellok_dns::DnsResolver resolver);

}  // namespace pellok
