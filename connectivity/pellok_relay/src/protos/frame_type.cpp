/*
 * Reads and writes the type tag at the front of every relay frame, and gives the types printable
 * names for error messages. The tag is written as a single byte and read back as a QUIC varint,
 * with the rest of the frame returned as a view into the input.
 */
#include "pellok_relay/protos/frame_type.hpp"

#include "encoding/result.hpp"
#include "encoding/varint.hpp"

namespace pellok_relay::protos {

std::string_view name(FrameType type) noexcept {
  switch (type) {
    case FrameType::ServerChallenge:
      return "ServerChallenge";
    case FrameType::ClientAuth:
      return "ClientAuth";
    case FrameType::ServerConfirmsAuth:
      return "ServerConfirmsAuth";
    case FrameType::ServerDeniesAuth:
      return "ServerDeniesAuth";
    case FrameType::ClientToRelayDatagram:
      return "ClientToRelayDatagram";
    case FrameType::ClientToRelayDatagramBatch:
      return "ClientToRelayDatagramBatch";
    case FrameType::RelayToClientDatagram:
      return "RelayToClientDatagram";
    case FrameType::RelayToClientDatagramBatch:
      return "RelayToClientDatagramBatch";
    case FrameType::EndpointGone:
      return "EndpointGone";
    case FrameType::Ping:
      return "Ping";
    case FrameType::Pong:
      return "Pong";
    case FrameType::Health:
      return "Health";
    case FrameType::Restarting:
      return "Restarting";
    case FrameType::Status:
      return "Status";
  }
  return "Unknown";
}

// Ping and Pong, for example, come out as "[Ping, Pong]", and an empty span as "[]".
std::string frame_type_list(std::span<const FrameType> types) {
  std::string out = "[";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ", ";
    out += name(types[i]);
  }
  return out + "]";
}

const diagnostics::ErrorDomain& error_domain(FrameTypeErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "FrameTypeError",
      {{FrameTypeErrc::UnexpectedEnd, "UnexpectedEnd", "not enough bytes to parse frame type"},
       {FrameTypeErrc::UnknownFrameType, "UnknownFrameType", "frame type unknown"}}};
  return domain;
}

void write_frame_type(FrameType type, std::vector<std::uint8_t>& out) {
  // A QUIC varint fits in one byte only for values up to 63, so a type must stay within that range
  // for read_frame_type() to read back the same value.
  out.push_back(static_cast<std::uint8_t>(type));
}

std::vector<std::uint8_t> frame_of(FrameType type, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> frame;
  frame.reserve(1 + payload.size());
  write_frame_type(type, frame);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// The returned rest does not own its bytes, so the input must outlive it.
diagnostics::Result<ReadFrameType> read_frame_type(std::span<const std::uint8_t> bytes) {
  const auto v = encoding::quic_varint_decode(bytes);
  if (!v) {
    return diagnostics::Error(FrameTypeErrc::UnexpectedEnd).with_source(diagnostics::Error(v.error()));
  }
  // The check is made on the full decoded value before the cast, so the error can carry the tag as
  // it was received.
  if (v->value > kMaxFrameType) {
    return diagnostics::Error(FrameTypeErrc::UnknownFrameType).with_field("tag", std::to_string(v->value));
  }
  // Varints also have longer forms: the bytes 40 04 decode to 4 with length 2. The payload
  // therefore starts after v->length bytes, not always after one.
  return ReadFrameType{static_cast<FrameType>(v->value), bytes.subspan(v->length)};
}

}  // namespace pellok_relay::protos
