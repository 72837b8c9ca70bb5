// The remote map as the socket actor uses it: one remote-state actor per remote endpoint, each
// with its own inbox. The actor forwards connect's resolve requests and new connections to the
// right remote (waiting while its inbox is full), tells every remote of a network change without
// waiting, and learns which remote-state actors ended.
//
// Threads: used from the socket actor's task only (it is the map's only writer); the send path
// reaches remotes through RemoteActors.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <variant>

#include "pellok/direct_addrs.hpp"
#include "pellok/own_addrs.hpp"
#include "pellok/path_state.hpp"
#include "pellok/path_watcher.hpp"
#include "pellok/remote_connection.hpp"
#include "pellok/transports.hpp"
#include "pellok_base/endpoint_addr.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"

namespace pellok {

// The remote's actor answers a resolve request once the remote has an address (success) or its
// address lookup ended without one (the lookup's error). Dropping it unanswered tells connect
// that the actor went away.
using ResolveReply = runtime::OneshotSender<ResolveResult>;

// A connection that finished its handshake, for the remote's actor to take over. The actor
// answers with the connection's path watcher; dropping `reply` unanswered fails the
// connection's set-up. (quic_remote_connection.hpp adapts a QUIC connection.)
struct ConnectionRegistration {
  std::shared_ptr<RemoteConnection> connection;
  runtime::OneshotSender<std::shared_ptr<PathWatcher>> reply;
};

// Connect wants the remote reachable over `addrs`.
struct ResolveRemote {
  std::set<pellok_base::PublishedAddr> addrs;
  std::shared_ptr<ResolveReply> reply;
};
struct AddConnection {
  std::shared_ptr<ConnectionRegistration> registration;
};
// What the actor knows of one address of its remote.
struct RemotePathInfo {
  TransportAddr addr;
  bool open = false;
};
struct RemoteInfoReply {
  EndpointId endpoint_id;
  std::vector<RemotePathInfo> addrs;
};
struct RemoteInfo {
  runtime::OneshotSender<RemoteInfoReply> reply;
};
struct NetworkChange {
  bool is_major = false;
};
// The messages of a remote-state actor's inbox.
using RemoteStateMessage = std::variant<SendDatagram, AddConnection, ResolveRemote, RemoteInfo, NetworkChange>;
// SendDatagram(..), AddConnection(7), ResolveRemote(..), RemoteInfo(..), NetworkChange { is_major: true }
std::string debug(const RemoteStateMessage& message);

class RemoteMap : public RemoteActors {
 public:
  // Puts `message` into the inbox of `id`'s actor, starting the actor when there is none,
  // waiting while the inbox is full.
  virtual runtime::Awaitable<void> send_to_actor(EndpointId id, RemoteStateMessage message) = 0;
  // Puts the notice into every actor's inbox without waiting; a full or closed inbox misses it.
  virtual void network_change(bool is_major) = 0;
  // The next remote whose actor ended; pending while none ends.
  virtual runtime::Awaitable<EndpointId> next_stopped_actor() = 0;
  // Forgets (or restarts) the ended actor of `id`.
  virtual void actor_stopped(const EndpointId& id) = 0;
};

// What a socket builds its remote map over.
struct RemoteMapInputs {
  runtime::Executor executor;
  std::shared_ptr<SocketShared> shared;
  std::shared_ptr<SocketMetrics> metrics;
  runtime::CancellationToken token;
  runtime::Clock* clock = nullptr;  // the kit's current clock when empty
  std::shared_ptr<AddressLookupServices> address_lookup;
  runtime::WatchReceiver<std::set<DirectAddr>> direct_addrs;  // this endpoint's own
};

class RemoteMapFactory {
 public:
  virtual ~RemoteMapFactory() = default;
  virtual std::shared_ptr<RemoteMap> create(RemoteMapInputs inputs) = 0;
};

}  // namespace pellok
