// The remote-state actor: one task per remote endpoint that owns the connections to it and
// everything the socket knows about reaching it. It learns the remote's addresses (from
// resolve requests, address lookup and the connections' own paths), opens paths on the
// connections this endpoint dialled, punches holes through address translators, and moves
// traffic to the path the selector names, closing surplus direct paths (code 62). The datagrams
// of a dialled connection's handshake also go on reaching every address the handshake reached
// before (handshake_routes.hpp): a server keeps a handshake on the address pair it began on.
//
// Its loop serves thirteen sources in a fixed order, the first ready one winning: shutdown,
// finished datagram sends, the inbox, path events, punch requests, closed connections, a
// change of this endpoint's direct addresses, the scheduled path opening, the scheduled hole
// punch, a dial's check of the selected path, address-lookup results, the 60-second
// direct-path check and the idle timer.
//
// A dial (a resolve) while a path is selected pings that path; when no connection on it has
// heard from the remote a second later, those connections count as silent until they do
// (selection and hole punching pass them over), the selection is dropped and the remote's
// addresses are looked up again: a remote that restarted on new addresses is reached at once
// rather than when its old connections time out. Selection that keeps its path against a new
// direct path closes the new one as surplus only after the same check heard the kept path
// answer; when the kept path stays quiet while the connection hears on another direct path
// (the remote's address was replaced), that path alone is passed over and traffic moves. It stops
// when cancelled, when its inbox has no sender left, when the direct-address watch goes, or
// 60 s after it last had a connection, a queued message or a waiting resolve; it then closes
// its inbox and hands back what was still queued.
//
// Threads: the actor's state belongs to its task; connections are used on that task only.
#pragma once

#include <memory>
#include <set>

#include "pellok/actor_remote_map.hpp"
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
inline constexpr auto kPathOpenRetry = std::chrono::milliseconds(333);
inline constexpr auto kRelayPathIdleTimeout = std::chrono::seconds(30);
inline constexpr auto kHolepunchInterval = std::chrono::seconds(5);
inline constexpr auto kHolepunchRetry = std::chrono::milliseconds(100);
inline constexpr auto kGoodDirectRtt = std::chrono::milliseconds(10);
// How long a check gives the connections on the selected path to answer its pings (it ends as
// soon as one did).
inline constexpr auto kSelectedPathAnswerWait = std::chrono::seconds(1);
// The application code of a surplus direct path closed by selection.
inline constexpr std::uint64_t kSurplusPathCode = 62;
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
