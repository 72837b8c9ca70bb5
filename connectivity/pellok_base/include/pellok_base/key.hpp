// Endpoint keys: the Ed25519 public key that names an endpoint (`EndpointId`)
// and the secret key that signs for it, with strict verification and the text
// forms of a public key.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>

#include "crypto/ed25519.hpp"
#include "diagnostics/error.hpp"
#include "diagnostics/result.hpp"

namespace pellok_base {

using Signature = std::array<std::uint8_t, 64>;

// Key errors. Only PublicKey::from_bytes produces one here, always InvalidKeyData.
enum class KeyParseErrc { FailedToDecodeHex = 1, FailedToDecodeBase32, InvalidLength, InvalidKeyData };
const diagnostics::ErrorDomain& error_domain(KeyParseErrc) noexcept;

// A failed verification: the error has one case, "Invalid signature", and its
// cause tells a malformed scalar from an unsatisfied verification equation.
enum class SignatureErrc { SignatureError = 1 };
const diagnostics::ErrorDomain& error_domain(SignatureErrc) noexcept;
enum class SignatureCauseErrc { MalformedScalar = 1, Equation };
const diagnostics::ErrorDomain& error_domain(SignatureCauseErrc) noexcept;

// 32 bytes that decode to a point of the Ed25519 curve; also called EndpointId.
class PublicKey {
 public:
  static constexpr std::size_t kSize = 32;

  static diagnostics::Result<PublicKey> from_bytes(std::span<const std::uint8_t, kSize> bytes);
  // As above for a byte string of any length; a wrong length is InvalidKeyData too.
  static diagnostics::Result<PublicKey> from_slice(std::span<const std::uint8_t> bytes);

  [[nodiscard]] const std::array<std::uint8_t, kSize>& bytes() const noexcept { return bytes_; }
  [[nodiscard]] std::span<const std::uint8_t, kSize> span() const noexcept { return bytes_; }

  // Strict verification: canonical s, R a point, neither R nor the key of small
  // order, and [s]B - [k]A encoding to exactly the received R bytes.
  [[nodiscard]] diagnostics::Result<void> verify(std::span<const std::uint8_t> message,
                                                 std::span<const std::uint8_t, 64> signature) const;

  // True for a key whose point has an order dividing 8; no signature verifies under it.
  [[nodiscard]] bool has_small_order() const;

  // The first five bytes as ten lowercase hexadecimal digits.
  [[nodiscard]] std::string fmt_short() const;
  // "PublicKey(" + 64 hexadecimal digits + ")".
  [[nodiscard]] std::string debug() const;
  // 52 lowercase z-base-32 characters.
  [[nodiscard]] std::string to_z32() const;
  // 52 lowercase base32 extended-hex characters (the TLS server name label).
  [[nodiscard]] std::string to_base32hex() const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;
  friend auto operator<=>(const PublicKey&, const PublicKey&) = default;
  friend std::ostream& operator<<(std::ostream& os, const PublicKey& k) { return os << k.debug(); }

 private:
  explicit PublicKey(std::span<const std::uint8_t, kSize> bytes) noexcept;
  std::array<std::uint8_t, kSize> bytes_{};
};

using EndpointId = PublicKey;

// An Ed25519 secret key (the 32-byte seed of RFC 8032) with its public key.
class SecretKey {
 public:
  static constexpr std::size_t kSize = 32;

  // Any 32 bytes form a valid secret key.
  static SecretKey from_bytes(std::span<const std::uint8_t, kSize> bytes) noexcept;
  // A fresh key from the secure random source.
  static SecretKey generate() noexcept;

  [[nodiscard]] const PublicKey& public_key() const noexcept { return public_; }
  [[nodiscard]] Signature sign(std::span<const std::uint8_t> message) const noexcept;
  // The 32 secret bytes, for storing the key or handing it to TLS. Handle with care.
  [[nodiscard]] std::span<const std::uint8_t, kSize> secret_bytes() const noexcept {
    return pair_.seed().span();
  }

  [[nodiscard]] std::string debug() const { return "SecretKey(..)"; }
  friend std::ostream& operator<<(std::ostream& os, const SecretKey&) { return os << "SecretKey(..)"; }

 private:
  SecretKey(crypto::Ed25519KeyPair pair, PublicKey pub) noexcept : pair_(std::move(pair)), public_(pub) {}
  crypto::Ed25519KeyPair pair_;
  PublicKey public_;
};

}  // namespace pellok_base

template <>
struct std::hash<pellok_base::PublicKey> {
  std::size_t operator()(const pellok_base::PublicKey& k) const noexcept;
};
