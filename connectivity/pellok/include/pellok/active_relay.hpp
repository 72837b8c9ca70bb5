// One task per relay server in use: it dials the server (again after a failure, with an
// exponential backoff), keeps the connection alive with pings, sends the datagrams routed to it
// in batches, hands received datagrams to the relay transport's receive queue without waiting,
// answers whether the server relays for an endpoint, and keeps the home relay's status current.
// It stops when told to, when an input closes, or, connected and not the home relay, after 60 s
// in which it was given nothing to send.
//
// Timing: a dial is bounded by 10 s; a ping goes out at once on a new connection and 15 s after
// the last frame received; a send (one frame or one batch) is bounded by 15 s; while dialing,
// queued datagrams are dropped every 3 s; backoff 10 ms doubling to 16 s, each wait drawn from
// [base, 2 * base), reset after a connection that had answered a ping.
//
// Threads: the actor's state is its task's alone; it is reached through the three bounded
// channels of ActiveRelaySenders and its stop signal. HomeRelayWatch is thread-safe.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <variant>
#include <vector>

#include "diagnostics/error.hpp"
#include "pellok/relay_transport.hpp"
#include "pellok_relay/client.hpp"
#include "pellok_relay/ping_tracker.hpp"
#include "pellok_relay/protos/relay.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"

namespace pellok {

inline constexpr std::chrono::seconds kRelayDialTimeout{10};
inline constexpr std::chrono::seconds kRelayPingInterval{15};
inline constexpr std::chrono::seconds kRelaySendTimeout{15};
inline constexpr std::chrono::seconds kRelayInactiveTimeout{60};
inline constexpr std::chrono::seconds kRelayDialFlushInterval{3};
inline constexpr std::chrono::seconds kRelayPingMaxTimeout{5};
inline constexpr std::size_t kRelaySendBatch = 20;
inline constexpr std::size_t kRouteQueryCapacity = 32;
inline constexpr std::size_t kActiveRelayCommandCapacity = 64;
inline constexpr std::size_t kActiveRelayDatagramCapacity = 64;

// Why one connection attempt ended: its phase, with the phase's error as the source.
enum class RelayConnectionErrc {
  Dial = 1,     // "Failed to connect to relay server"; caused by ActiveRelayDialErrc
  Handshake,    // "Failed to handshake with relay server"; no pong yet; caused by ActiveRelayRunErrc
  Established,  // "Lost connection to relay server"; a pong came; caused by ActiveRelayRunErrc
};
const diagnostics::ErrorDomain& error_domain(RelayConnectionErrc) noexcept;

enum class ActiveRelayDialErrc {
  Connect = 1,  // "unable to connect"; caused by the dial's ConnectErrc
  Timeout,      // "timeout (>10s) trying to establish a connection"; field timeout
};
const diagnostics::ErrorDomain& error_domain(ActiveRelayDialErrc) noexcept;

enum class ActiveRelayRunErrc {
  SendTimeout = 1,     // "Send timeout"
  PingTimeout,         // "Ping timeout"
  LocalIpInvalid,      // "Local IP no longer valid"
  LocalAddrMissing,    // "No local address"
  StreamClosedServer,  // "Stream closed by server."
  ClientStreamRead,    // "Client stream read failed"; caused by the RecvErrc
  ClientStreamWrite,   // "Client stream write failed"; caused by the SendErrc
};
const diagnostics::ErrorDomain& error_domain(ActiveRelayRunErrc) noexcept;

// The server's denial text when the attempt failed because the server refused our key.
[[nodiscard]] std::optional<std::string> auth_denied_reason(const diagnostics::Error& connection_error);

// Whether the relay server currently relays for `endpoint`; always answered unless the asker left.
struct RouteQuery {
  EndpointId endpoint;
  runtime::OneshotSender<bool> reply;
};
struct SetHome {
  bool home = false;
};
// The machine's IP addresses after a network change.
struct CheckLocalIps {
  std::vector<boost::asio::ip::address> ips;
};
using ActiveRelayCommand = std::variant<SetHome, CheckLocalIps>;

// The ways into one active relay actor; it sees an input closed when all copies are gone.
struct ActiveRelaySenders {
  runtime::Sender<RouteQuery> query_sender;
  runtime::Sender<ActiveRelayCommand> command_sender;
  runtime::Sender<OutgoingRelayDatagram> datagram_sender;
};

// Delays between failed attempts: 10 ms doubling (in 32-bit floating point seconds) up to 16 s,
// each wait base + base * r with r uniform in [0, 1); no limit on attempts.
class ReconnectBackoff {
 public:
  static constexpr std::chrono::milliseconds kMin{10};
  static constexpr std::chrono::seconds kMax{16};

  explicit ReconnectBackoff(std::uint64_t seed);
  runtime::Duration next_delay();
  void reset(std::uint64_t seed);
  [[nodiscard]] std::uint32_t attempts() const noexcept { return attempts_; }
  [[nodiscard]] std::optional<runtime::Duration> current() const noexcept { return current_; }

 private:
  std::mt19937_64 rng_;
  std::optional<runtime::Duration> current_;
  std::uint32_t attempts_ = 0;
};

// The state of one established relay connection that received frames update.
struct RelayConnState {
  std::set<EndpointId> present;          // endpoints that sent datagrams through this relay
  std::optional<EndpointId> last_sender;  // compared before the set is searched
  pellok_relay::PingTracker ping{kRelayPingMaxTimeout};
  std::optional<std::array<std::uint8_t, 8>> pending_pong;  // the last server ping's data
  bool pong_seen = false;                                   // any pong: the connection was established
  bool status2_seen = false;
};

// Applies one received frame; never waits: datagrams that find the receive queue full or closed
// are dropped (the sender is recorded all the same) and counted in `drops` when given.
void handle_frame(RelayConnState& state, const RelayUrl& url, pellok_relay::protos::RelayToClientMessage frame,
                  runtime::Sender<RelayRecvDatagram>& receive_queue, RelayDatagramDrops* drops = nullptr);

// What an active relay actor is made from.
struct ActiveRelayInputs {
  pellok_relay::RelayClient dial_settings;  // its url is the actor's
  runtime::Sender<RelayRecvDatagram> receive_queue;
  HomeRelayWatch home_status;
  runtime::CancellationToken stop;  // a child of the relay actor's signal
  // Where the datagrams this relay connection drops are counted.
  std::shared_ptr<RelayDatagramDrops> drops = std::make_shared<RelayDatagramDrops>();
};

struct StartedActiveRelay {
  ActiveRelaySenders senders;
  runtime::Task<void> task;
};

// Spawns the actor's task on `ex`.
StartedActiveRelay start_active_relay(runtime::Executor ex, ActiveRelayInputs inputs);

// How many relay connections in this process have a ping out that no pong has answered yet.
// Tests that move a manual clock wait for it to be zero, so no pong is still on its way when the
// clock passes the ping's deadline.
[[nodiscard]] std::size_t relay_pings_unanswered() noexcept;
// How many pings relay connections in this process have had answered, ever: a test waits for it
// to grow to know a connection is up and answering.
[[nodiscard]] std::uint64_t relay_pings_answered() noexcept;

// Stores {url, state} only when the watch holds a status for `url`, in one step under the
// watch's lock (an old home's Disconnected never overwrites a new home's status).
void update_home_status(const HomeRelayWatch& watch, const RelayUrl& url, RelayConnectionState state);

}  // namespace pellok
