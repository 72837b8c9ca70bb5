/*
 * Assembles a socket from its options, keeps its published addresses current and takes it down
 * again. Binding runs in dependency order: transports, the remote map, the QUIC endpoint that
 * takes ownership of the transport, the network monitor, and last the inputs for the socket's
 * actor. Afterwards address changes flow from interfaces, bound addresses and reports into the
 * direct-address store, and from there to address lookup. Shutdown goes through two tokens, one
 * cancelled before the endpoint closes and one after, and the background parts hang off children
 * of these.
 */
#include "pellok/socket.hpp"

#include "pellok/deployment.hpp"
#include "pellok/ip_transport.hpp"
#include "pellok/relay_actor.hpp"
#include "remote_state_actor.hpp"
#include "runtime/task.hpp"
#include "socket_addr_convert.hpp"
#include "tls.hpp"
#include "transport_signing_key.hpp"

namespace pellok {

namespace {

// Every address of every interface in the socket's latest network snapshot; the machine's own
// list while the socket (or its monitor) is not there.
InterfaceAddrsQuery snapshot_addrs(std::weak_ptr<Socket> socket) {
  // The query holds the socket weakly, so whoever keeps it does not keep the socket alive; the
  // strong reference lasts for one call.
  return [socket = std::move(socket)] {
    auto s = socket.lock();
    // The relay transport is created before the monitor is started, so calls made during the bind
    // end up here.
    if (!s || !s->netmon()) return system_interface_addrs();
    std::vector<IpAddr> out;
    for (const auto& i : s->netmon()->current().interfaces) {
      for (const auto& a : i.addrs) out.push_back(a.ip);
    }
    return out;
  };
}

}  // namespace

// Builds a socket field by field; a friend so the fields stay private to everyone else.
struct SocketBuilder {
  // Uses new directly, because std::make_shared would construct from outside this friend and so
  // need a public constructor.
  static std::shared_ptr<Socket> make(EndpointId id, pellok_dns::DnsResolver dns) {
    return std::shared_ptr<Socket>(new Socket(id, std::move(dns)));
  }
  static auto& shared(Socket& s) { return s.shared_; }
  static auto& local_addrs(Socket& s) { return s.local_addrs_; }
  static auto& rebinds(Socket& s) { return s.rebinds_; }
  static auto& home_relay(Socket& s) { return s.home_relay_watch_; }
  static auto& ip_bind_addrs(Socket& s) { return s.ip_bind_addrs_; }
  static auto& relay_map(Socket& s) { return s.relay_map_; }
  static auto& lookup(Socket& s) { return s.address_lookup_; }
  static auto& user_data(Socket& s) { return s.user_data_; }
  static auto& configured(Socket& s) { return s.configured_addrs_; }
  static auto& tls(Socket& s) { return s.tls_; }
  static auto& proxy(Socket& s) { return s.proxy_url_; }
  static auto& metrics(Socket& s) { return s.metrics_; }
  static auto& clock(Socket& s) { return s.clock_; }
  static auto& netmon(Socket& s) { return s.netmon_; }
  static auto& remote_map(Socket& s) { return s.remote_map_; }
  static auto& transport(Socket& s) { return s.transport_; }
  static auto& quic(Socket& s) { return s.quic_; }
  static auto& ipv6_reported(Socket& s) { return s.ipv6_reported_; }
};

std::optional<UserData> Socket::user_data() const {
  // Returns a copy made under the lock, so the caller holds no reference into the guarded field.
  std::shared_lock lock(user_data_mutex_);
  return user_data_;
}

std::set<SocketAddr> Socket::configured_addrs() const {
  std::shared_lock lock(configured_mutex_);
  return configured_addrs_;
}

std::optional<RelayUrl> Socket::home_relay() const {
  return home_relay_of(transport_->local_transport_addrs());
}

runtime::WatchReceiver<OwnEndpointAddr> Socket::address_watcher() const {
  auto relays = local_addrs_.map([](const std::vector<TransportAddr>& list) { return relay_urls_of(list); });
  // The id is copied so that neither lambda captures `this`; the watcher can then outlive the
  // socket object.
  const EndpointId id = id_;
  return runtime::join(direct_addrs_.subscribe(), relays)
      .map([id](const std::tuple<std::set<DirectAddr>, std::vector<RelayUrl>>& v) {
        return endpoint_addr_of(id, std::get<0>(v), std::get<1>(v));
      });
}

// `report` may be null, as in the first call from spawn, before a report exists. The transport
// must be set already, as it is dereferenced without a check.
void Socket::store_direct_addrs(const Report* report) {
  DirectAddrInputs in;
  in.report = report;
  if (netmon_) in.interfaces = netmon_->current();
  in.ip_bind_addrs = ip_bind_addrs_;
  for (const auto& a : transport_->local_transport_addrs()) {
    // Only IP addresses are inputs here; ip() is null for the other kinds, such as relay
    // addresses.
    if (const auto* ip = a.ip()) in.ip_local_addrs.push_back(*ip);
  }
  // Kept in a local because configured_addrs() returns by value: calling it once for begin and
  // once for end would pair iterators of two different sets.
  const auto configured = configured_addrs();
  in.configured.assign(configured.begin(), configured.end());
  if (direct_addrs_.store(compute_direct_addrs(in), clock_->now())) publish_own_addrs();
}

// Combines the home relay, direct addresses and user data as they are at this moment. When these
// make no endpoint data, nothing is published.
void Socket::publish_own_addrs() {
  const auto home = home_relay();
  const auto direct = direct_addrs_.addrs();
  auto data = own_endpoint_data(home, direct, user_data());
  if (!data) return;
  address_lookup_->publish(*data);
}

// Each part is told only if it exists. Without a monitor the hint comes from an empty interface
// state; `is_major` reaches only the remote map.
void Socket::handle_network_change(bool is_major) {
  const auto hint = NetworkChangeHint::from(netmon_ ? netmon_->current() : InterfaceState{});
  if (quic_) quic_->network_changed(hint);
  if (remote_map_) remote_map_->network_change(is_major);
}

std::size_t Socket::rebind_ip_transports() {
  const auto failed = transport_->rebind_all().size();
  // The number itself is never read: changing it makes the local-address watch built in spawn ask
  // the transport again. It therefore comes after the rebind, and also when some transports
  // failed, since others may have moved.
  rebinds_.modify([](std::uint64_t& n) { ++n; });
  return failed;
}

void Socket::notify_relay(RelayActorMessage message) {
  transport_->notify_relay(std::move(message));
}

namespace {

// Undoes a bind that failed after its QUIC endpoint started.
runtime::Awaitable<void> abandon(std::shared_ptr<Socket> socket, quic::Endpoint endpoint, std::shared_ptr<Runtime> rt) {
  auto& sd = socket->shutdown();
  // The same order as SocketHandle::close, without an actor to wait for, since none has been
  // started at this point.
  sd.closed.store(true);
  sd.at_close_start.cancel();
  endpoint.close(0, "");
  socket->transport().close();
  sd.at_endpoint_closed.cancel();
  co_await rt->shutdown();
}

}  // namespace

runtime::Awaitable<diagnostics::Result<SocketHandle>> Socket::spawn(SocketOptions options) {
  using B = SocketBuilder;
  // The clock's address is kept by the socket, the remote map and the QUIC configuration, so a
  // clock given by the caller must outlive them.
  runtime::Clock& clock = options.clock ? *options.clock : runtime::current_clock();
  const runtime::Executor ex = options.executor;
  // Without a key from the caller each bind gets a new one, and with it a new endpoint id.
  if (!options.secret_key) options.secret_key = std::make_shared<const SecretKey>(SecretKey::generate());
  const EndpointId id = options.secret_key->public_key();

  auto socket = B::make(id, options.dns_resolver ? *options.dns_resolver : pellok_dns::DnsResolver::create());
  Socket& s = *socket;
  B::clock(s) = &clock;
  B::metrics(s) = options.metrics;
  B::lookup(s) = std::make_shared<AddressLookupServices>(options.metrics.address_lookup);

  // At most one relay transport.
  const RelayMap* relay_config = nullptr;
  std::size_t relay_configs = 0;
  for (const auto& t : options.transports) {
    if (const auto* m = std::get_if<RelayMap>(&t.config)) {
      ++relay_configs;
      // Points into options.transports, which must therefore stay in place until the relay
      // transport has been created below.
      relay_config = m;
    }
  }
  // Checked before anything is bound, so two relay configurations fail without opening a socket.
  if (relay_configs > 1) co_return diagnostics::Error(BindErrc::InvalidTransportConfig);
  B::relay_map(s) = relay_config ? *relay_config : RelayMap{};

  // Parent of the tokens for the relay transport, remote map, monitor and actor. It is cancelled
  // only after the endpoint and transport have closed, so these parts can still serve the closing.
  const runtime::CancellationToken task_token = s.shutdown_.at_endpoint_closed.child();

  // Transports: IP, then the relay transport, then the custom ones.
  auto ip = bind_ip_transports(ex, options.transports, options.metrics.socket);
  if (!ip) co_return std::move(ip).error();
  std::optional<RelayTransport> relay;
  if (relay_config) {
    // A relay service supplied by the caller skips the root loading too. Otherwise the TLS
    // configuration built here is written back to the options, and the socket later stores that
    // same one.
    if (!options.services.relay) {
      // The relay servers are dialled for real, trusting the system's roots (and the
      // deployment's extra ones) unless told otherwise.
      if (!options.tls) {
        auto roots = pellok_http::CaRootsConfig::public_roots(extra_roots_from_environment()).client_config();
        if (!roots) co_return diagnostics::Error(BindErrc::InvalidCaRootConfig).with_source(std::move(roots).error());
        options.tls = std::move(*roots);
      }
      options.services.relay = std::make_shared<RelayActorFactory>(
          RelayDialConfig{options.tls, options.proxy_url, pellok_relay::StreamDialer{s.dns_resolver()}},
          snapshot_addrs(socket));
    }
    relay = options.services.relay->create(RelayTransportInputs{ex, *relay_config, options.secret_key,
                                                                B::home_relay(s), B::ipv6_reported(s),
                                                                options.metrics.socket, task_token});
  }
  std::vector<std::shared_ptr<CustomTransport>> custom;
  for (const auto& t : options.transports) {
    if (const auto* f = std::get_if<std::shared_ptr<CustomTransportFactory>>(&t.config)) {
      // A null factory is skipped, whereas one that fails to create its transport fails the whole
      // bind.
      if (!*f) continue;
      auto c = (*f)->create();
      if (!c) co_return diagnostics::Error(BindErrc::Sockets).with_source(std::move(c).error());
      custom.push_back(std::move(*c));
    }
  }

  // The sender ends up in the handle and the receiver in the actor's start inputs, so messages can
  // queue before the actor runs.
  auto [actor_tx, actor_rx] = runtime::channel<SocketActorMessage>(kSocketActorInboxCapacity);

  // The bind addresses and the two family flags are read now because `ip` is moved into the
  // transport further down.
  for (const auto& a : ip->bind_addrs()) B::ip_bind_addrs(s).push_back(to_socket_addr(a));
  const bool have_ip = !ip->v4.empty() || !ip->v6.empty();
  const bool have_ipv6 = !ip->v6.empty();

  auto shared = std::make_shared<SocketShared>();
  B::shared(s) = shared;
  {
    auto remotes = options.services.remotes ? options.services.remotes
                                            : remote_state_map_factory(default_path_selector());
    B::remote_map(s) = remotes->create(RemoteMapInputs{ex, shared, options.metrics.socket, task_token.child(), &clock,
                                                       B::lookup(s), s.direct_addrs_.subscribe()});
    // The map needs the shared state to be created and the shared state needs the map, so this
    // link is filled in afterwards. The transport, which also receives `shared`, is built only
    // once it is set.
    shared->remotes = B::remote_map(s);
  }

  B::user_data(s) = options.user_data;
  B::configured(s) = std::move(options.configured_addrs);
  B::tls(s) = options.tls;
  B::proxy(s) = options.proxy_url;

  auto transport = std::make_unique<Transport>(shared, std::move(*ip), std::move(relay), std::move(custom));
  // Ownership moves into the QUIC endpoint below; this raw pointer keeps naming the same object,
  // which the move does not relocate.
  Transport* transport_ptr = transport.get();
  B::transport(s) = transport_ptr;
  {
    auto [tx, rx] = runtime::watch<std::uint64_t>(0);
    B::rebinds(s) = std::move(tx);
    B::local_addrs(s) = runtime::join(B::home_relay(s).subscribe(), rx).map(
        [transport_ptr, alive = transport_ptr->lifetime()](const std::tuple<std::optional<RelayStatus>, std::uint64_t>&) {
          // The watch can outlive the transport, whose raw pointer it captured. The lifetime token
          // tells when it is gone, and the list is then empty.
          if (alive.expired()) return std::vector<TransportAddr>{};
          return transport_ptr->local_transport_addrs();
        });
  }

  auto rt = Runtime::create(id, ex);

  // The QUIC endpoint over the socket.
  auto local = transport->local_addr();
  if (!local) co_return diagnostics::Error(BindErrc::CreateQuicEndpoint).with_source(std::move(local).error());
  quic::EndpointConfig qc;
  // Uses the secret key from which the endpoint id was derived, so the identity peers see matches
  // the id the socket publishes.
  qc.identity = quic::Identity{crypto::Ed25519Seed(options.secret_key->secret_bytes())};
  qc.server = std::move(options.quic_server);
  // Any endpoint key may connect; which peer is admitted is decided above the transport.
  if (qc.server && !qc.server->client_verifier) {
    // Installed only if the caller gave no verifier. The verifier's result is reduced to accept or
    // refuse, so the reason for a refusal is not passed on.
    qc.server->client_verifier = [](std::string_view, std::span<const std::uint8_t> der) {
      return static_cast<bool>(tls::ClientCertificateVerifier{}.verify_client_cert(der, 0));
    };
  }
  qc.grease_fixed_bit = false;
  qc.signer = TransportSigningKey::generate();
  qc.clock = &clock;
  // The endpoint's tasks are spawned through `rt`, which is why the failure paths below finish by
  // shutting it down.
  qc.spawn = rt->spawner();
  auto endpoint = quic::Endpoint::create(ex, std::move(transport), std::move(qc));
  if (!endpoint) {
    co_await rt->shutdown();
    co_return diagnostics::Error(BindErrc::CreateQuicEndpoint).with_source(std::move(endpoint).error());
  }
  // Copied rather than moved, because the failure path, the report settings and the returned
  // handle still need the endpoint.
  B::quic(s).emplace(*endpoint);

  // From here a failure closes what was started.
  auto netmon_factory = options.services.netmon ? options.services.netmon : netlink_monitor_factory();
  const runtime::CancellationToken netmon_token = task_token.child();
  auto started = netmon_factory->start(ex, netmon_token);
  auto netmon = co_await std::move(started);
  if (!netmon) {
    auto error = diagnostics::Error(BindErrc::CreateNetmonMonitor).with_source(std::move(netmon).error());
    co_await abandon(socket, *endpoint, rt);
    co_return error;
  }
  // From here the relay's address query reads the monitor's snapshot, and the direct addresses can
  // include its interfaces.
  B::netmon(s) = std::move(*netmon);

  // The network-report client's settings.
  std::shared_ptr<NetReportRunner> runner;
  if (options.services.net_report) {
    NetReportSettings settings;
    // Address discovery runs over the QUIC endpoint and so needs an IP transport. Without one
    // `settings.qad` stays empty and the endpoint is not handed to the report client.
    if (have_ip) {
      QadSettings qad{*endpoint};
      qad.ipv4 = true;
      qad.ipv6 = have_ipv6;
      settings.probes.qad_ipv4 = qad.ipv4;
      settings.probes.qad_ipv6 = qad.ipv6;
      settings.qad = std::move(qad);
    }
    settings.probes.https = options.https_probe;
    settings.captive_portal_check = options.captive_portal_check;
    settings.relay_map = B::relay_map(s);
    settings.metrics = options.metrics.net_report;
    settings.created_at = clock.now();
    runner = options.services.net_report->create(std::move(settings));
  }

  // Publishes the first addresses without waiting for a report. It reads the transport, monitor,
  // clock, lookup services and user data, so all of them have to be set before this call.
  s.store_direct_addrs(nullptr);

  // The actor is not started here, only prepared. Its first token falls at the start of closing,
  // the second after the endpoint has closed, which lets it tell the two stages apart.
  SocketActorStart actor_start{ex, std::move(actor_rx), std::move(runner), s.shutdown_.at_close_start.child(),
                               task_token.child()};
  co_return SocketHandle{socket, std::move(actor_tx), *endpoint, rt, std::move(actor_start), {}};
}

runtime::Awaitable<void> SocketHandle::close() {
  auto& sd = socket->shutdown();
  // The exchange lets exactly one caller do the closing. A second call returns at once and does
  // not wait for the first to finish.
  if (sd.closed.exchange(true)) co_return;
  sd.at_close_start.cancel();
  endpoint.close(0, "");
  socket->transport().close();
  sd.at_endpoint_closed.cancel();
  // The actor may never have been started, hence the check. The wait comes after both tokens are
  // cancelled, as the actor might otherwise have no reason to end, and before the runtime goes
  // down.
  if (actor.valid()) co_await actor.wait();
  co_await runtime->shutdown();
}

}  // namespace pellok
