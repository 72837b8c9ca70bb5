/*
 * Validates Ed25519 public keys, verifies signatures under them, and derives and uses secret keys.
 * A public key can be built only through from_bytes, which checks that the bytes are a curve
 * point, so the other methods take that as given. Verification rejects bad scalars and points
 * first, then hashes, recomputes R and compares encodings. A failure carries an outer signature
 * error with the specific cause attached as its source.
 */
#include "pellok_base/key.hpp"

#include <cstring>

#include "crypto/edwards25519.hpp"
#include "crypto/sha2.hpp"
#include "encoding/fnv.hpp"
#include "encoding/text.hpp"

namespace pellok_base {

namespace edwards = crypto::edwards;

// The unnamed parameter serves only to select the overload by enum type. The function-local static
// is built on first call, and the returned reference stays valid for errors that keep it.
const diagnostics::ErrorDomain& error_domain(KeyParseErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "KeyParseError",
      {{KeyParseErrc::FailedToDecodeHex, "FailedToDecodeHex", "failed to decode hex string"},
       {KeyParseErrc::FailedToDecodeBase32, "FailedToDecodeBase32", "failed to decode base32 string"},
       {KeyParseErrc::InvalidLength, "InvalidLength", "invalid length"},
       {KeyParseErrc::InvalidKeyData, "InvalidKeyData", "data is not a valid public key"}}};
  return domain;
}

const diagnostics::ErrorDomain& error_domain(SignatureErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "SignatureError", {{SignatureErrc::SignatureError, "SignatureError", "Invalid signature"}}};
  return domain;
}

const diagnostics::ErrorDomain& error_domain(SignatureCauseErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "SignatureCause",
      {{SignatureCauseErrc::MalformedScalar, "MalformedScalar", "signature scalar is not canonical"},
       {SignatureCauseErrc::Equation, "Equation", "signature verification equation was not satisfied"}}};
  return domain;
}

namespace {

// The default argument is evaluated at the call site, so both the outer error and its cause record
// the line in verify() that failed, not this helper.
diagnostics::Error signature_error(SignatureCauseErrc cause,
                                   std::source_location loc = std::source_location::current()) {
  return diagnostics::Error(SignatureErrc::SignatureError, loc).with_source(diagnostics::Error(cause, loc));
}

}  // namespace

// Copies without checking. The constructor is private, and from_bytes tests the curve point before
// calling it.
PublicKey::PublicKey(std::span<const std::uint8_t, kSize> bytes) noexcept {
  std::memcpy(bytes_.data(), bytes.data(), kSize);
}

diagnostics::Result<PublicKey> PublicKey::from_bytes(std::span<const std::uint8_t, kSize> bytes) {
  if (!crypto::ed25519_is_curve_point(bytes)) return diagnostics::Error(KeyParseErrc::InvalidKeyData);
  return PublicKey(bytes);
}

diagnostics::Result<PublicKey> PublicKey::from_slice(std::span<const std::uint8_t> bytes) {
  // This test must come first: taking a fixed span of 32 bytes from a shorter one is undefined
  // behaviour.
  if (bytes.size() != kSize) return diagnostics::Error(KeyParseErrc::InvalidKeyData);
  return from_bytes(bytes.first<kSize>());
}

diagnostics::Result<void> PublicKey::verify(std::span<const std::uint8_t> message,
                                            std::span<const std::uint8_t, 64> signature) const {
  // A signature is 64 bytes: the encoded point R, then the scalar s in little-endian order. Byte
  // 31 of s therefore holds its highest bits.
  const auto r_bytes = signature.first<32>();
  const auto s_bytes = signature.last<32>();
  // Requiring s below the group order gives it a single accepted encoding. Otherwise adding the
  // order to s would produce a second valid signature for the same message.
  if ((s_bytes[31] & 0x80) != 0 || !edwards::scalar_is_canonical(s_bytes)) {
    return signature_error(SignatureCauseErrc::MalformedScalar);
  }
  const auto r = edwards::decode(r_bytes);
  // An R that does not decode is reported as an equation failure; the malformed cause is kept for
  // s.
  if (!r) return signature_error(SignatureCauseErrc::Equation);
  const auto a = edwards::decode(bytes_);
  if (!a) return signature_error(SignatureCauseErrc::Equation);  // cannot happen: checked at construction
  // Multiples of a small-order point take at most eight values, so under such a key one signature
  // could fit many messages.
  if (edwards::has_small_order(*r) || edwards::has_small_order(*a)) {
    return signature_error(SignatureCauseErrc::Equation);
  }
  crypto::Sha512 h;
  // RFC 8032 fixes this order: R, public key, message. Changing it would make valid signatures
  // fail.
  h.update(r_bytes).update(std::span<const std::uint8_t>(bytes_)).update(message);
  const auto digest = h.finalize();
  // The 64-byte digest is reduced modulo the group order to give the scalar k.
  const auto k = edwards::scalar_reduce(digest);
  // A signer computes s = r + k*a, so [s]B - [k]A equals [r]B, which is R. Negating A lets one
  // double multiplication compute the difference.
  const auto check = edwards::double_scalar_mul(edwards::base_point(), s_bytes, edwards::negate(*a), k);
  const auto encoded = edwards::encode(check);
  // Comparing bytes instead of points means that a non-canonical encoding of R fails even when it
  // names the right point.
  if (std::memcmp(encoded.data(), r_bytes.data(), 32) != 0)
    return signature_error(SignatureCauseErrc::Equation);
  return {};
}

bool PublicKey::has_small_order() const {
  return crypto::ed25519_has_small_order(bytes_);
}

std::string PublicKey::fmt_short() const {
  return encoding::hex_encode(std::span(bytes_).first<5>());
}
std::string PublicKey::debug() const {
  return "PublicKey(" + encoding::hex_encode(bytes_) + ")";
}
// 32 bytes are 256 bits. At five bits a character, 51 characters carry 255 bits and a 52nd carries
// the last one; the same count holds for to_base32hex().
std::string PublicKey::to_z32() const {
  return encoding::zbase32_encode(bytes_);
}
std::string PublicKey::to_base32hex() const {
  return encoding::base32hex_encode(bytes_);
}

SecretKey SecretKey::from_bytes(std::span<const std::uint8_t, kSize> bytes) noexcept {
  auto pair = crypto::Ed25519KeyPair::from_seed(bytes);
  // The derived public key is [a]B and therefore always a curve point.
  const PublicKey pub = *PublicKey::from_bytes(pair.public_key());
  // pub is a separate copy taken before the pair is moved from. That order must be kept.
  return SecretKey(std::move(pair), pub);
}

SecretKey SecretKey::generate() noexcept {
  auto pair = crypto::Ed25519KeyPair::generate();
  // The result is dereferenced unchecked for the same reason as in from_bytes: a derived public
  // key is a curve point.
  const PublicKey pub = *PublicKey::from_bytes(pair.public_key());
  return SecretKey(std::move(pair), pub);
}

Signature SecretKey::sign(std::span<const std::uint8_t> message) const noexcept {
  return pair_.sign(message);
}

}  // namespace pellok_base

// Hashes the same 32 bytes that equality compares.
std::size_t std::hash<pellok_base::PublicKey>::operator()(const pellok_base::PublicKey& k) const noexcept {
  return encoding::Fnv1a().bytes(k.bytes()).hash();
}
