// Proofs that a peer holds a group's secret key, bound to one connection by
// keying material exported from its TLS session.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "errors.hpp"

namespace ambrel_core::admission {

using Proof = std::array<std::uint8_t, 96>;  // signature, then the signer's public key

/// What a proof needs of a connection: the peer's authenticated identity and
/// the TLS keying-material exporter.
class KeyingMaterialSource {
 public:
  virtual ~KeyingMaterialSource() = default;
  virtual Key remote_id() const = 0;
  /// 32 bytes under `label` with an empty context; nothing when the session
  /// cannot export.
  virtual std::optional<Key> export_keying_material(std::string_view label) = 0;
};

enum class Kind { Session, Owner, Redeem };
std::string_view label(Kind kind);

/// The signed message: label, host id, prover id, keying material, context.
Result<Bytes> export_keying_material(KeyingMaterialSource& connection, std::string_view label,
                                     const Key& host, const Key& prover,
                                     std::span<const std::uint8_t> context);

/// A proof by `secret_key` (a 32-byte seed) over `connection`, made by the
/// endpoint `own_id` towards the connection's remote endpoint.
Result<Proof> prove(KeyingMaterialSource& connection, std::string_view label, const Key& secret_key,
                    const Key& own_id, std::span<const std::uint8_t> context);

/// Checks a proof received on `connection` by the host `own_id`. Never fails.
bool verify(std::span<const std::uint8_t, 96> proof, KeyingMaterialSource& connection, std::string_view label,
            const Key& own_id, std::span<const std::uint8_t> context);

/// The 96-byte group-retirement statement: the group's public key, then its
/// signature over the retirement label and that key.
std::array<std::uint8_t, 96> retirement_statement(const Key& group_secret_key);
/// The group key of a statement whose signature verifies.
std::optional<Key> check_retirement(std::span<const std::uint8_t> statement);

/// The Ed25519 public key of a 32-byte seed.
Key public_key(const Key& secret_key);
/// True when the 32 bytes are a valid Ed25519 public key.
bool valid_public_key(const Key& key);

}  // namespace ambrel_core::admission
