#pragma once
// The numbered frame types of the relay protocol and the QUIC variable-length integer that
// opens every frame. Pure functions; any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/result.hpp"

namespace pellok_relay::protos {

enum class FrameType : std::uint32_t {
  ServerChallenge = 0,
  ClientAuth = 1,
  ServerConfirmsAuth = 2,
  ServerDeniesAuth = 3,
  ClientToRelayDatagram = 4,
  ClientToRelayDatagramBatch = 5,
  RelayToClientDatagram = 6,
  RelayToClientDatagramBatch = 7,
  EndpointGone = 8,
  Ping = 9,
  Pong = 10,
  Health = 11,
  Restarting = 12,
  Status = 13,
};
inline constexpr std::uint32_t kMaxFrameType = 13;

// "ServerChallenge", ...
[[nodiscard]] std::string_view name(FrameType type) noexcept;
// "[ServerConfirmsAuth, ServerDeniesAuth]"
[[nodiscard]] std::string frame_type_list(std::span<const FrameType> types);

// Why a frame type could not be read.
enum class FrameTypeErrc {
  UnexpectedEnd = 1,  // "not enough bytes to parse frame type"; caused by the reader's Truncated
  UnknownFrameType,   // "frame type unknown"; the value read is the field "tag"
};
const diagnostics::ErrorDomain& error_domain(FrameTypeErrc) noexcept;

// Appends the type as one byte (every type is below 64).
void write_frame_type(FrameType type, std::vector<std::uint8_t>& out);
// A whole frame: the type, then `payload`.
[[nodiscard]] std::vector<std::uint8_t> frame_of(FrameType type, std::span<const std::uint8_t> payload);

struct ReadFrameType {
  FrameType type;
  std::span<const std::uint8_t> rest;  // the payload after the type
};
// Reads the type in any of the integer's four lengths; a value above 13 is UnknownFrameType.
[[nodiscard]] diagnostics::Result<ReadFrameType> read_frame_type(std::span<const std::uint8_t> bytes);

}  // namespace pellok_relay::protos
