#pragma once
// Relay frames after the handshake: what the client sends (datagrams to another endpoint, pings
// and pongs) and what it receives (datagrams from other endpoints, notices of the server), with
// the protocol versions that decide which frames are allowed. One frame is one WebSocket binary
// message; its end is the message's end. Pure functions; any thread.
//
// Limits: a frame the client sends is at most kMaxPacketSize bytes with its type byte (65502
// datagram bytes in a single-datagram frame, 65500 in a batch); a received frame's payload is at
// most kMaxPacketSize bytes after its type.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "diagnostics/result.hpp"
#include "pellok_base/key.hpp"
#include "pellok_relay/datagrams.hpp"
#include "pellok_relay/protos/frame_type.hpp"
#include "pellok_relay/relay_map.hpp"

namespace pellok_relay::protos {

using pellok_base::EndpointId;

inline constexpr std::size_t kMaxPacketSize = 65536;
// Type byte, endpoint id and ECN byte before the datagram bytes (and 2 more in a batch).
inline constexpr std::size_t kDatagramHeaderSize = 34;

// The relay protocol version the server chose in the upgrade.
enum class ProtocolVersion { V1, V2 };
inline constexpr std::string_view kVersion1Token = "pellok-relay-v1";
inline constexpr std::string_view kVersion2Token = "pellok-relay-v2";
[[nodiscard]] std::string_view token(ProtocolVersion version) noexcept;
// The client's offer: "pellok-relay-v2, pellok-relay-v1".
[[nodiscard]] std::string offered_versions();
// The version whose token the value equals byte for byte; none otherwise (no trimming, no
// splitting, case counts).
[[nodiscard]] std::optional<ProtocolVersion> parse_version(std::string_view value) noexcept;

struct Ping {
  std::array<std::uint8_t, 8> data{};
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
  std::array<std::uint8_t, 8> data{};
  friend bool operator==(const Pong&, const Pong&) = default;
};

// Datagrams for another endpoint: frame 4, or 5 when they carry a segment size.
struct OutgoingDatagrams {
  EndpointId destination_id;
  Datagrams datagrams;
};
using ClientToRelayMessage = std::variant<OutgoingDatagrams, Ping, Pong>;

// The frame length of a message, type byte included.
[[nodiscard]] std::size_t encoded_len(const ClientToRelayMessage& message) noexcept;
// Writes the frame into `out`, which is exactly encoded_len() bytes.
void encode_into(const ClientToRelayMessage& message, std::span<std::uint8_t> out) noexcept;
// The frame in one buffer of its exact length. Checks of size and emptiness come before.
[[nodiscard]] std::vector<std::uint8_t> encode(const ClientToRelayMessage& message);

// Datagrams from another endpoint, frames 6 and 7; `contents` shares the received message's
// buffer.
struct IncomingDatagrams {
  EndpointId source_id;
  Datagrams datagrams;
};
struct EndpointGone {
  EndpointId id;
};
struct Health {
  std::string text;
};
struct Restarting {
  std::chrono::nanoseconds reconnect_in{};
  std::chrono::nanoseconds try_for{};
};
// A server status: the codes 0, 1 and 2 stand for themselves; any other byte is unknown.
struct Status {
  std::uint8_t code = 0;
  [[nodiscard]] bool known() const noexcept { return code <= 2; }
  friend bool operator==(const Status&, const Status&) = default;
};
using RelayToClientMessage = std::variant<IncomingDatagrams, EndpointGone, Ping, Pong, Health, Restarting, Status>;

// Why a received message is not a frame the client accepts.
enum class RelayFrameErrc {
  FrameTooLarge = 1,               // "Frame is too large, has N bytes"; field frame_len
  FrameTypeError,                  // "Error::FrameTypeError"; caused by the FrameTypeErrc
  InvalidPublicKey,                // "Invalid public key"; caused by the key error
  InvalidFrame,                    // "Invalid frame encoding"
  InvalidFrameType,                // "Invalid frame type: <name>"; field frame_type
  InvalidProtocolMessageEncoding,  // "Invalid protocol message encoding"; caused by Utf8Errc
  FrameNotAllowedInVersion,        // "Received a frame not allowed in this protocol version."
};
const diagnostics::ErrorDomain& error_domain(RelayFrameErrc) noexcept;

// Text that is not UTF-8: where the valid part ends, and the length of the bad sequence (0 when
// the text ends in the middle of one).
enum class Utf8Errc { InvalidUtf8 = 1 };
const diagnostics::ErrorDomain& error_domain(Utf8Errc) noexcept;
// None when `text` is valid UTF-8, else the Utf8Errc with the fields valid_up_to and error_len.
[[nodiscard]] std::optional<diagnostics::Error> check_utf8(std::span<const std::uint8_t> text);

// Decodes one received message. Endpoint ids are checked through `cache` (every call checks
// them when it is null). Consumes only this message: the next decodes afresh.
[[nodiscard]] diagnostics::Result<RelayToClientMessage> decode(const SharedBytes& message, ProtocolVersion version,
                                                               const KeyCache* cache);

// The ECN codepoint of the low two bits of a frame's ECN byte (0: none).
[[nodiscard]] std::optional<quic::Ecn> ecn_from_byte(std::uint8_t byte) noexcept;
[[nodiscard]] std::uint8_t ecn_to_byte(std::optional<quic::Ecn> ecn) noexcept;

}  // namespace pellok_relay::protos
