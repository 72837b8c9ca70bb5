/*
 * Converts client-to-relay messages into byte frames and relay-to-client frames back into
 * messages, and maps protocol versions to and from their text tokens. Encoding sizes a buffer with
 * encoded_len and fills it with encode_into, so the two must agree byte for byte. Decoding reads
 * the frame type first, bounds what follows, then checks the layout of that type before reading
 * its fields; public keys go through an optional KeyCache on the way. Failures are returned as
 * diagnostics errors, with the underlying cause attached where a lower step supplied one.
 */
#include "pellok_relay/protos/relay.hpp"

#include <cstring>

#include "encoding/utf8.hpp"

namespace pellok_relay::protos {

std::string_view token(ProtocolVersion version) noexcept {
  return version == ProtocolVersion::V1 ? kVersion1Token : kVersion2Token;
}

std::string offered_versions() {
  std::string out(kVersion2Token);
  out += ", ";
  out += kVersion1Token;
  return out;
}

// Matches one exact token. The joined list that offered_versions() builds equals neither token, so
// a caller must pass a single version, not the list.
std::optional<ProtocolVersion> parse_version(std::string_view value) noexcept {
  if (value == kVersion1Token) return ProtocolVersion::V1;
  if (value == kVersion2Token) return ProtocolVersion::V2;
  return std::nullopt;
}

// Looks at the low two bits and ignores the other six: 0xBA ends in binary 10 and gives Ect0,
// while 0xB8 ends in 00 and gives nullopt.
std::optional<quic::Ecn> ecn_from_byte(std::uint8_t byte) noexcept {
  switch (byte & 3) {
    case 1:
      return quic::Ecn::Ect1;
    case 2:
      return quic::Ecn::Ect0;
    case 3:
      return quic::Ecn::Ce;
    default:
      return std::nullopt;
  }
}

// An absent mark becomes 0, which ecn_from_byte turns back into nullopt. A present mark is written
// as its enumerator value, so a round trip depends on those values being the codes that
// ecn_from_byte switches on.
std::uint8_t ecn_to_byte(std::optional<quic::Ecn> ecn) noexcept {
  return ecn ? static_cast<std::uint8_t>(*ecn) : 0;
}

// Any change to the layout in encode_into has to be made here too: encode allocates exactly this
// many bytes and encode_into does not check for room.
std::size_t encoded_len(const ClientToRelayMessage& message) noexcept {
  if (const auto* d = std::get_if<OutgoingDatagrams>(&message)) {
    return kDatagramHeaderSize + d->datagrams.contents.size() + (d->datagrams.segment_size ? 2 : 0);
  }
  // Ping and Pong: one type byte followed by 8 bytes of data.
  return 9;
}

// The caller must supply at least encoded_len(message) bytes. A datagram is laid out as type,
// 32-byte destination id, ECN byte, two segment size bytes for a batch only, then the contents up
// to the end. A segment size of 1200 (0x04B0) goes out as 04 B0, high byte first.
void encode_into(const ClientToRelayMessage& message, std::span<std::uint8_t> out) noexcept {
  std::uint8_t* p = out.data();
  if (const auto* d = std::get_if<OutgoingDatagrams>(&message)) {
    const bool batch = d->datagrams.segment_size.has_value();
    *p++ = static_cast<std::uint8_t>(batch ? FrameType::ClientToRelayDatagramBatch : FrameType::ClientToRelayDatagram);
    std::memcpy(p, d->destination_id.bytes().data(), 32);
    p += 32;
    *p++ = ecn_to_byte(d->datagrams.ecn);
    if (batch) {
      *p++ = static_cast<std::uint8_t>(*d->datagrams.segment_size >> 8);
      *p++ = static_cast<std::uint8_t>(*d->datagrams.segment_size);
    }
    const auto contents = d->datagrams.contents.span();
    // Empty contents may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!contents.empty()) std::memcpy(p, contents.data(), contents.size());
    return;
  }
  const bool ping = std::holds_alternative<Ping>(message);
  *p++ = static_cast<std::uint8_t>(ping ? FrameType::Ping : FrameType::Pong);
  const auto& data = ping ? std::get<Ping>(message).data : std::get<Pong>(message).data;
  std::memcpy(p, data.data(), data.size());
}

std::vector<std::uint8_t> encode(const ClientToRelayMessage& message) {
  std::vector<std::uint8_t> out(encoded_len(message));
  encode_into(message, out);
  return out;
}

// The unnamed argument only selects the overload. The table is a function-local static, so it is
// built once, on first use, and the returned reference stays valid afterwards.
const diagnostics::ErrorDomain& error_domain(RelayFrameErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "Error",
      {{RelayFrameErrc::FrameTooLarge, "FrameTooLarge", "Frame is too large"},
       {RelayFrameErrc::FrameTypeError, "FrameTypeError", ""},
       {RelayFrameErrc::InvalidPublicKey, "InvalidPublicKey", "Invalid public key"},
       {RelayFrameErrc::InvalidFrame, "InvalidFrame", "Invalid frame encoding"},
       {RelayFrameErrc::InvalidFrameType, "InvalidFrameType", "Invalid frame type"},
       {RelayFrameErrc::InvalidProtocolMessageEncoding, "InvalidProtocolMessageEncoding",
        "Invalid protocol message encoding"},
       {RelayFrameErrc::FrameNotAllowedInVersion, "FrameNotAllowedInVersion",
        "Received a frame not allowed in this protocol version."}}};
  return domain;
}

const diagnostics::ErrorDomain& error_domain(Utf8Errc) noexcept {
  static const diagnostics::ErrorDomain domain{"Utf8Error",
                                               {{Utf8Errc::InvalidUtf8, "InvalidUtf8", "invalid utf-8 sequence"}}};
  return domain;
}

// Returns nullopt for valid text, including empty text. Otherwise valid_up_to is the offset of the
// first bad sequence and error_len tells its length. For 61 E2 82 the offset is 1 and the length
// None, because the text stops inside a three-byte sequence; for 61 E2 28 the length is Some(1),
// because 28 cannot continue it.
std::optional<diagnostics::Error> check_utf8(std::span<const std::uint8_t> text) {
  const std::string_view s(reinterpret_cast<const char*>(text.data()), text.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto c = encoding::decode_utf8_next(s, i);
    if (!c) {
      // The length of the bad sequence: 0 when the text simply ends inside a sequence.
      std::size_t len = 1;
      const auto lead = static_cast<unsigned char>(s[i]);
      // The lead byte tells how many bytes the sequence should have. A stray continuation byte
      // such as 0x80 gives 1 and is reported with length 1.
      const std::size_t want = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
      if (want > 1) {
        std::size_t k = 1;
        while (k < want && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80) ++k;
        if (i + k == s.size() && k < want && lead >= 0xc2 && lead <= 0xf4) len = 0;
        else len = k;
      }
      return diagnostics::Error(Utf8Errc::InvalidUtf8)
          .with_field("valid_up_to", std::to_string(i))
          .with_field("error_len", len == 0 ? std::string("None") : "Some(" + std::to_string(len) + ")");
    }
    i += c->len;
  }
  return std::nullopt;
}

namespace {

diagnostics::Error invalid_frame() {
  return diagnostics::Error(RelayFrameErrc::InvalidFrame);
}

// Needs at least 32 bytes, since first<32>() is undefined on a shorter span; callers check the
// size beforehand. A null cache means the key is validated afresh.
diagnostics::Result<EndpointId> endpoint_id(std::span<const std::uint8_t> bytes, const KeyCache* cache) {
  auto key = KeyCache::get_or_validate(cache, bytes.first<32>());
  if (!key) return diagnostics::Error(RelayFrameErrc::InvalidPublicKey).with_source(std::move(key).error());
  return *key;
}

std::uint32_t be32(const std::uint8_t* p) {
  // Each byte is widened before its shift: a plain byte would be promoted to int, and 0x80 or more
  // shifted by 24 would reach the sign bit. 00 00 03 E8 gives 1000.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::chrono::nanoseconds millis(std::uint32_t v) {
  return std::chrono::milliseconds(v);
}

}  // namespace

diagnostics::Result<RelayToClientMessage> decode(const SharedBytes& message, ProtocolVersion version,
                                                 const KeyCache* cache) {
  auto typed = read_frame_type(message.span());
  if (!typed) return diagnostics::Error(RelayFrameErrc::FrameTypeError).with_source(std::move(typed).error());
  const auto p = typed->rest;
  // Length of the encoded frame type. Positions in p need this added when slicing message, because
  // p starts after the type.
  const std::size_t header = message.size() - p.size();
  // Applies to every frame type and counts the bytes after the type, not the whole message.
  if (p.size() > kMaxPacketSize) {
    return diagnostics::Error(RelayFrameErrc::FrameTooLarge,
                              "Frame is too large, has " + std::to_string(p.size()) + " bytes")
        .with_field("frame_len", std::to_string(p.size()));
  }
  switch (typed->type) {
    case FrameType::RelayToClientDatagram:
    case FrameType::RelayToClientDatagramBatch: {
      if (p.size() < 32) return invalid_frame();
      auto id = endpoint_id(p, cache);
      if (!id) return std::move(id).error();
      const bool batch = typed->type == FrameType::RelayToClientDatagramBatch;
      const std::size_t after = p.size() - 32;
      // After the id comes one ECN byte, plus two segment size bytes in a batch. A batch of
      // exactly 35 bytes therefore passes, with empty contents.
      if (after < (batch ? 3u : 1u)) return invalid_frame();
      Datagrams d;
      d.ecn = ecn_from_byte(p[32]);
      std::size_t start = 33;
      if (batch) {
        const std::uint16_t seg = static_cast<std::uint16_t>((p[33] << 8) | p[34]);
        // A segment size of zero on the wire is treated as no segment size, though the frame is a
        // batch.
        if (seg != 0) d.segment_size = seg;
        start = 35;
      }
      d.contents = message.slice(header + start, p.size() - start);
      return IncomingDatagrams{*id, std::move(d)};
    }
    case FrameType::EndpointGone: {
      if (p.size() != 32) return invalid_frame();
      auto id = endpoint_id(p, cache);
      if (!id) return std::move(id).error();
      return EndpointGone{*id};
    }
    case FrameType::Ping:
    case FrameType::Pong: {
      if (p.size() != 8) return invalid_frame();
      std::array<std::uint8_t, 8> data{};
      std::memcpy(data.data(), p.data(), 8);
      if (typed->type == FrameType::Ping) return Ping{data};
      return Pong{data};
    }
    case FrameType::Health: {
      // Health is accepted in V1 only and Status in V2 only; the version is checked before the
      // payload, so a malformed frame of the wrong version reports the version error.
      if (version == ProtocolVersion::V2) return diagnostics::Error(RelayFrameErrc::FrameNotAllowedInVersion);
      if (auto bad = check_utf8(p)) {
        return diagnostics::Error(RelayFrameErrc::InvalidProtocolMessageEncoding).with_source(std::move(*bad));
      }
      return Health{std::string(reinterpret_cast<const char*>(p.data()), p.size())};
    }
    case FrameType::Restarting: {
      if (p.size() != 8) return invalid_frame();
      // Two big-endian millisecond counts, at offsets 0 and 4. The largest 32-bit count is about
      // 4.3e15 nanoseconds, well inside the 64-bit range.
      return Restarting{millis(be32(p.data())), millis(be32(p.data() + 4))};
    }
    case FrameType::Status: {
      if (version == ProtocolVersion::V1) return diagnostics::Error(RelayFrameErrc::FrameNotAllowedInVersion);
      if (p.empty()) return invalid_frame();
      // Only the first byte is read; further bytes are accepted and ignored.
      return Status{p[0]};
    }
    default:
      // Reached by types that read_frame_type returns but a client does not receive, such as
      // ClientToRelayDatagram.
      return diagnostics::Error(RelayFrameErrc::InvalidFrameType,
                                "Invalid frame type: " + std::string(name(typed->type)))
          .with_field("frame_type", std::string(name(typed->type)));
  }
}

}  // namespace pellok_relay::protos
