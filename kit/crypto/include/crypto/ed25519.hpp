#pragma once
// Ed25519: key pairs whose secret parts are wiped, signing and verifying (libsodium), and the
// checks every peer key is held to (a curve point, not of small order). Every function takes any
// input safely: a malformed key or signature fails, it never crashes. Thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/secret.hpp"

namespace crypto {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519Seed = SecretBytes<kEd25519SeedSize>;
using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

// An Ed25519 signing key (the 32-byte seed is the secret key) with its public key.
// The secret parts are wiped when the key pair is destroyed.
class Ed25519KeyPair {
 public:
  static Ed25519KeyPair from_seed(std::span<const std::uint8_t, kEd25519SeedSize> seed) noexcept;
  // A fresh key pair from the secure random source.
  static Ed25519KeyPair generate() noexcept;

  [[nodiscard]] const Ed25519PublicKey& public_key() const noexcept { return public_key_; }
  [[nodiscard]] const Ed25519Seed& seed() const noexcept { return seed_; }
  [[nodiscard]] Ed25519Signature sign(std::span<const std::uint8_t> message) const noexcept;

  friend std::ostream& operator<<(std::ostream& os, const Ed25519KeyPair&) {
    return os << "Ed25519KeyPair(<redacted>)";
  }

 private:
  Ed25519KeyPair() noexcept = default;
  Ed25519Seed seed_;
  SecretBytes<64> expanded_;  // seed followed by the public key, as the signer wants it
  Ed25519PublicKey public_key_{};
};

// The public key for a secret key (seed).
[[nodiscard]] Ed25519PublicKey ed25519_public_key(
    std::span<const std::uint8_t, kEd25519SeedSize> seed) noexcept;
// A detached signature of `message` by the secret key (seed).
[[nodiscard]] Ed25519Signature ed25519_sign(std::span<const std::uint8_t, kEd25519SeedSize> seed,
                                            std::span<const std::uint8_t> message) noexcept;
// True when the 32 bytes decode to a point of the curve: the first rule a peer's
// key is held to (see crypto/edwards25519.hpp for the exact decoding).
[[nodiscard]] bool ed25519_is_curve_point(std::span<const std::uint8_t, kEd25519PublicKeySize> key) noexcept;
// True for a key no signature can verify under: a point whose order divides 8
// (the neutral element included), or no point at all.
[[nodiscard]] bool ed25519_has_small_order(std::span<const std::uint8_t, kEd25519PublicKeySize> key) noexcept;
// True only for a valid signature of `message` by `public_key`. Any input is
// safe: malformed keys and signatures simply fail.
[[nodiscard]] bool ed25519_verify(std::span<const std::uint8_t, kEd25519PublicKeySize> public_key,
                                  std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t, kEd25519SignatureSize> signature) noexcept;

}  // namespace crypto
