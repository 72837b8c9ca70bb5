// The remote-state actor: one task per remote endpoint that owns the connections to it and
// everything the socket knows about reaching it (remote_paths.hpp), and sends the datagrams for
// the remote as a whole (datagram_routes.hpp). Those parts wait for nothing: the actor does the
// waiting and hands them each message, event and due instant. The datagrams of a dialled connection's handshake also go on reaching every
// address the handshake reached before (handshake_routes.hpp): a server keeps a handshake on the
// address pair it began on. A dial (a resolve) while a path is selected checks that the remote
// still answers there (selection_check.hpp).
//
// Its loop serves eleven sources in a fixed order, the first ready one winning: shutdown,
// finished datagram sends, the inbox, path events, punch requests, closed connections, a change
// of this endpoint's direct addresses, what the remote's paths have due (a path opening retry,
// a scheduled hole punch, a check of the selected path), address-lookup results, the 60-second
// direct-path check and the idle timer.
//
// It stops when cancelled, when its inbox has no sender left, when the direct-address watch
// goes, or 60 s after it last had a connection, a queued message or a waiting resolve; it then
// closes its inbox and hands back what was still queued.
//
// Threads: the actor's state belongs to its task; connections are used on that task only.
#pragma once

#include <memory>
#include <set>

#include "actor_remote_map.hpp"
#include "pellok/direct_addrs.hpp"
#include "pellok/own_addrs.hpp"
#include "pellok/path_selector.hpp"
#include "runtime/clock.hpp"

namespace pellok {

// The shared socket handles every actor of a socket is given.
struct RemoteStateContext {
  runtime::Executor executor;  // runs the datagram send tasks
  runtime::Clock* clock = nullptr;
  std::shared_ptr<const PathSelector> selector;
  MappedAddrs mapped_addrs;  // shares the socket's tables
  std::shared_ptr<AddressLookupServices> address_lookup;
  runtime::WatchReceiver<std::set<DirectAddr>> local_direct_addrs;
};

namespace remote_state {
inline constexpr auto kIdleTimeout = std::chrono::seconds(60);
inline constexpr auto kCheckInterval = std::chrono::seconds(60);
inline constexpr std::size_t kMaxSendTasks = 16;
}  // namespace remote_state

// Runs one actor to its end.
runtime::Awaitable<RemoteActorExit> run_remote_state_actor(RemoteStateContext context, RemoteActorStart start);

// The body the socket's remote map starts its actors with.
RemoteActorBody remote_state_actor_body(RemoteStateContext context);

// The selector an endpoint uses unless configured otherwise: relay paths are backups, every
// other kind primary, no RTT bias.
std::shared_ptr<const PathSelector> default_path_selector();

// The socket's remote map: actors over `selector` and the socket's shared handles.
std::shared_ptr<RemoteMapFactory> remote_state_map_factory(std::shared_ptr<const PathSelector> selector);

}  // namespace pellok
