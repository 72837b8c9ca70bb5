/*
 * Collects the settings of an endpoint and then turns them into a running socket. The setters
 * write into options_ or the members beside it and return the builder, so calls can be chained.
 * bind_endpoint() awaits bind(), which fills in missing services, spawns the socket and then runs
 * the address lookup builders against it. Binding moves the collected options out, so a builder
 * serves for one bind.
 */
#include "pellok/endpoint_builder.hpp"

#include "net_report_runs.hpp"
#include "pellok/deployment.hpp"
#include "pellok_http/ca_roots.hpp"
#include "qad_client.hpp"
#include "remote_state_actor.hpp"

namespace pellok {

EndpointBuilder::EndpointBuilder(runtime::Executor executor) {
  options_.executor = std::move(executor);
  options_.transports = default_transport_entries();
}

EndpointBuilder& EndpointBuilder::secret_key(SecretKey key) {
  options_.secret_key = std::make_shared<const SecretKey>(std::move(key));
  return *this;
}

// Overwrites the first relay entry in place, keeping its position, and marks it as the user's; an
// entry is appended only when the list holds no relay. With the entries IPv4, IPv6, relay, the
// third is replaced and the list stays three long. A second call replaces the map of the first.
EndpointBuilder& EndpointBuilder::relay_map(RelayMap map) {
  for (auto& t : options_.transports) {
    if (auto* m = std::get_if<RelayMap>(&t.config)) {
      *m = std::move(map);
      t.is_user_defined = true;
      return *this;
    }
  }
  options_.transports.push_back(TransportEntry{true, std::move(map)});
  return *this;
}

EndpointBuilder& EndpointBuilder::add_transport(TransportEntry config) {
  config.is_user_defined = true;
  options_.transports.push_back(std::move(config));
  return *this;
}

EndpointBuilder& EndpointBuilder::tls(std::shared_ptr<const pellok_http::TlsClientConfig> tls) {
  options_.tls = std::move(tls);
  return *this;
}

EndpointBuilder& EndpointBuilder::dns_resolver(pellok_dns::DnsResolver resolver) {
  options_.dns_resolver = std::move(resolver);
  return *this;
}

EndpointBuilder& EndpointBuilder::proxy_url(std::string url) {
  options_.proxy_url = std::move(url);
  return *this;
}

EndpointBuilder& EndpointBuilder::user_data(UserData data) {
  options_.user_data = std::move(data);
  return *this;
}

EndpointBuilder& EndpointBuilder::configured_addrs(std::set<SocketAddr> addrs) {
  options_.configured_addrs = std::move(addrs);
  return *this;
}

EndpointBuilder& EndpointBuilder::quic_server(quic::ServerConfig config) {
  options_.quic_server = std::move(config);
  return *this;
}

EndpointBuilder& EndpointBuilder::https_probe(bool on) {
  options_.https_probe = on;
  return *this;
}

EndpointBuilder& EndpointBuilder::captive_portal_check(bool on) {
  options_.captive_portal_check = on;
  return *this;
}

// Only the address is stored, so the clock must outlive whatever is bound with it.
EndpointBuilder& EndpointBuilder::clock(runtime::Clock& clock) {
  options_.clock = &clock;
  return *this;
}

EndpointBuilder& EndpointBuilder::services(SocketServices services) {
  options_.services = std::move(services);
  return *this;
}

EndpointBuilder& EndpointBuilder::path_selector(std::shared_ptr<const PathSelector> selector) {
  selector_ = std::move(selector);
  return *this;
}

EndpointBuilder& EndpointBuilder::net_reports(bool on) {
  net_reports_ = on;
  return *this;
}

// The lookup builder is only stored here, since it needs a socket to run on; bind() calls the
// stored ones in the order they were added and uses the provenance when it wraps a failure.
EndpointBuilder& EndpointBuilder::address_lookup(AddressLookupBuilder builder, std::string provenance) {
  lookups_.emplace_back(std::move(builder), std::move(provenance));
  return *this;
}

EndpointBuilder& EndpointBuilder::hook(std::shared_ptr<EndpointHook> hook) {
  hooks_.inner.push_back(std::move(hook));
  return *this;
}

EndpointBuilder& EndpointBuilder::transport_config(quic::TransportConfig config) {
  transport_ = std::move(config);
  return *this;
}

// A coroutine on the builder itself: the builder must stay alive until the result arrives. Hooks
// and transport config are moved into the endpoint only once bind() has succeeded.
runtime::Awaitable<diagnostics::Result<Endpoint>> EndpointBuilder::bind_endpoint() {
  auto bound = bind();
  auto handle = co_await std::move(bound);
  if (!handle) co_return std::move(handle).error();
  co_return Endpoint(std::move(*handle), std::move(hooks_), std::move(transport_));
}

// Services the caller supplied are kept. Without a selector the remotes factory stays unset, and
// with net reports off no report runner, TLS config or resolver is created here.
diagnostics::Result<void> EndpointBuilder::fill_services() {
  auto& services = options_.services;
  if (!services.remotes && selector_) services.remotes = remote_state_map_factory(selector_);
  if (!services.net_report && net_reports_) {
    // A default TLS config is written back into options_, so the socket spawned from these options
    // gets the same one as the reports.
    if (!options_.tls) {
      auto roots = pellok_http::CaRootsConfig::public_roots(extra_roots_from_environment()).client_config();
      if (!roots) return diagnostics::Error(BindErrc::InvalidCaRootConfig).with_source(std::move(roots).error());
      options_.tls = std::move(*roots);
    }
    // The socket resets its resolver on a major network change; sharing it lets that reset reach
    // the reports' probes too.
    if (!options_.dns_resolver) options_.dns_resolver = pellok_dns::DnsResolver::create();
    // The dialer callback holds its own share of the TLS config, because options_ is moved away
    // when the socket is spawned. A QUIC client that cannot be created becomes a null dialer.
    services.net_report = std::make_shared<ClientNetReportRunnerFactory>(NetReportServices{
        options_.executor, options_.tls, options_.proxy_url, *options_.dns_resolver,
        [tls = options_.tls](const QadSettings& settings) -> std::shared_ptr<pellok_relay::QadDialer> {
          auto client = QuicClient::create(settings, *tls);
          return client ? *client : nullptr;
        }});
  }
  return {};
}

runtime::Awaitable<diagnostics::Result<SocketHandle>> EndpointBuilder::bind() {
  if (auto filled = fill_services(); !filled) co_return std::move(filled).error();
  // fill_services() has to come first: options_ is moved from here and must not be read
  // afterwards.
  auto spawned = Socket::spawn(std::move(options_));
  auto handle = co_await std::move(spawned);
  if (!handle) co_return std::move(handle).error();
  std::optional<diagnostics::Error> failure;
  for (const auto& [build, provenance] : lookups_) {
    auto service = build(*handle->socket);
    if (!service) {
      // A closed endpoint says so itself; any other failure is the service's own.
      auto cause = std::move(service).error();
      if (!cause.code_as<AddressLookupBuilderErrc>()) cause = user_builder_error(provenance, std::move(cause));
      failure = diagnostics::Error(BindErrc::AddressLookup).with_source(std::move(cause));
      break;
    }
    handle->socket->address_lookup().add(std::move(*service));
  }
  // The socket is already running at this point, so it is closed, and the closing awaited, before
  // the error goes out. The loop stopped at the first failure, so later lookups were not built.
  if (failure) {
    co_await handle->close();
    co_return std::move(*failure);
  }
  co_return std::move(*handle);
}

}  // namespace pellok
