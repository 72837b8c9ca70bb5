/*
 * Converts Ed25519 public keys to and from DER SubjectPublicKeyInfo. The encoding has one fixed
 * header, so no DER parser is needed: writing puts the header before the key, and reading compares
 * it byte for byte. Both readers go through parse() and differ only in whether a key of small
 * order is refused.
 */
#include "tls/raw_public_key.hpp"

#include <algorithm>

#include "crypto/edwards25519.hpp"

namespace tls {

namespace {
// SEQUENCE { SEQUENCE { OID 1.3.101.112 } BIT STRING (33 bytes, no unused bits) }.
constexpr std::array<std::uint8_t, 12> kSpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                      0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
// The header's lengths fit a 32-byte key only: 0x2a, or 42, is 7 bytes of algorithm and 35 of bit
// string.
static_assert(kSpkiPrefix.size() + crypto::kEd25519PublicKeySize == kSpkiSize);
}  // namespace

const diagnostics::ErrorDomain& error_domain(PeerKeyErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "PeerKeyError",
      {{PeerKeyErrc::NotEd25519Spki, "NotEd25519Spki", "not an Ed25519 SubjectPublicKeyInfo"},
       {PeerKeyErrc::NotACurvePoint, "NotACurvePoint", "the key is not a point of the curve"},
       {PeerKeyErrc::SmallOrder, "SmallOrder", "the key is a point of small order"}}};
  return domain;
}

SpkiDer ed25519_spki_der(std::span<const std::uint8_t, crypto::kEd25519PublicKeySize> key) {
  SpkiDer der{};
  std::copy(kSpkiPrefix.begin(), kSpkiPrefix.end(), der.begin());
  std::copy(key.begin(), key.end(), der.begin() + kSpkiPrefix.size());
  return der;
}

namespace {

// The key of an Ed25519 SubjectPublicKeyInfo; with `strict`, not of small order either. The
// point is decoded once for both checks: a handshake runs them on every peer key.
diagnostics::Result<crypto::Ed25519PublicKey, PeerKeyErrc> parse(std::span<const std::uint8_t> der,
                                                                 bool strict) {
  // The size is compared first, which keeps std::equal and the fixed-size subspan below within the
  // input.
  if (der.size() != kSpkiSize || !std::equal(kSpkiPrefix.begin(), kSpkiPrefix.end(), der.begin())) {
    return PeerKeyErrc::NotEd25519Spki;
  }
  const auto bytes = der.subspan<kSpkiPrefix.size(), crypto::kEd25519PublicKeySize>();
  // The point serves the checks only; the key returned is the input's own 32 bytes, not a new
  // encoding.
  const auto point = crypto::edwards::decode(bytes);
  if (!point) return PeerKeyErrc::NotACurvePoint;
  if (strict && crypto::edwards::has_small_order(*point)) return PeerKeyErrc::SmallOrder;
  crypto::Ed25519PublicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

}  // namespace

diagnostics::Result<crypto::Ed25519PublicKey, PeerKeyErrc> ed25519_from_spki(
    std::span<const std::uint8_t> der) {
  return parse(der, false);
}

diagnostics::Result<crypto::Ed25519PublicKey, PeerKeyErrc> peer_key_from_spki(
    std::span<const std::uint8_t> der) {
  return parse(der, true);
}

}  // namespace tls
