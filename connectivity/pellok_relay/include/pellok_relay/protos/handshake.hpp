#pragma once
// The relay handshake: the client proves that it holds its endpoint's secret key, either in the
// upgrade request (a signature bound to the TLS connection underneath) or by answering the
// server's challenge on the WebSocket. The two fixed values shared with relay servers (the
// exporter label and the challenge-signature context) are here, with the readers and writers
// of the four handshake frames, so that the test relay server uses the very same.
//
// Threads: the handshake runs in the dialing task, which owns the WebSocket.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics/result.hpp"
#include "pellok_base/key.hpp"
#include "pellok_http/tls_stream.hpp"
#include "pellok_relay/protos/frame_type.hpp"
#include "pellok_relay/websocket.hpp"

namespace pellok_relay::protos {

using pellok_base::PublicKey;
using pellok_base::SecretKey;
using pellok_base::Signature;

// The TLS exporter label of the header authentication (23 bytes).
inline constexpr std::string_view kClientAuthExporterLabel = "pellok-relay-handshake1";
// The BLAKE3 key-derivation context of the challenge signature (43 bytes).
inline constexpr std::string_view kChallengeSignatureContext = "pellok-relay handshake v1 challenge signing";
static_assert(kClientAuthExporterLabel.size() == 23);
static_assert(kChallengeSignatureContext.size() == 43);

// The request header that carries the header authentication.
inline constexpr std::string_view kClientAuthHeader = "x-pellok-relay-client-auth-v1";
inline constexpr std::size_t kChallengeSize = 16;

// The header authentication: the key, its signature over bytes 0-15 of 32 bytes of keying
// material exported with the label above and the key as context, and bytes 16-31 unsigned.
struct KeyMaterialClientAuth {
  PublicKey public_key;
  Signature signature{};
  std::array<std::uint8_t, 16> key_material_suffix{};
};

// None over plain TCP (`tls` null) or when the export fails.
[[nodiscard]] std::optional<KeyMaterialClientAuth> key_material_auth(const SecretKey& secret_key,
                                                                     const pellok_http::TlsStream* tls);
// base64url without padding of: key (32) · 0x40 · signature (64) · suffix (16): 151 characters.
[[nodiscard]] std::string client_auth_header(const KeyMaterialClientAuth& auth);
// The server's reading of the header value; none when it is not exactly that form or the key
// is not a curve point. The signature is not checked here.
[[nodiscard]] std::optional<KeyMaterialClientAuth> parse_client_auth_header(std::string_view value);
// The server's check of a header value against its own export over the same connection.
[[nodiscard]] bool verify_client_auth(const KeyMaterialClientAuth& auth, std::span<const std::uint8_t, 32> exported);

// The ClientAuth answer to a challenge: the signature of BLAKE3 derive-key(context, challenge).
struct ChallengeAnswer {
  Signature signature{};
  PublicKey public_key;
};
[[nodiscard]] ChallengeAnswer sign_challenge(const SecretKey& secret_key,
                                             std::span<const std::uint8_t, kChallengeSize> challenge);
// The ClientAuth frame, type byte included: 0x01 · key · 0x40 · signature (98 bytes).
[[nodiscard]] std::vector<std::uint8_t> client_auth_frame(const ChallengeAnswer& answer);
// The server's reading of a ClientAuth payload (after the type), checked against `challenge`.
[[nodiscard]] diagnostics::Result<PublicKey> verify_client_auth_payload(
    std::span<const std::uint8_t> payload, std::span<const std::uint8_t, kChallengeSize> challenge);
// A ServerDeniesAuth payload: the reason's length in LEB128, then the reason.
[[nodiscard]] std::vector<std::uint8_t> denial_payload(std::string_view reason);
// The reason of a ServerDeniesAuth payload; bytes after it are ignored.
[[nodiscard]] diagnostics::Result<std::string> read_denial_reason(std::span<const std::uint8_t> payload);

// Why the handshake failed.
enum class HandshakeErrc {
  Websocket = 1,         // "WebSocket error"; caused by the WebSocket's error
  UnexpectedEnd,         // "Handshake stream ended prematurely"
  FrameTypeError,        // "Error::FrameTypeError"; caused by the FrameTypeErrc
  ServerDeniedAuth,      // "The relay denied our authentication (<reason>)"; field reason
  UnexpectedFrameType,   // "Unexpected tag, got X, but expected one of [..]"
  DeserializationError,  // "Handshake failed while deserializing X frame"; caused by PayloadErrc
};
const diagnostics::ErrorDomain& error_domain(HandshakeErrc) noexcept;

// Why a handshake payload could not be read.
enum class PayloadErrc {
  TooShort = 1,  // fewer bytes than the frame needs
  BadLength,     // a length integer that is malformed or runs past the end
  NotUtf8,       // text that is not UTF-8
  BadKey,        // bytes that are not a public key, or a separator other than 0x40
  BadSignature,  // a signature that does not verify
};
const diagnostics::ErrorDomain& error_domain(PayloadErrc) noexcept;

// The server's denial reason of a failed handshake, when that is why it failed.
[[nodiscard]] std::optional<std::string> denial_reason(const diagnostics::Error& error);

// The next binary message's frame type and payload, skipping text, ping and pong messages.
// Applies no size limit of its own (the WebSocket's message limit bounds it).
runtime::Awaitable<diagnostics::Result<std::pair<FrameType, SharedBytes>>> recv_frame(
    ws::WebSocket& socket, std::span<const FrameType> expected);

// The client's side: confirmed at once (the header sufficed), or a challenge answered and then
// confirmed; a denial fails with ServerDeniedAuth.
runtime::Awaitable<diagnostics::Result<void>> client_handshake(ws::WebSocket& socket, const SecretKey& secret_key);

}  // namespace pellok_relay::protos
