/*
 * Authenticates a client to a relay by proving that it holds its secret key. One way is a header
 * value that signs keying material exported from the TLS session; the other is an exchange of
 * frames in which the client signs a challenge from the server. client_handshake() runs the
 * client's side of that exchange, and the verify functions check the two proofs. Payload errors
 * name the frame type concerned and carry the exact cause as their source.
 */
#include "pellok_relay/protos/handshake.hpp"

#include <cstring>

#include "crypto/blake3.hpp"
#include "encoding/text.hpp"
#include "encoding/varint.hpp"
#include "pellok_relay/protos/relay.hpp"

namespace pellok_relay::protos {

namespace {

// Public key, signature length byte, signature and key material suffix, 113 bytes in all.
constexpr std::size_t kHeaderValueSize = 32 + 1 + 64 + 16;
constexpr std::uint8_t kSignatureLength = 64;

diagnostics::Error deserialization(FrameType type, PayloadErrc why) {
  return diagnostics::Error(HandshakeErrc::DeserializationError,
                            "Handshake failed while deserializing " + std::string(name(type)) + " frame")
      .with_field("frame_type", std::string(name(type)))
      .with_source(diagnostics::Error(why));
}

// Signer and verifier both go through this derivation, so a signature covers a context-bound
// digest and not the raw challenge. A change to the context or the derivation makes the two sides
// disagree.
std::array<std::uint8_t, 32> challenge_message(std::span<const std::uint8_t, kChallengeSize> challenge) {
  std::array<std::uint8_t, 32> message{};
  crypto::blake3_derive_key(kChallengeSignatureContext, challenge, message);
  return message;
}

}  // namespace

const diagnostics::ErrorDomain& error_domain(HandshakeErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "Error",
      {{HandshakeErrc::Websocket, "Websocket", "WebSocket error"},
       {HandshakeErrc::UnexpectedEnd, "UnexpectedEnd", "Handshake stream ended prematurely"},
       {HandshakeErrc::FrameTypeError, "FrameTypeError", ""},
       {HandshakeErrc::ServerDeniedAuth, "ServerDeniedAuth", "The relay denied our authentication"},
       {HandshakeErrc::UnexpectedFrameType, "UnexpectedFrameType", "Unexpected tag"},
       {HandshakeErrc::DeserializationError, "DeserializationError", "Handshake failed while deserializing"}}};
  return domain;
}

const diagnostics::ErrorDomain& error_domain(PayloadErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "PayloadError",
      {{PayloadErrc::TooShort, "TooShort", "the payload is too short"},
       {PayloadErrc::BadLength, "BadLength", "a length is malformed or runs past the end"},
       {PayloadErrc::NotUtf8, "NotUtf8", "the text is not UTF-8"},
       {PayloadErrc::BadKey, "BadKey", "the public key is malformed"},
       {PayloadErrc::BadSignature, "BadSignature", "the signature does not verify"}}};
  return domain;
}

// Returns nothing without a TLS stream or when the export fails, so callers need another way to
// authenticate. Of the 32 exported bytes, the first 16 are signed and the last 16 are sent along
// as they are.
std::optional<KeyMaterialClientAuth> key_material_auth(const SecretKey& secret_key,
                                                       const pellok_http::TlsStream* tls) {
  if (tls == nullptr) return std::nullopt;
  const auto& key = secret_key.public_key();
  // The public key is the export's context, so the verifier must export with the same key to get
  // the same bytes.
  auto material = tls->export_keying_material(kClientAuthExporterLabel, key.span(), 32);
  if (!material || material->size() != 32) return std::nullopt;
  KeyMaterialClientAuth auth{key, secret_key.sign(std::span<const std::uint8_t>(material->data(), 16)), {}};
  std::memcpy(auth.key_material_suffix.data(), material->data() + 16, 16);
  return auth;
}

// The fields sit at fixed offsets that parse_client_auth_header() reads back: key at 0, length
// byte at 32, signature at 33, suffix at 97.
std::string client_auth_header(const KeyMaterialClientAuth& auth) {
  std::array<std::uint8_t, kHeaderValueSize> wire{};
  std::memcpy(wire.data(), auth.public_key.bytes().data(), 32);
  wire[32] = kSignatureLength;
  std::memcpy(wire.data() + 33, auth.signature.data(), 64);
  std::memcpy(wire.data() + 97, auth.key_material_suffix.data(), 16);
  return encoding::base64url_encode(wire);
}

std::optional<KeyMaterialClientAuth> parse_client_auth_header(std::string_view value) {
  auto wire = encoding::base64url_decode(value);
  // The size test has to come before the read of byte 32, which a shorter value would not have.
  if (!wire || wire->size() != kHeaderValueSize || (*wire)[32] != kSignatureLength) return std::nullopt;
  auto key = PublicKey::from_slice(std::span<const std::uint8_t>(wire->data(), 32));
  if (!key) return std::nullopt;
  // Parsing only checks the form; whether the signature holds is left to verify_client_auth().
  KeyMaterialClientAuth auth{*key, {}, {}};
  std::memcpy(auth.signature.data(), wire->data() + 33, 64);
  std::memcpy(auth.key_material_suffix.data(), wire->data() + 97, 16);
  return auth;
}

bool verify_client_auth(const KeyMaterialClientAuth& auth, std::span<const std::uint8_t, 32> exported) {
  // A different suffix means that the two sides did not export the same material, so the signature
  // check is skipped. The suffix alone proves nothing about the key, which is why the signature
  // over the first half must also hold.
  if (std::memcmp(exported.data() + 16, auth.key_material_suffix.data(), 16) != 0) return false;
  return static_cast<bool>(auth.public_key.verify(exported.first(16), auth.signature));
}

ChallengeAnswer sign_challenge(const SecretKey& secret_key, std::span<const std::uint8_t, kChallengeSize> challenge) {
  const auto message = challenge_message(challenge);
  return ChallengeAnswer{secret_key.sign(message), secret_key.public_key()};
}

std::vector<std::uint8_t> client_auth_frame(const ChallengeAnswer& answer) {
  std::vector<std::uint8_t> frame;
  // Type byte, key, length byte and signature: 1 + 32 + 1 + 64.
  frame.reserve(98);
  write_frame_type(FrameType::ClientAuth, frame);
  frame.insert(frame.end(), answer.public_key.bytes().begin(), answer.public_key.bytes().end());
  frame.push_back(kSignatureLength);
  frame.insert(frame.end(), answer.signature.begin(), answer.signature.end());
  return frame;
}

diagnostics::Result<PublicKey> verify_client_auth_payload(std::span<const std::uint8_t> payload,
                                                          std::span<const std::uint8_t, kChallengeSize> challenge) {
  // Key, length byte and signature take 32 + 1 + 64 bytes. The fixed offsets and the 64-byte span
  // below rely on this check.
  if (payload.size() < 97) return deserialization(FrameType::ClientAuth, PayloadErrc::TooShort);
  if (payload[32] != kSignatureLength) return deserialization(FrameType::ClientAuth, PayloadErrc::BadKey);
  auto key = PublicKey::from_slice(payload.first(32));
  if (!key) return deserialization(FrameType::ClientAuth, PayloadErrc::BadKey);
  const auto message = challenge_message(challenge);
  if (!key->verify(message, payload.subspan(33).first<64>())) {
    return deserialization(FrameType::ClientAuth, PayloadErrc::BadSignature);
  }
  return *key;
}

// Writes the length as LEB128 and then the text, as read_denial_reason() expects. The reason "no"
// becomes the bytes 02 6E 6F.
std::vector<std::uint8_t> denial_payload(std::string_view reason) {
  std::vector<std::uint8_t> out;
  encoding::leb128_append(reason.size(), out);
  out.insert(out.end(), reason.begin(), reason.end());
  return out;
}

diagnostics::Result<std::string> read_denial_reason(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return deserialization(FrameType::ServerDeniesAuth, PayloadErrc::TooShort);
  const auto len = encoding::leb128_decode(payload, 64);
  // The claimed length is compared with what remains, since adding it to the prefix length could
  // overflow. In a 3-byte payload with a 1-byte prefix, a claim of 2 passes and a claim of 3 is
  // BadLength.
  if (!len || len->value > payload.size() - len->length) {
    return deserialization(FrameType::ServerDeniesAuth, PayloadErrc::BadLength);
  }
  const auto text = payload.subspan(len->length, static_cast<std::size_t>(len->value));
  // A true result from check_utf8() means that the text was rejected.
  if (check_utf8(text)) return deserialization(FrameType::ServerDeniesAuth, PayloadErrc::NotUtf8);
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::optional<std::string> denial_reason(const diagnostics::Error& error) {
  // The denial may be wrapped in other errors, so the whole chain of sources is searched, from the
  // outermost inwards.
  for (const diagnostics::Error* e = &error; e != nullptr; e = e->source()) {
    if (!e->is(HandshakeErrc::ServerDeniedAuth)) continue;
    for (const auto& [field, value] : e->fields()) {
      if (field == "reason") return value;
    }
  }
  return std::nullopt;
}

runtime::Awaitable<diagnostics::Result<std::pair<FrameType, SharedBytes>>> recv_frame(
    ws::WebSocket& socket, std::span<const FrameType> expected) {
  using Out = diagnostics::Result<std::pair<FrameType, SharedBytes>>;
  for (;;) {
    auto message = co_await socket.next();
    if (!message) co_return Out(diagnostics::Error(HandshakeErrc::Websocket).with_source(std::move(message).error()));
    // A Close, or the end of the socket, before the awaited frame counts as a handshake cut short.
    if (!*message || (*message)->opcode == ws::Opcode::Close) {
      co_return Out(diagnostics::Error(HandshakeErrc::UnexpectedEnd));
    }
    if ((*message)->opcode != ws::Opcode::Binary) continue;
    const SharedBytes& bytes = (*message)->payload;
    auto typed = read_frame_type(bytes.span());
    if (!typed) co_return Out(diagnostics::Error(HandshakeErrc::FrameTypeError).with_source(std::move(typed).error()));
    bool wanted = false;
    for (auto t : expected) wanted = wanted || t == typed->type;
    // A frame of another type ends the handshake with an error instead of being skipped, so the
    // caller gets only types that it listed.
    if (!wanted) {
      co_return Out(diagnostics::Error(HandshakeErrc::UnexpectedFrameType,
                                       "Unexpected tag, got " + std::string(name(typed->type)) +
                                           ", but expected one of " + frame_type_list(expected))
                        .with_field("frame_type", std::string(name(typed->type)))
                        .with_field("expected_types", frame_type_list(expected)));
    }
    // The tag's length is whatever read_frame_type() consumed. Slicing by it gives a payload that
    // shares the message's buffer, so it stays valid after the message is gone.
    const std::size_t header = bytes.size() - typed->rest.size();
    co_return Out(std::pair{typed->type, bytes.slice(header, typed->rest.size())});
  }
}

namespace {

// Both callers have already limited the type to a confirmation or a denial, so anything that is
// not a confirmation is read as a denial.
diagnostics::Result<void> verdict(FrameType type, const SharedBytes& payload) {
  if (type == FrameType::ServerConfirmsAuth) return {};
  auto reason = read_denial_reason(payload.span());
  if (!reason) return std::move(reason).error();
  return diagnostics::Error(HandshakeErrc::ServerDeniedAuth, "The relay denied our authentication (" + *reason + ")")
      .with_field("reason", *reason);
}

}  // namespace

// Waits for the first frame, answers it if it is a challenge, and then waits for the verdict.
// Success means that ServerConfirmsAuth arrived; a denial becomes ServerDeniedAuth with the reason
// as a field, where denial_reason() can find it.
runtime::Awaitable<diagnostics::Result<void>> client_handshake(ws::WebSocket& socket, const SecretKey& secret_key) {
  static constexpr FrameType kFirst[] = {FrameType::ServerChallenge, FrameType::ServerConfirmsAuth,
                                         FrameType::ServerDeniesAuth};
  static constexpr FrameType kVerdict[] = {FrameType::ServerConfirmsAuth, FrameType::ServerDeniesAuth};
  auto first = co_await recv_frame(socket, kFirst);
  if (!first) co_return std::move(first).error();
  // The server may settle the matter without a challenge, and then there is nothing to sign.
  if (first->first != FrameType::ServerChallenge) co_return verdict(first->first, first->second);
  // Taking a fixed-size first part of a shorter span is undefined, so the length is checked
  // beforehand.
  if (first->second.size() < kChallengeSize) {
    co_return deserialization(FrameType::ServerChallenge, PayloadErrc::TooShort);
  }
  const auto answer = sign_challenge(secret_key, first->second.span().first<kChallengeSize>());
  const auto frame = client_auth_frame(answer);
  if (auto q = socket.queue(ws::Opcode::Binary, frame); !q) {
    co_return diagnostics::Error(HandshakeErrc::Websocket).with_source(std::move(q).error());
  }
  // The answer has to leave the queue before the wait below, or both sides could end up waiting
  // for each other.
  if (auto f = co_await socket.flush(); !f) {
    co_return diagnostics::Error(HandshakeErrc::Websocket).with_source(std::move(f).error());
  }
  auto second = co_await recv_frame(socket, kVerdict);
  if (!second) co_return std::move(second).error();
  co_return verdict(second->first, second->second);
}

}  // namespace pellok_relay::protos
