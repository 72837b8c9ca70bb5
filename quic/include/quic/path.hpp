#pragma once
// Paths of a connection: several remote addresses of one peer, each a numbered path with
// its own validation, status, idle timer and round-trip statistics; what happens to them is
// published as path events. Also the observed-address reports and the NAT-traversal
// operations that create paths through address translators.
//
// A path carries traffic only after it answered an unpredictable challenge; everything the
// two ends say about paths travels inside the encrypted connection.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics/error.hpp"
#include "diagnostics/result.hpp"
#include "quic/address.hpp"

namespace quic {

// Path 0 is the connection's first path; later paths count up from 1.
using PathId = std::uint32_t;

enum class PathStatus : std::uint8_t {
  Available,  // may carry traffic
  Backup,     // kept for fail-over only
};

std::string_view to_string(PathStatus status);

// Statistics of one path. Its round-trip samples are the answers to its challenges and, while
// traffic goes on it, the connection's own samples from acknowledgements.
struct PathStats {
  std::chrono::nanoseconds rtt{0};      // smoothed round-trip time (the initial estimate before a sample)
  std::chrono::nanoseconds rtt_var{0};  // its variation
  std::chrono::nanoseconds min_rtt{0};  // smallest sample; 0 before the first
  std::uint64_t rtt_samples = 0;
  std::uint64_t sent_packets = 0;
  std::uint64_t sent_bytes = 0;
  std::uint64_t received_packets = 0;
  std::uint64_t received_bytes = 0;
  std::uint64_t challenges_sent = 0;
  bool operator==(const PathStats&) const = default;
};

// Why an operation on a path failed.
enum class PathError {
  InvalidRemoteAddress = 1,  // port 0, unspecified or multicast
  MultipathNotNegotiated,    // the peer did not agree to several paths
  ServerSideMayNotOpen,      // only the side that dialled opens paths
  MaxPathsReached,           // as many paths as both sides allow
  IdsExhausted,              // no path identifiers left
  ValidationFailed,          // the path never answered its challenge
  ConnectionClosed,          // the connection is closed
  UnknownPath,               // no path of that id
  LastPath,                  // the last validated path cannot be closed
};
const diagnostics::ErrorDomain& error_domain(PathError) noexcept;

// Why a path was abandoned.
struct PathAbandonReason {
  enum class Kind : std::uint8_t {
    ApplicationClosed,  // this side closed it (code)
    PeerClosed,         // the peer closed it (code)
    IdleTimeout,        // nothing arrived on it for its idle timeout, or while traffic went to it
                        // (see PathConfig::idle_timeout)
    ValidationFailed,   // it never answered its challenge
    Unusable,           // a network change left it without its local address
    ConnectionClosed,   // the connection ended
  };
  Kind kind = Kind::ConnectionClosed;
  std::uint64_t code = 0;
  bool operator==(const PathAbandonReason&) const = default;
};

std::string_view to_string(PathAbandonReason::Kind kind);

// What happened to a path. `stats` is set for Discarded, `reason` for Abandoned, `status` for
// RemoteStatus, `address` for ObservedAddress.
// Established comes again for a validated path that followed its peer to a new address: the
// path's remote is then that address.
struct PathEvent {
  enum class Kind : std::uint8_t { Established, Abandoned, Discarded, RemoteStatus, ObservedAddress };
  Kind kind = Kind::Established;
  PathId id = 0;
  std::optional<PathAbandonReason> reason;
  std::optional<PathStats> stats;
  std::optional<PathStatus> status;
  std::optional<Address> address;
};

std::string_view to_string(PathEvent::Kind kind);

// One path as the connection sees it now.
struct PathInfo {
  PathId id = 0;
  Address remote;
  PathStatus status = PathStatus::Backup;
  bool validated = false;
};

// An observed-address report: the address under which the peer saw this side on one path,
// numbered in the order the peer sent them.
struct ObservedAddress {
  PathId path = 0;
  std::uint64_t sequence = 0;
  Address address;
  bool operator==(const ObservedAddress&) const = default;
};

// Why a NAT-traversal operation failed.
enum class NatTraversalError {
  NotNegotiated = 1,   // the peer did not agree to NAT traversal
  WrongSide,           // not allowed on this side of the connection
  NotEnoughAddresses,  // no local candidate was advertised yet
  ConnectionClosed,    // the connection is closed
  TooManyAddresses,    // more local candidates than agreed
};
const diagnostics::ErrorDomain& error_domain(NatTraversalError) noexcept;

// Told to a connection when the network changed: says which of its paths are still usable.
class NetworkHint {
 public:
  virtual ~NetworkHint() = default;
  // `remote` is the path's remote address, `local` its local IP address when known.
  virtual bool is_path_usable(const Address& remote,
                              const std::optional<boost::asio::ip::address>& local) const = 0;
};

// Settings of the path extensions for one connection. They are in use on a connection only
// when both ends enable them.
struct PathConfig {
  // Several paths per connection; 0 turns the extension off.
  std::uint32_t max_concurrent_paths = 8;
  // How long a path's statistics stay readable after it was discarded.
  std::chrono::milliseconds retained_stats{30'000};
  // A new path sends at most this many challenges, one an interval, and fails validation when
  // none is answered by the later of their end and three probe timeouts (its own, or the
  // current path's if longer). A move of the peer's address is given up after as many.
  std::uint32_t max_challenges = 4;
  std::chrono::milliseconds challenge_interval{250};
  // A path nothing arrived on for this long is abandoned, unless it is the last validated
  // one; while a connection has several, a path quiet for a third of it is pinged, so that a
  // live path stays (a backup one too, ready to take over) and one to a vanished address goes.
  // A path's own timeout (Connection::set_path_idle_timeout) replaces this one, and its pings
  // come at a third of that. nullopt: none.
  // Sooner than that goes the path traffic goes on when packets keep going to it and nothing
  // arrives from it: half a second (or three of its probe timeouts, if longer) after the
  // second such packet it is challenged, and as long again without an answer it is abandoned,
  // unless it is the last validated one or never heard from its address; traffic moves on.
  std::optional<std::chrono::milliseconds> idle_timeout = std::chrono::milliseconds{10'000};
  // Send the peer the address it is seen under.
  bool send_observed_address_reports = false;
  // Ask the peer for observed-address reports.
  bool receive_observed_address_reports = false;
  // NAT traversal: how many local candidate addresses may be advertised; 0 turns it off.
  std::uint32_t max_nat_addresses = 12;
  // How many probes a round sends to each of the peer's candidates.
  std::uint32_t punch_probes = 5;
};

}  // namespace quic
