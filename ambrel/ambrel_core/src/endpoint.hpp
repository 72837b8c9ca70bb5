// The engine's peer endpoint: how a host's and a client's endpoint are built
// (key, application protocols, transport settings, path biases, relays,
// address lookup on the discovery relay), the address a host is dialled at,
// the client's refusal of every incoming attempt, and the list of a client's
// open session connections that `path` reads.
//
// Threading: the endpoint and its connections belong to the engine runtime;
// create_endpoint, close_endpoint and everything that touches the endpoint
// run there. dial_addr and host_addr may be called from any thread; the
// session list has its own lock, never held across a wait.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine_core.hpp"
#include "errors.hpp"
#include "pellok/beacon_publisher.hpp"
#include "pellok/endpoint.hpp"
#include "pellok/path_selector.hpp"
#include "pellok/socket.hpp"
#include "pellok_relay/relay_map.hpp"
#include "quic/config.hpp"
#include "quic/connection.hpp"
#include "records.hpp"

namespace pellok {
struct BeaconPublisherBuilder;
struct BuiltInRelaysOnly;
}  // namespace pellok

namespace ambrel_core::endpoint {

inline constexpr std::string_view kSessionAlpn = "kestrune/ambrel/session/0";
inline constexpr std::string_view kControlAlpn = "kestrune/ambrel/control/0";
/// Every relay's address-discovery port.
inline constexpr std::uint16_t kRelayQuicPort = 7842;

enum class Role { Host, Client };

/// One open session connection of a client: its host, a handle that does not
/// keep it open, and the watcher of its paths.
struct SessionConnection {
  Key host;
  quic::WeakConnection connection;
  std::shared_ptr<pellok::PathWatcher> paths;
};

/// What an engine object holds of its endpoint.
struct Network {
  Role role;
  pellok::Endpoint endpoint;
  /// Set by the first serve call.
  std::atomic<bool> serving{false};

  std::mutex sessions_mutex;
  std::vector<SessionConnection> sessions;

  /// A host's publications on the discovery relay (none without one), and that relay's URL.
  std::shared_ptr<pellok::PublishOutcome> discovery;
  std::string discovery_url;

  Network(Role r, pellok::Endpoint e) : role(r), endpoint(std::move(e)) {}

  /// Follows the home relay's connection (`status`, the socket's watch) and keeps its last
  /// failure, which the watch holds only until the next attempt starts; cleared once it connects.
  void note_relay(const std::optional<pellok::RelayStatus>& status);
  /// What keeps other computers from reaching this host, as `reach` reports it, in words: when
  /// no relay answered the network report, each relay is asked why (relay_check.hpp). On the
  /// engine runtime.
  boost::asio::awaitable<HostReach> reach() const;

 private:
  mutable std::mutex reach_mutex_;
  std::optional<std::string> relay_failure_;
};

/// The transport settings of the role's connections.
quic::TransportConfig transport_config(Role role);
/// The path selector of both roles: direct paths first, IPv6 counted 3 ms faster.
std::shared_ptr<const pellok::PathSelector> path_selector();
/// The relays every engine knows (or those the deployment names instead),
/// each with address discovery on kRelayQuicPort and no token.
pellok_relay::RelayMap default_relay_map();

/// A host's publisher on the discovery relay at `relay`: records of 30 s, published again every
/// 300 s, that name only the host's relays; each publication's result is told to `outcome` when set.
pellok::BeaconPublisherBuilder discovery_publisher(std::string relay,
                                                   std::shared_ptr<pellok::PublishOutcome> outcome = nullptr);
/// The resolver of both roles on the discovery relay at `relay`: of the relays a record names it
/// passes on only those of default_relay_map(), as read now.
pellok::BuiltInRelaysOnly discovery_resolver(std::string relay);

/// A new engine core whose endpoint is bound and running. InvalidKey for a
/// key of another length than 32 bytes; Bind with the bind error's report.
boost::asio::awaitable<Result<std::shared_ptr<EngineCore>>> create_endpoint(Bytes secret_key, Role role);
/// Closes the core's endpoint (if it has one) and waits for the close; then
/// ends every waiting operation of the core.
boost::asio::awaitable<void> close_endpoint(std::shared_ptr<EngineCore> core);

/// The address a host is dialled at: its key, with the relay it last
/// announced itself under when that relay is one of the engine's.
pellok::EndpointAddr dial_addr(const Key& host);
/// dial_addr of a host key given as bytes; InvalidKey unless it is 32 bytes
/// and a public key.
Result<pellok::EndpointAddr> host_addr(const Bytes& host_key);

/// Enters a session connection in the client's list.
void note_session(EngineCore& core, const Key& host, const pellok::EndpointConnection& connection);
/// The best selected path among the client's live session connections to
/// `host` (dead ones are dropped from the list): direct over relayed, none
/// when no connection has one yet.
std::optional<SessionPath> session_path(EngineCore& core, const Key& host);

}  // namespace ambrel_core::endpoint
