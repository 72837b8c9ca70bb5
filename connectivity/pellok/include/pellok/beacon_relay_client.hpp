// The client of one discovery relay: an HTTPS service that keeps, for each endpoint key, the
// latest signed packet its owner published. publish() PUTs this endpoint's packet under its
// key; resolve() GETs another endpoint's packet and verifies it against the key asked for.
// Names resolve through the shared DnsResolver; every exchange is limited to 30 seconds so a
// silent relay cannot stall the publishing task. Failures are BeaconRelayErrors.
//
// Threads: a client is a set of settings; any number of requests may run at once on its
// executor. The address-lookup services below follow AddressLookup's rules.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/result.hpp"
#include "pellok/address_lookup.hpp"
#include "pellok/beacon_publisher.hpp"
#include "pellok_dns/beacon.hpp"
#include "pellok_dns/dns_resolver.hpp"
#include "pellok_http/http_client.hpp"
#include "pellok_relay/relay_map.hpp"
#include "runtime/executor.hpp"
#include "runtime/stream.hpp"

namespace pellok {

using pellok_base::RelayUrl;

inline constexpr std::chrono::seconds kBeaconExchangeLimit{30};
// A relay payload: signature, timestamp and at most 1000 bytes of DNS message.
inline constexpr std::size_t kMaxRelayPayload = 1072;

class BeaconRelayClient {
 public:
  // `proxy_url`: every request goes through it; one that cannot be used as a proxy is dropped.
  // Without one the environment's proxy for the relay's scheme (https_proxy, http_proxy,
  // all_proxy, in either case) is used when set.
  BeaconRelayClient(runtime::Executor executor, std::string beacon_relay_url,
                    std::shared_ptr<const pellok_http::TlsClientConfig> tls, pellok_dns::DnsResolver resolver,
                    std::optional<std::string> proxy_url);

  // PUT of the packet without its first 32 bytes (the key is in the URL); a 2xx status is
  // success. InvalidRelayUrl, HttpSend (no answer, or none within the limit) or HttpRequest.
  runtime::Awaitable<diagnostics::Result<void>> publish(const SignedPacket& packet) const;
  // GET of `key`'s packet, verified for `key`. InvalidRelayUrl, HttpSend, HttpRequest, or
  // Verify (a body that is no packet of this key, or longer than kMaxRelayPayload).
  runtime::Awaitable<diagnostics::Result<SignedPacket>> resolve(const EndpointId& key) const;

  // The relay URL with the key's 52-character z-base-32 text as one more path segment; none
  // when the URL cannot take a path segment.
  [[nodiscard]] std::optional<std::string> key_url(const EndpointId& key) const;
  [[nodiscard]] const std::string& beacon_relay_url() const noexcept { return url_; }
  [[nodiscard]] const std::optional<std::string>& proxy_url() const noexcept { return client_->config().proxy_url; }

 private:
  std::string url_;
  std::shared_ptr<pellok_http::HttpClient> client_;
};

// Resolves other endpoints through a discovery relay: one result with provenance "beacon".
class BeaconResolver final : public AddressLookup {
 public:
  BeaconResolver(runtime::Executor executor, BeaconRelayClient client);
  void publish(const EndpointData&) override {}
  std::optional<AddressLookupStream> resolve(const EndpointId& id) override;

 private:
  runtime::Executor executor_;
  std::shared_ptr<const BeaconRelayClient> client_;
};

// A BeaconResolver whose results name, of relays, only those in `relays` (IP and custom
// addresses and user data pass unchanged).
class KeepBuiltInRelays final : public AddressLookup {
 public:
  KeepBuiltInRelays(runtime::Executor executor, BeaconRelayClient client, std::vector<RelayUrl> relays);
  void publish(const EndpointData&) override {}
  std::optional<AddressLookupStream> resolve(const EndpointId& id) override;

 private:
  runtime::Executor executor_;
  std::shared_ptr<const BeaconRelayClient> client_;
  std::shared_ptr<const std::vector<RelayUrl>> relays_;
};

// The publisher of this endpoint's data on the client's relay.
[[nodiscard]] std::shared_ptr<BeaconPublisher> make_beacon_publisher(runtime::Executor executor, BeaconRelayClient client,
                                                                     std::shared_ptr<const SecretKey> key,
                                                                     PublishSettings settings,
                                                                     pellok_base::AddrFilter filter);

}  // namespace pellok
