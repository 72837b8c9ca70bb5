// Values that the engine exchanges with the application: the engine builds them and encodes them
// for its C interface, and the bindings decode them back into the same records. Plain data with
// value equality; threads and ownership are the holder's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ambrel_core_records {

using Bytes = std::vector<std::uint8_t>;
using Ports = std::vector<std::uint16_t>;

/// Why a host refused a control request. The values are the case indices at
/// the engine boundary (counted from 1); the control protocol counts from 0.
enum class ControlRefusal : std::int32_t {
  NotFound = 1,     ///< no such invite (or it can no longer be redeemed)
  NotOwner = 2,     ///< the request needs an owner group and its key or proof is not one
  OwnGroup = 3,     ///< a group tried to redeem an invite of a host it owns
  RateLimited = 4,  ///< the peer or all peers together asked too often
  Invalid = 5,      ///< malformed arguments, a proof that does not verify, or a code that is no code
};

struct InviteDetails {
  std::string host_name;
  Ports ports;
  std::optional<std::uint64_t> access_until;
  bool operator==(const InviteDetails&) const = default;
};

struct Redemption {
  Ports ports;
  std::optional<std::uint64_t> access_until;
  bool operator==(const Redemption&) const = default;
};

struct AmbrelPerson {
  Bytes group_key;
  std::string name;
  Ports ports;
  std::optional<std::uint64_t> access_until;
  std::optional<std::uint64_t> last_connected;
  bool operator==(const AmbrelPerson&) const = default;
};

struct AmbrelPendingInvite {
  Bytes id;
  Ports ports;
  std::uint64_t redeem_until = 0;
  bool operator==(const AmbrelPendingInvite&) const = default;
};

struct AmbrelPeople {
  std::vector<AmbrelPerson> guests;
  std::vector<AmbrelPendingInvite> invites;
  bool operator==(const AmbrelPeople&) const = default;
};

struct OpenSession {
  std::optional<std::string> guest;
  std::uint16_t port = 0;
  bool operator==(const OpenSession&) const = default;
};

struct MediaSession {
  std::int32_t stream = -1;
  std::vector<std::int32_t> flows;
  bool operator==(const MediaSession&) const = default;
};

enum class SessionPath : std::int32_t { Direct = 1, Relayed = 2 };

struct SessionOpened {
  Bytes group_key;
  std::uint16_t port = 0;
  bool operator==(const SessionOpened&) const = default;
};
struct ClockJumped {
  std::int64_t seconds = 0;
  bool operator==(const ClockJumped&) const = default;
};
using HostEvent = std::variant<SessionOpened, ClockJumped>;

/// What keeps other computers from reaching a host, in words; each none while nothing is known
/// against it.
struct HostReach {
  /// Why the host has no connection to a relay, in words: each relay's URL and why it does not
  /// answer, or its home relay's URL and why it accepts no relay connection.
  std::optional<std::string> relay;
  /// Why the last publication of its addresses on the discovery relay failed, in words, after
  /// its URL.
  std::optional<std::string> discovery;
  bool operator==(const HostReach&) const = default;
};

}  // namespace ambrel_core_records
