// The peer socket of one endpoint: its transports behind one datagram socket to QUIC, the QUIC
// endpoint over it, the endpoint's task runtime, and its own addresses and their publication.
// Socket::spawn builds it in one go (suspending only while the network monitor reads the
// interfaces) and either returns a running socket or a BindError with nothing of the attempt
// left running. The socket actor, which keeps the addresses current, starts from the handle
// with the endpoint made over the socket.
//
// Tokens: `at_close_start` ends the direct-address updates; `at_endpoint_closed` ends the relay
// actor, the remote map and the socket actor (through the socket's task token, its child).
//
// Threads: the socket lives on one executor; its watchable values and locked fields may be read
// from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "diagnostics/result.hpp"
#include "pellok/direct_addrs.hpp"
#include "pellok/net_report.hpp"
#include "pellok/netmon.hpp"
#include "pellok/own_addrs.hpp"
#include "pellok/relay_transport.hpp"
#include "pellok/remote_map.hpp"
#include "pellok/task_runtime.hpp"
#include "pellok/transport_config.hpp"
#include "pellok/transports.hpp"
#include "pellok_dns/dns_resolver.hpp"
#include "pellok_http/ca_roots.hpp"
#include "quic/config.hpp"
#include "quic/endpoint.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/watch.hpp"

namespace pellok {

// Messages to the socket actor.
struct ScheduleAddrUpdate {};
struct RelayMapChanged {};
struct Resolve {
  EndpointId remote;
  std::set<PublishedAddr> addrs;
  std::shared_ptr<ResolveReply> reply;  // dropped (its receiver sees it closed) when undeliverable
};
struct NewConnection {
  EndpointId remote;
  std::shared_ptr<ConnectionRegistration> registration;
};
struct RefreshDirectAddrs {};
using SocketActorMessage = std::variant<ScheduleAddrUpdate, RelayMapChanged, Resolve, NewConnection, RefreshDirectAddrs>;

inline constexpr std::size_t kSocketActorInboxCapacity = 256;

// The platform services and seams a socket is built with. Any left empty: relay transports that
// dial the relay servers (with the socket's TLS settings, proxy and resolver); the netlink
// monitor; no network reports (direct addresses come from the interfaces alone); the
// remote-state actors with the default path selector.
struct SocketServices {
  std::shared_ptr<RelayTransportFactory> relay;
  std::shared_ptr<NetworkMonitorFactory> netmon;
  std::shared_ptr<NetReportRunnerFactory> net_report;
  std::shared_ptr<RemoteMapFactory> remotes;
};

// The bind settings, consumed by Socket::spawn.
struct SocketOptions {
  runtime::Executor executor;
  std::shared_ptr<const SecretKey> secret_key;
  std::shared_ptr<const pellok_http::TlsClientConfig> tls;  // towards relays: the system roots when empty
  std::vector<TransportEntry> transports;
  std::optional<pellok_dns::DnsResolver> dns_resolver;  // the system's resolver when empty
  std::optional<std::string> proxy_url;
  std::optional<UserData> user_data;
  std::set<SocketAddr> configured_addrs;
  EndpointMetrics metrics;
  std::optional<quic::ServerConfig> quic_server;
  bool https_probe = true;
  bool captive_portal_check = false;
  runtime::Clock* clock = nullptr;  // the kit's current clock when empty; must outlive the socket
  SocketServices services;
};

struct ShutdownState {
  runtime::CancellationToken at_close_start;
  runtime::CancellationToken at_endpoint_closed;
  std::atomic<bool> closed{false};
};

struct SocketHandle;

class Socket {
 public:
  // Binds the transports, starts the QUIC endpoint and the network monitor, and makes what the
  // socket actor starts with.
  static runtime::Awaitable<diagnostics::Result<SocketHandle>> spawn(SocketOptions options);

  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  [[nodiscard]] const EndpointId& id() const noexcept { return id_; }
  [[nodiscard]] ShutdownState& shutdown() noexcept { return shutdown_; }
  [[nodiscard]] const DiscoveredDirectAddrs& direct_addrs() const noexcept { return direct_addrs_; }
  [[nodiscard]] const NetReportWatch& net_report() const noexcept { return net_report_; }
  [[nodiscard]] bool ipv6_reported() const noexcept { return ipv6_reported_->load(); }
  void ipv6_reported_flag(bool v) noexcept { ipv6_reported_->store(v); }
  [[nodiscard]] const std::shared_ptr<SocketShared>& shared() const noexcept { return shared_; }
  [[nodiscard]] const std::vector<SocketAddr>& ip_bind_addrs() const noexcept { return ip_bind_addrs_; }
  [[nodiscard]] const RelayMap& relay_map() const noexcept { return relay_map_; }
  [[nodiscard]] const pellok_dns::DnsResolver& dns_resolver() const noexcept { return dns_resolver_; }
  [[nodiscard]] AddressLookupServices& address_lookup() noexcept { return *address_lookup_; }
  [[nodiscard]] const EndpointMetrics& metrics() const noexcept { return metrics_; }
  [[nodiscard]] const std::shared_ptr<NetworkMonitor>& netmon() const noexcept { return netmon_; }
  [[nodiscard]] runtime::Clock& clock() const noexcept { return *clock_; }
  [[nodiscard]] Transport& transport() const noexcept { return *transport_; }
  [[nodiscard]] const quic::Endpoint& quic_endpoint() const noexcept { return *quic_; }
  [[nodiscard]] const std::shared_ptr<RemoteMap>& remote_map() const noexcept { return remote_map_; }

  [[nodiscard]] std::optional<UserData> user_data() const;
  [[nodiscard]] std::set<SocketAddr> configured_addrs() const;

  // The local transport addresses (IPv4 transports, IPv6 transports, custom transports, the relay
  // transport's home relay), watchable; a change is a different list.
  [[nodiscard]] runtime::WatchReceiver<std::vector<TransportAddr>> local_addrs_watch() const { return local_addrs_; }
  // The URL of the first relay entry of the current local transport addresses.
  [[nodiscard]] std::optional<RelayUrl> home_relay() const;
  // The home relay and the state of its relay connection (chosen is not connected: a relay may
  // answer probes and still refuse every relay connection), watchable.
  [[nodiscard]] runtime::WatchReceiver<std::optional<RelayStatus>> home_relay_status() const {
    return home_relay_watch_.subscribe();
  }
  // This endpoint's address (relays, then direct addresses), yielding only real changes.
  [[nodiscard]] runtime::WatchReceiver<OwnEndpointAddr> address_watcher() const;

  // Recomputes the direct addresses from `report` (or none), the interfaces, the IP transports
  // and the configured addresses; a changed set is stored and published.
  void store_direct_addrs(const Report* report);
  // Hands the own addresses and user data to every address-lookup service.
  void publish_own_addrs();
  // Tells every QUIC connection and every remote that the network changed.
  void handle_network_change(bool is_major);
  // Rebinds every IP transport (each even when another fails), refreshes the local addresses
  // and tells the relay actor; returns the number of failed rebinds.
  std::size_t rebind_ip_transports();
  // Sends the relay actor `message` without waiting; a full inbox misses it.
  void notify_relay(RelayActorMessage message);

  // Socket { remote_actors: .., shutdown: .., ..., span: .. }, every field of the socket in its
  // fixed order; `alternate`: one field a line.
  [[nodiscard]] std::string debug(bool alternate = false) const;

 private:
  friend struct SocketBuilder;
  Socket(EndpointId id, pellok_dns::DnsResolver dns) : id_(id), dns_resolver_(std::move(dns)) {}

  EndpointId id_;
  ShutdownState shutdown_;
  DiscoveredDirectAddrs direct_addrs_;
  NetReportWatch net_report_;
  std::shared_ptr<std::atomic<bool>> ipv6_reported_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SocketShared> shared_;
  runtime::WatchReceiver<std::vector<TransportAddr>> local_addrs_;
  runtime::WatchSender<std::uint64_t> rebinds_;
  HomeRelayWatch home_relay_watch_;
  std::vector<SocketAddr> ip_bind_addrs_;
  pellok_dns::DnsResolver dns_resolver_;
  RelayMap relay_map_;
  std::shared_ptr<AddressLookupServices> address_lookup_;
  mutable std::shared_mutex user_data_mutex_;
  std::optional<UserData> user_data_;
  mutable std::shared_mutex configured_mutex_;
  std::set<SocketAddr> configured_addrs_;
  std::shared_ptr<const pellok_http::TlsClientConfig> tls_;
  std::optional<std::string> proxy_url_;
  EndpointMetrics metrics_;
  runtime::Clock* clock_ = nullptr;
  std::shared_ptr<NetworkMonitor> netmon_;
  std::shared_ptr<RemoteMap> remote_map_;
  Transport* transport_ = nullptr;  // owned by the QUIC endpoint, which the socket holds
  std::optional<quic::Endpoint> quic_;
};

// What the socket actor is started with: the socket's executor, the actor's inbox (whose sender
// the handle keeps), the runner of its network reports, and the tokens that end its
// direct-address updates and the actor itself.
struct SocketActorStart {
  runtime::Executor executor;
  runtime::Receiver<SocketActorMessage> inbox;
  std::shared_ptr<NetReportRunner> net_report;
  runtime::CancellationToken updates_token;
  runtime::CancellationToken token;
};

// A running socket. Its actor starts from `actor_start`, which starting it takes. Dropping the
// handle without close() aborts the actor; close() ends everything.
struct SocketHandle {
  std::shared_ptr<Socket> socket;
  runtime::Sender<SocketActorMessage> actor_sender;
  quic::Endpoint endpoint;
  std::shared_ptr<Runtime> runtime;
  std::optional<SocketActorStart> actor_start;
  runtime::Task<void> actor;

  // Stops the address updates, closes the QUIC endpoint and the socket, stops the actors and
  // waits until no task of the socket is left.
  runtime::Awaitable<void> close();
};

}  // namespace pellok
