// Collects an endpoint's bind settings and binds its socket: the two built-in UDP transports
// (0.0.0.0/0 required, ::/0 optional) unless user-defined ones replace them, at most one relay
// map, the platform services, and the address-lookup services built over the new socket.
//
// Threads: a builder is a value used by one caller; bind() runs on the builder's executor.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "diagnostics/result.hpp"
#include "pellok/address_lookup.hpp"
#include "pellok/endpoint.hpp"
#include "pellok/path_selector.hpp"
#include "pellok/socket.hpp"

namespace pellok {

// Builds one address-lookup service for a bound socket (fails, say, on a closed endpoint).
using AddressLookupBuilder = std::function<diagnostics::Result<std::shared_ptr<AddressLookup>>(Socket&)>;

class EndpointBuilder {
 public:
  explicit EndpointBuilder(runtime::Executor executor);

  EndpointBuilder& secret_key(SecretKey key);
  // Replaces the map of the relay entry (marking it user-defined), or appends a relay entry.
  EndpointBuilder& relay_map(RelayMap map);
  // Appends a user-defined transport; a user-defined IP default replaces its family's built-in.
  EndpointBuilder& add_transport(TransportEntry config);
  EndpointBuilder& tls(std::shared_ptr<const pellok_http::TlsClientConfig> tls);
  EndpointBuilder& dns_resolver(pellok_dns::DnsResolver resolver);
  EndpointBuilder& proxy_url(std::string url);
  EndpointBuilder& user_data(UserData data);
  EndpointBuilder& configured_addrs(std::set<SocketAddr> addrs);
  EndpointBuilder& quic_server(quic::ServerConfig config);
  EndpointBuilder& https_probe(bool on);
  EndpointBuilder& captive_portal_check(bool on);
  EndpointBuilder& clock(runtime::Clock& clock);
  // Replaces every platform service at once; the two settings below fill in what it leaves empty.
  EndpointBuilder& services(SocketServices services);
  // The remote-state actors select paths with `selector` (default_path_selector() unless set).
  EndpointBuilder& path_selector(std::shared_ptr<const PathSelector> selector);
  // Network reports with the client's runner, over this builder's executor, TLS settings (the
  // system's and the deployment's roots when none are set), proxy and the socket's own resolver
  // (which a major network change resets), address discovery dialling through the socket's QUIC
  // endpoint. Off unless set; a net-report service set with services() takes precedence.
  EndpointBuilder& net_reports(bool on);
  // `provenance` names the service in the error of a builder that fails.
  EndpointBuilder& address_lookup(AddressLookupBuilder builder, std::string provenance = "address lookup");
  // Appends a hook; hooks are asked in the order they were added.
  EndpointBuilder& hook(std::shared_ptr<EndpointHook> hook);
  // The transport settings of dialled connections.
  EndpointBuilder& transport_config(quic::TransportConfig config);

  [[nodiscard]] const std::vector<TransportEntry>& transports() const noexcept { return options_.transports; }
  // The settings bind() hands the socket, once fill_services() has run.
  [[nodiscard]] const SocketOptions& options() const noexcept { return options_; }

  // Fills in what path_selector() and net_reports() ask for where services() left it empty, and
  // the resolver the socket and its reports share; bind() calls it. Fails with
  // BindErrc::InvalidCaRootConfig when the default TLS roots cannot be read.
  diagnostics::Result<void> fill_services();

  // Spawns the socket, then builds every address-lookup service over it; a service that cannot
  // be built closes the socket and fails with BindErrc::AddressLookup. The socket's actor starts
  // with the endpoint made over it.
  runtime::Awaitable<diagnostics::Result<SocketHandle>> bind();
  // bind(), then the endpoint over the socket with the hooks.
  runtime::Awaitable<diagnostics::Result<Endpoint>> bind_endpoint();

 private:
  SocketOptions options_;
  std::shared_ptr<const PathSelector> selector_;
  bool net_reports_ = false;
  std::vector<std::pair<AddressLookupBuilder, std::string>> lookups_;
  EndpointHooksList hooks_;
  quic::TransportConfig transport_;
};

}  // namespace pellok
