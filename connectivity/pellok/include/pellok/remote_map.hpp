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
#include <variant>

#include "pellok/transports.hpp"
#include "pellok_base/endpoint_addr.hpp"
#include "runtime/task.hpp"

namespace pellok {

// Connect wants the remote reachable over `addrs`; `reply` is the connect path's own answer
// channel, handed through unread.
struct ResolveRemote {
  std::set<pellok_base::PublishedAddr> addrs;
  std::shared_ptr<void> reply;
};
// A connection finished its handshake; `registration` is the connection's own data.
struct AddConnection {
  std::shared_ptr<void> registration;
};
struct NetworkChange {
  bool is_major = false;
};
using RemoteStateMessage = std::variant<ResolveRemote, AddConnection, NetworkChange>;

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
};

class RemoteMapFactory {
 public:
  virtual ~RemoteMapFactory() = default;
  virtual std::shared_ptr<RemoteMap> create(RemoteMapInputs inputs) = 0;
};

}  // namespace pellok
