// The relay transport as the socket sees it: the three channels between the socket and its one
// relay actor, the home-relay watch they share, and the factory through which the socket starts
// the relay actor. The relay actor itself (dialing, relay connections, home-relay choice) is
// behind the factory.
//
//   receive queue   capacity 512  RelayRecvDatagram      relay connections -> socket receive
//                                  (writers never wait: a full or closed queue refuses the item)
//   send channel    capacity 256  OutgoingRelayDatagram  socket senders (slot reservation) -> actor
//   actor inbox     capacity 256  RelayActorMessage      socket actor (never waits) -> actor
//
// Threads: the channel ends follow the runtime kit's rules (senders from any thread, each
// receiver used by one coroutine at a time). HomeRelayWatch is thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "diagnostics/error.hpp"
#include "pellok/metrics.hpp"
#include "pellok/report.hpp"
#include "pellok_base/endpoint_addr.hpp"
#include "pellok_base/key.hpp"
#include "pellok_relay/datagrams.hpp"
#include "pellok_relay/relay_map.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace pellok {

using pellok_base::EndpointId;
using pellok_base::SecretKey;
using pellok_relay::RelayMap;
// One or more datagrams in one shared, immutable buffer, as they travel through the relay
// channels and the socket's receive path: the relay connection's own type, so a received relay
// frame reaches QUIC without a copy. Values may be copied to and read from any thread.
using pellok_relay::Datagrams;
using pellok_relay::SharedBytes;

inline constexpr std::size_t kRelayRecvQueueCapacity = 512;
inline constexpr std::size_t kRelaySendChannelCapacity = 256;
inline constexpr std::size_t kRelayActorInboxCapacity = 256;

// Datagrams that arrived through relay `url` from endpoint `src`.
struct RelayRecvDatagram {
  RelayUrl url;
  EndpointId src;
  Datagrams datagrams;
  // RelayRecvDatagram { url: .., src: 01ab0010ff, datagrams: .. }
  [[nodiscard]] std::string debug() const;
};

// Datagrams to send through relay `url` to endpoint `destination_id`.
struct OutgoingRelayDatagram {
  EndpointId destination_id;
  RelayUrl url;
  Datagrams datagrams;
};

// Why the last connection attempt to the home relay ended.
struct RelayConnectionFailure {
  diagnostics::Error error;
  std::optional<std::string> auth_denied_reason;  // the relay's reason when it refused our key
};

// The state of the home relay's connection. Two Disconnected states are equal only when both
// have no failure or both hold the very same failure record, so every new failure is a change.
struct RelayConnectionState {
  enum class Kind : std::uint8_t { Connecting, Connected, Disconnected };
  Kind kind = Kind::Connecting;
  std::shared_ptr<const RelayConnectionFailure> last_failure;  // Disconnected only

  friend bool operator==(const RelayConnectionState& a, const RelayConnectionState& b) noexcept {
    return a.kind == b.kind && a.last_failure == b.last_failure;
  }
};

struct RelayStatus {
  RelayUrl url;
  RelayConnectionState state;
  // RelayStatus { url: .., state: Connected }
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const RelayStatus&, const RelayStatus&) = default;
};

// The socket's home relay and the state of its connection, shared by the socket, the relay
// transport and the relay actors. Copies share one value; watchers wake only on a change.
class HomeRelayWatch {
 public:
  HomeRelayWatch();
  [[nodiscard]] std::optional<RelayStatus> get() const;
  // Stores `status`; true when it differed from the stored value.
  bool set(std::optional<RelayStatus> status) const;
  // Changes the value in one step under the watch's own lock, so two writers never interleave
  // a read and a write; true when the result differs.
  bool update(const std::function<void(std::optional<RelayStatus>&)>& fn) const;
  [[nodiscard]] runtime::WatchReceiver<std::optional<RelayStatus>> subscribe() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Messages of the socket actor to the relay actor; sent without waiting, dropped when full.
struct InterfacesChanged {};
struct RecheckConnections {};
struct NetReportMessage {
  Report report;
};
using RelayActorMessage = std::variant<InterfacesChanged, NetReportMessage, RecheckConnections>;

// Datagrams one relay transport dropped, counted where they were dropped (each datagram of a
// segmented item counts). Dropping is part of the design (QUIC's loss recovery resends what
// matters); the counts say how much of a loss the relay path itself caused.
struct RelayDatagramDrops {
  // Received from a relay server, refused by the full (or closed) receive queue.
  std::atomic<std::uint64_t> receive_queue_full{0};
  // On the way out: no running relay connection took them (dialing, or the connection ended),
  // or the batch they were in failed to send.
  std::atomic<std::uint64_t> not_sent{0};

  // The number of datagrams in `d` (a segmented item holds several).
  static std::uint64_t count_of(const Datagrams& d) noexcept;
};

// The socket's end of one relay transport. Dropping it closes the socket's channel ends and
// aborts the relay actor.
struct RelayTransport {
  runtime::Receiver<RelayRecvDatagram> relay_datagram_recv_queue;
  runtime::Sender<OutgoingRelayDatagram> relay_datagram_send_channel;
  // Taken from the queue and not yet fully handed to QUIC (the receive path cuts batches).
  std::optional<RelayRecvDatagram> pending_item;
  runtime::Sender<RelayActorMessage> actor_sender;
  runtime::Task<void> actor;
  HomeRelayWatch my_relay;
  EndpointId my_endpoint_id;
  // Shared with the relay actor and its relay connections.
  std::shared_ptr<RelayDatagramDrops> drops = std::make_shared<RelayDatagramDrops>();

  // While `my_relay` holds a status (any state): Relay(its URL, my_endpoint_id).
  [[nodiscard]] std::optional<RelayUrl> local_relay() const;
};

// The relay actor's end of the same channels.
struct RelayActorChannels {
  runtime::Sender<RelayRecvDatagram> datagram_recv_queue;
  runtime::Receiver<OutgoingRelayDatagram> datagram_queue;
  runtime::Receiver<RelayActorMessage> inbox;
  std::shared_ptr<RelayDatagramDrops> drops = std::make_shared<RelayDatagramDrops>();
};

// The three channels with their capacities, both ends. The socket end has no actor yet.
std::pair<RelayTransport, RelayActorChannels> make_relay_channels(HomeRelayWatch my_relay,
                                                                  EndpointId my_endpoint_id);

// What a socket hands its relay transport. The dial inputs (TLS client settings, proxy, DNS
// resolver) are the factory's own.
struct RelayTransportInputs {
  runtime::Executor executor;  // where the relay actor runs
  RelayMap relay_map;
  std::shared_ptr<const SecretKey> secret_key;
  HomeRelayWatch my_relay;
  std::shared_ptr<std::atomic<bool>> ipv6_reported;
  std::shared_ptr<SocketMetrics> metrics;
  runtime::CancellationToken parent;  // the relay actor's token is a child of it
};

// Starts the relay actor of a socket and returns the socket's end. Never fails.
class RelayTransportFactory {
 public:
  virtual ~RelayTransportFactory() = default;
  virtual RelayTransport create(RelayTransportInputs inputs) = 0;
};

}  // namespace pellok
