// The relay actor of one relay transport: one task that owns every connection to relay servers
// that the transport uses. It keeps at most one active relay actor per relay URL, routes each
// outgoing relay datagram to the active relay that should carry it (the one of its URL, else one
// whose server has seen the destination, else a new one for its URL), follows the home relay that
// network reports prefer, asks every active relay to check its connection after a network change,
// forgets active relays whose tasks ended (restarting the home relay's), and stops them all when
// it ends.
//
//   inbox           RelayActorMessage       InterfacesChanged / NetReport / RecheckConnections
//   datagram_queue  OutgoingRelayDatagram   routed; a full active relay queue defers one datagram
//                                           and holds back the queue until it fits
//
// It ends when its cancellation token is cancelled or either input closes: it then cancels every
// active relay and waits for them at most 3 s (those still running are aborted).
//
// Threads: all state belongs to the actor's task. The ways in are the two channels and the
// token; the shared outputs are the home relay watch and the active relays' channels.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellok/active_relay.hpp"
#include "pellok/relay_transport.hpp"
#include "pellok_http/ca_roots.hpp"
#include "pellok_relay/client_streams.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/task.hpp"

namespace pellok {

using IpAddr = boost::asio::ip::address;

inline constexpr std::chrono::seconds kRelayActorShutdownTimeout{3};

// Every IP address of every interface as the network monitor sees them now (none filtered out).
using InterfaceAddrsQuery = std::function<std::vector<IpAddr>()>;

// Every address of every interface of the machine, read with getifaddrs; none when that fails.
std::vector<IpAddr> system_interface_addrs();

// How relay servers are dialled, the same for every relay of every transport.
struct RelayDialConfig {
  std::shared_ptr<const pellok_http::TlsClientConfig> tls_config;
  std::optional<std::string> proxy_url;  // may hold a password: never printed
  pellok_relay::StreamDialer dialer;
};

// What a relay actor starts its active relays from; read-only once built.
struct RelayActorConfig {
  HomeRelayWatch my_relay;
  RelayMap relay_map;  // the relays' access tokens
  RelayDialConfig dial;
  std::shared_ptr<const SecretKey> secret_key;
  std::function<bool()> address_family_selector;  // whether IPv6 goes first in a dial
  InterfaceAddrsQuery interface_addrs;
};

// Spawns the relay actor on `ex`, reading `channels`' inbox and datagram queue and handing
// `channels`' receive-queue sender to every active relay. The actor's token is `cancel_token`;
// every active relay's stop signal is a child of it. Dropping the task aborts the actor without
// its orderly shutdown, and with it every active relay.
runtime::Task<void> spawn_relay_actor(runtime::Executor ex, RelayActorConfig config, RelayActorChannels channels,
                                      runtime::CancellationToken cancel_token);

// Relay transports whose relay actors dial real relay servers. Every transport made is
// independent (its own actor, channels and connections) and dials with the same settings.
class RelayActorFactory final : public RelayTransportFactory {
 public:
  // `interface_addrs` is read after every network change; when empty, the machine's interfaces
  // are listed with getifaddrs.
  RelayActorFactory(RelayDialConfig dial, InterfaceAddrsQuery interface_addrs);
  // Must run on `inputs.executor`'s runtime thread or before it runs; never fails.
  RelayTransport create(RelayTransportInputs inputs) override;

 private:
  RelayDialConfig dial_;
  InterfaceAddrsQuery interface_addrs_;
};

}  // namespace pellok
