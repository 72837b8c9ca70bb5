/*
 * Publishes and fetches signed packets over HTTP, with the key as the last path segment of the
 * relay's URL. BeaconRelayClient sets up the HTTP client and prepares each request; publish_with
 * and resolve_with run it and turn transport failures, bad statuses and bad packets into distinct
 * errors. The lookup services wrap a resolve in a stream that gives one result and then ends, and
 * the publisher gets an upload function bound to a shared client. Client, URL and body are passed
 * to the coroutines by value, so a request does not depend on the object that started it.
 */
#include "pellok/beacon_relay_client.hpp"

#include <cstdlib>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "pellok/beacon_relay_error.hpp"
#include "pellok/http_resolver_adapter.hpp"
#include "pellok_http/url.hpp"
#include "runtime/task.hpp"
#include "runtime/until.hpp"

namespace pellok {

namespace {

namespace http = pellok_http::http;

// The proxy needs an http or https scheme, a host and a port that url_port can determine.
bool usable_proxy(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  return (parsed->scheme() == "http" || parsed->scheme() == "https") && !parsed->encoded_host().empty() &&
         pellok_http::url_port(*parsed).has_value();
}

// The scheme-specific variable goes before the general one, and lower case before upper: for an
// http relay the order is http_proxy, HTTP_PROXY, all_proxy, ALL_PROXY. An empty or unusable value
// is passed over and the next name is tried.
std::optional<std::string> environment_proxy(const std::string& relay_url) {
  const auto parsed = boost::urls::parse_uri(relay_url);
  // A relay URL that does not parse is treated as https; the requests themselves fail later, in
  // key_url.
  const bool https = !parsed || parsed->scheme() != "http";
  const char* names[] = {https ? "https_proxy" : "http_proxy", https ? "HTTPS_PROXY" : "HTTP_PROXY", "all_proxy",
                         "ALL_PROXY"};
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0' && usable_proxy(value)) return std::string(value);
  }
  return std::nullopt;
}

diagnostics::Error send_error(diagnostics::Error source) {
  return diagnostics::Error(BeaconRelayErrc::HttpSend).with_source(std::move(source));
}

// One exchange under the limit; the HTTP client's error, or a time-out.
runtime::Awaitable<diagnostics::Result<pellok_http::Response>> exchange(std::shared_ptr<pellok_http::HttpClient> client,
                                                                       http::verb method, std::string url,
                                                                       std::string body) {
  auto op = client->send(method, url, {}, std::move(body));
  // An empty result means the limit ran out, which is reported as an HTTP time-out. Callers then
  // wrap it like other transport errors.
  auto r = co_await runtime::within(kBeaconExchangeLimit, std::move(op));
  if (!r) co_return diagnostics::Error(pellok_http::HttpErrc::Timeout);
  co_return std::move(*r);
}

runtime::Awaitable<diagnostics::Result<void>> publish_with(std::shared_ptr<pellok_http::HttpClient> client,
                                                          std::optional<std::string> url, std::string relay_url,
                                                          std::string body) {
  // An unusable relay URL shows up here, as the result of the request, because the client's
  // constructor does not report it.
  if (!url) co_return invalid_relay_url(relay_url);
  auto op = exchange(std::move(client), http::verb::put, std::move(*url), std::move(body));
  auto answer = co_await std::move(op);
  if (!answer) co_return send_error(std::move(answer).error());
  const unsigned status = answer->result_int();
  // Only 2xx counts as success: 204 passes, while a 304 that reaches this point is an error.
  if (status < 200 || status > 299) co_return http_request_error(status);
  co_return diagnostics::Result<void>{};
}

// Failures fall into separate groups: a bad relay URL, a failed exchange, a status outside 2xx,
// and a payload that is no valid packet for the key.
runtime::Awaitable<diagnostics::Result<SignedPacket>> resolve_with(std::shared_ptr<pellok_http::HttpClient> client,
                                                                  std::optional<std::string> url,
                                                                  std::string relay_url, EndpointId key) {
  if (!url) co_return invalid_relay_url(relay_url);
  auto op = exchange(std::move(client), http::verb::get, std::move(*url), {});
  auto answer = co_await std::move(op);
  if (!answer) {
    // A body beyond the largest packet is no packet: refused unread.
    if (answer.error().is(pellok_http::HttpErrc::BodyTooLarge)) {
      co_return diagnostics::Error(BeaconRelayErrc::Verify).with_source(std::move(answer).error());
    }
    co_return send_error(std::move(answer).error());
  }
  const unsigned status = answer->result_int();
  if (status < 200 || status > 299) co_return http_request_error(status);
  const auto& body = answer->body();
  // The key is the one that was asked for, not one taken from the answer, so the payload is
  // checked against the remote being looked up.
  auto packet = SignedPacket::from_relay_payload(
      key, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  if (!packet) co_return diagnostics::Error(BeaconRelayErrc::Verify).with_source(std::move(packet).error());
  co_return std::move(*packet);
}

// Runs one resolve and yields its result as a lookup item (or a service error).
runtime::Awaitable<void> resolve_into(std::shared_ptr<const BeaconRelayClient> client, EndpointId id,
                                      std::shared_ptr<const std::vector<RelayUrl>> keep_relays,
                                      runtime::StreamProducer<AddressLookupResult> out) {
  auto op = client->resolve(id);
  auto packet = co_await std::move(op);
  if (!packet) {
    out.yield(service_error("beacon", std::move(packet).error()));
    // Each path yields once and then finishes. AddressLookupMerge waits for the end of every
    // stream before it reports NoResults, so a stream left open would hold up that report.
    out.finish();
    co_return;
  }
  auto info = EndpointInfo::from_signed_packet(*packet);
  if (!info) {
    out.yield(service_error("beacon", std::move(info).error()));
    out.finish();
    co_return;
  }
  // Without a list all addresses stay. With one, relay addresses that are not on it are dropped
  // and other kinds are kept; an empty list drops every relay address.
  if (keep_relays) {
    std::vector<pellok_base::PublishedAddr> kept;
    for (auto& addr : info->data.addrs) {
      if (const auto* relay = addr.relay()) {
        bool known = false;
        // The identity test comes before the comparison by value, and once known is true neither
        // runs again.
        for (const auto& r : *keep_relays) known = known || r.same_object(*relay) || r == *relay;
        if (!known) continue;
      }
      kept.push_back(addr);
    }
    // The list may now be empty. The item is yielded all the same and counts as a find.
    info->data.addrs = std::move(kept);
  }
  out.yield(AddressLookupItem{std::move(*info), "beacon"});
  out.finish();
}

// Starts the request at once in a task of its own and returns the stream that will carry its
// result. Both lookup services use it and differ only in keep_relays.
AddressLookupStream start_resolve(const runtime::Executor& executor, std::shared_ptr<const BeaconRelayClient> client,
                                  const EndpointId& id, std::shared_ptr<const std::vector<RelayUrl>> keep_relays) {
  auto [producer, stream] = runtime::make_stream<AddressLookupResult>();
  // The handle is shared with the termination callback, which keeps it after this function returns
  // and needs it to abort the task.
  auto task = std::make_shared<runtime::Task<void>>(
      runtime::spawn(executor, resolve_into(std::move(client), id, std::move(keep_relays), producer)));
  // Dropping the stream stops the request wherever it is.
  producer.on_termination([task](runtime::StreamTermination) { task->abort(); });
  // A structured binding is not moved implicitly on return, so the move has to be written out.
  return std::move(stream);
}

}  // namespace

BeaconRelayClient::BeaconRelayClient(runtime::Executor executor, std::string beacon_relay_url,
                                     std::shared_ptr<const pellok_http::TlsClientConfig> tls,
                                     pellok_dns::DnsResolver resolver, std::optional<std::string> proxy_url)
    : url_(std::move(beacon_relay_url)) {
  pellok_http::HttpClientConfig config;
  config.tls = std::move(tls);
  config.resolver = HttpResolverAdapter(std::move(resolver)).name_resolver();
  // An explicit proxy rules out the environment's, even when it is unusable: the client then goes
  // without one. Only when none is given are the environment variables read.
  if (proxy_url) {
    if (usable_proxy(*proxy_url)) config.proxy_url = std::move(proxy_url);
  } else {
    config.proxy_url = environment_proxy(url_);
  }
  // A longer answer fails with BodyTooLarge, which resolve_with reports as a Verify error and
  // publish_with as a send error.
  config.limits.body_limit = kMaxRelayPayload;
  client_ = std::make_shared<pellok_http::HttpClient>(std::move(executor), std::move(config));
}

// Adds the key behind the path the relay URL already has: a path of /a becomes /a/ followed by the
// key in z32 form. Empty when the URL does not parse or has no authority.
std::optional<std::string> BeaconRelayClient::key_url(const EndpointId& key) const {
  auto parsed = boost::urls::parse_uri(url_);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  // The parsed value is a read-only view of url_, so the path is extended on a copy.
  boost::urls::url url = *parsed;
  url.segments().push_back(key.to_z32());
  return std::string(url.buffer());
}

runtime::Awaitable<diagnostics::Result<void>> BeaconRelayClient::publish(const SignedPacket& packet) const {
  const auto& bytes = packet.bytes();
  // The body leaves out the packet's first 32 bytes; the public key travels in the URL. It is
  // copied here, so the packet need not outlive this call.
  std::string body(reinterpret_cast<const char*>(bytes.data()) + 32, bytes.size() - 32);
  return publish_with(client_, key_url(packet.public_key()), url_, std::move(body));
}

runtime::Awaitable<diagnostics::Result<SignedPacket>> BeaconRelayClient::resolve(const EndpointId& key) const {
  return resolve_with(client_, key_url(key), url_, key);
}

// The client is shared so that a running resolve can keep it after the resolver itself is gone.
BeaconResolver::BeaconResolver(runtime::Executor executor, BeaconRelayClient client)
    : executor_(std::move(executor)), client_(std::make_shared<const BeaconRelayClient>(std::move(client))) {}

std::optional<AddressLookupStream> BeaconResolver::resolve(const EndpointId& id) {
  // The null list turns relay filtering off. A stream is returned for any id, so failures arrive
  // through it as service errors.
  return start_resolve(executor_, client_, id, nullptr);
}

KeepBuiltInRelays::KeepBuiltInRelays(runtime::Executor executor, BeaconRelayClient client, std::vector<RelayUrl> relays)
    : executor_(std::move(executor)),
      client_(std::make_shared<const BeaconRelayClient>(std::move(client))),
      relays_(std::make_shared<const std::vector<RelayUrl>>(std::move(relays))) {}

std::optional<AddressLookupStream> KeepBuiltInRelays::resolve(const EndpointId& id) {
  // The list is shared with the running task, not copied for each lookup.
  return start_resolve(executor_, client_, id, relays_);
}

std::shared_ptr<BeaconPublisher> make_beacon_publisher(runtime::Executor executor, BeaconRelayClient client,
                                                       std::shared_ptr<const SecretKey> key, PublishSettings settings,
                                                       pellok_base::AddrFilter filter) {
  // The upload function holds the client through this pointer, so copies of the function use the
  // same client and keep it alive as long as the publisher's task needs it.
  auto shared = std::make_shared<const BeaconRelayClient>(std::move(client));
  return std::make_shared<BeaconPublisher>(std::move(executor), std::move(key), settings, std::move(filter),
                                           [shared](const SignedPacket& packet) { return shared->publish(packet); });
}

}  // namespace pellok
