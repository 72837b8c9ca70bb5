#pragma once
// The raw public key an endpoint presents in TLS 1.3 (RFC 7250): its Ed25519 key as a bare DER
// SubjectPublicKeyInfo (RFC 8410), and the one parser every peer key goes through. Pure
// functions of their inputs; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/ed25519.hpp"
#include "diagnostics/error.hpp"
#include "diagnostics/result.hpp"

namespace tls {

// The 5-byte AlgorithmIdentifier body of Ed25519 (OID 1.3.101.112).
inline constexpr std::array<std::uint8_t, 5> kEd25519AlgorithmId = {0x06, 0x03, 0x2b, 0x65, 0x70};
inline constexpr std::size_t kSpkiSize = 44;
using SpkiDer = std::array<std::uint8_t, kSpkiSize>;

// 30 2a 30 05 06 03 2b 65 70 03 21 00 followed by the 32 key bytes.
[[nodiscard]] SpkiDer ed25519_spki_der(std::span<const std::uint8_t, crypto::kEd25519PublicKeySize> key);

// Why presented bytes are not an acceptable peer key.
enum class PeerKeyErrc {
  NotEd25519Spki = 1,  // not exactly the 44-byte Ed25519 SubjectPublicKeyInfo
  NotACurvePoint,      // the 32 key bytes decode to no point of the curve
  SmallOrder,          // a point of small order: no signature verifies under it
};
const diagnostics::ErrorDomain& error_domain(PeerKeyErrc) noexcept;

// The key inside an Ed25519 SubjectPublicKeyInfo: exactly that encoding, and a curve point.
[[nodiscard]] diagnostics::Result<crypto::Ed25519PublicKey, PeerKeyErrc> ed25519_from_spki(
    std::span<const std::uint8_t> der);

// The strict check a peer's key passes before anything accepts it: ed25519_from_spki, and not
// of small order.
[[nodiscard]] diagnostics::Result<crypto::Ed25519PublicKey, PeerKeyErrc> peer_key_from_spki(
    std::span<const std::uint8_t> der);

}  // namespace tls
