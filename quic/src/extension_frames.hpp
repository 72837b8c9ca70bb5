#pragma once
// The messages the two ends of a connection exchange about paths, observed addresses and
// NAT traversal, and their byte form. They travel inside QUIC DATAGRAM frames of the
// encrypted connection: one leading byte says whether a datagram belongs to the application
// or holds extension messages, which follow one after another (a varint type, then the
// fields). Integers are QUIC varints; addresses are a family byte (4 or 6), the address
// bytes and a big-endian port.

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "diagnostics/error.hpp"
#include "diagnostics/result.hpp"
#include "encoding/varint.hpp"
#include "quic/path.hpp"

namespace quic::detail::ext {

inline constexpr std::uint8_t kAppDatagram = 0x00;
inline constexpr std::uint8_t kExtensionDatagram = 0x01;
inline constexpr std::uint64_t kMaxVarint = encoding::kQuicVarintMax;

using ChallengeData = std::array<std::uint8_t, 8>;

// Asks the receiver to echo `data` on the path the packet arrived on.
struct PathChallenge {
  PathId path = 0;
  ChallengeData data{};
  bool operator==(const PathChallenge&) const = default;
};
struct PathResponse {
  PathId path = 0;
  ChallengeData data{};
  bool operator==(const PathResponse&) const = default;
};
// The sender's status of a path; a lower sequence number than one already seen is stale.
struct PathStatusUpdate {
  PathId path = 0;
  std::uint64_t sequence = 0;
  PathStatus status = PathStatus::Available;
  bool operator==(const PathStatusUpdate&) const = default;
};
// The sender stopped using a path.
struct PathAbandon {
  PathId path = 0;
  std::uint64_t code = 0;
  bool operator==(const PathAbandon&) const = default;
};
// The address the sender saw the receiver's packets come from on `path`.
struct ObservedAddressReport {
  PathId path = 0;
  std::uint64_t sequence = 0;
  Address address;
  bool operator==(const ObservedAddressReport&) const = default;
};
// A NAT-traversal candidate of the sender, numbered by the sender.
struct AddAddress {
  std::uint64_t sequence = 0;
  Address address;
  bool operator==(const AddAddress&) const = default;
};
struct RemoveAddress {
  std::uint64_t sequence = 0;
  bool operator==(const RemoveAddress&) const = default;
};
// Opens a punching round: the sender will probe the receiver's candidates and asks the
// receiver to probe `address`, one of the sender's candidates.
struct ReachOut {
  std::uint64_t round = 0;
  Address address;
  bool operator==(const ReachOut&) const = default;
};
// A probe of a punching round; it opens the sender's translator towards the receiver and
// tells the receiver the address it came from answers.
struct PunchProbe {
  std::uint64_t round = 0;
  ChallengeData data{};
  bool operator==(const PunchProbe&) const = default;
};
// Acknowledges the reliable messages of one extension datagram.
struct ExtensionAck {
  std::uint64_t sequence = 0;
  bool operator==(const ExtensionAck&) const = default;
};
// Numbers an extension datagram that must be acknowledged (and is resent until it is).
struct Reliable {
  std::uint64_t sequence = 0;
  bool operator==(const Reliable&) const = default;
};
// Zero bytes that make a datagram's packet as large as a probe of the path's packet size
// needs; a run of them reads back as one.
struct Padding {
  std::uint32_t length = 1;
  bool operator==(const Padding&) const = default;
};

using Message =
    std::variant<PathChallenge, PathResponse, PathStatusUpdate, PathAbandon, ObservedAddressReport,
                 AddAddress, RemoveAddress, ReachOut, PunchProbe, ExtensionAck, Reliable, Padding>;

// The extension settings each end announces during the handshake.
struct Capabilities {
  std::uint8_t version = 1;
  std::uint32_t max_paths = 0;          // 0: no multipath
  std::uint32_t max_nat_addresses = 0;  // 0: no NAT traversal
  bool sends_observed_addresses = false;
  bool wants_observed_addresses = false;
  bool takes_app_datagrams = true;  // the application reads datagrams
  bool operator==(const Capabilities&) const = default;
};

// Why received bytes are not extension messages or settings.
enum class FrameErrc {
  Truncated = 1,  // the message is cut short
  UnknownType,    // a message type this side does not know
  BadValue,       // a field holds a value out of range
  TrailingBytes,  // bytes follow the settings
};
const diagnostics::ErrorDomain& error_domain(FrameErrc) noexcept;

// Appends one message. Integers above 2^62 - 1 are sent as 2^62 - 1.
void encode(const Message& m, std::vector<std::uint8_t>& out);
// A whole extension datagram: the leading byte and the messages.
std::vector<std::uint8_t> encode_datagram(std::span<const Message> messages);
// The messages of an extension datagram's body (after the leading byte). All or nothing:
// one bad message rejects the datagram.
diagnostics::Result<std::vector<Message>, FrameErrc> decode_messages(std::span<const std::uint8_t> body);

std::vector<std::uint8_t> encode(const Capabilities& c);
diagnostics::Result<Capabilities, FrameErrc> decode_capabilities(std::span<const std::uint8_t> bytes);

}  // namespace quic::detail::ext
