/*
 * Makes and checks 96-byte Ed25519 proofs that a peer holds a group's secret key. The prover and
 * the verifier each rebuild the same message from a label, both endpoint ids, keying material
 * exported from their shared connection and a context, so a proof made on one connection does not
 * verify on another. The proof carries only the signature and key, not the message. Retirement
 * statements stand apart: no connection goes into them, so their own bytes are enough to check
 * them.
 */
#include "admission.hpp"

#include <algorithm>

#include "crypto/ed25519.hpp"
#include "labels.hpp"
#include "pellok_base/key.hpp"

namespace ambrel_core::admission {

std::string_view label(Kind kind) {
  switch (kind) {
    case Kind::Session:
      return labels::kSessionProof;
    case Kind::Owner:
      return labels::kOwnerProof;
    case Kind::Redeem:
      return labels::kRedeemProof;
  }
  return {};
}

Result<Bytes> export_keying_material(KeyingMaterialSource& connection, std::string_view label,
                                     const Key& host, const Key& prover,
                                     std::span<const std::uint8_t> context) {
  auto exported = connection.export_keying_material(labels::kSessionExporter);
  if (!exported) return AmbrelError::stream("the connection exported no keying material");
  Bytes message;
  // The 96 covers host, prover and keying material at 32 bytes each.
  message.reserve(label.size() + 96 + context.size());
  message.insert(message.end(), label.begin(), label.end());
  message.insert(message.end(), host.begin(), host.end());
  message.insert(message.end(), prover.begin(), prover.end());
  message.insert(message.end(), exported->begin(), exported->end());
  message.insert(message.end(), context.begin(), context.end());
  return message;
}

Key public_key(const Key& secret_key) {
  return crypto::ed25519_public_key(secret_key);
}

bool valid_public_key(const Key& key) {
  return pellok_base::PublicKey::from_bytes(key).has_value();
}

Result<Proof> prove(KeyingMaterialSource& connection, std::string_view label, const Key& secret_key,
                    const Key& own_id, std::span<const std::uint8_t> context) {
  // The remote end is the host here and own_id the prover; verify passes the two the other way
  // round, which makes both messages equal.
  auto message = export_keying_material(connection, label, connection.remote_id(), own_id, context);
  if (!message) return message.error();
  const auto signature = crypto::ed25519_sign(secret_key, *message);
  const auto key = crypto::ed25519_public_key(secret_key);
  Proof proof{};
  // The inner copy returns the position after the 64 signature bytes, so the key lands in bytes 64
  // to 95, where verify reads it.
  std::copy(key.begin(), key.end(), std::copy(signature.begin(), signature.end(), proof.begin()));
  return proof;
}

bool verify(std::span<const std::uint8_t, 96> proof, KeyingMaterialSource& connection, std::string_view label,
            const Key& own_id, std::span<const std::uint8_t> context) {
  const auto signature = proof.first<64>();
  const auto key = proof.last<32>();
  auto public_key = pellok_base::PublicKey::from_bytes(key);
  if (!public_key) return false;
  auto message = export_keying_material(connection, label, own_id, connection.remote_id(), context);
  if (!message) return false;
  // Strict verification: small-order keys and non-canonical signatures fail.
  return public_key->verify(*message, signature).has_value();
}

std::array<std::uint8_t, 96> retirement_statement(const Key& group_secret_key) {
  const auto key = crypto::ed25519_public_key(group_secret_key);
  Bytes message(labels::kGroupRetirement.begin(), labels::kGroupRetirement.end());
  message.insert(message.end(), key.begin(), key.end());
  const auto signature = crypto::ed25519_sign(group_secret_key, message);
  std::array<std::uint8_t, 96> out{};
  // Key first, then signature: the reverse of a proof's layout.
  std::copy(signature.begin(), signature.end(), std::copy(key.begin(), key.end(), out.begin()));
  return out;
}

std::optional<Key> check_retirement(std::span<const std::uint8_t> statement) {
  // Must come first: the copy of 32 bytes and the 64-byte signature view below both rely on this
  // exact size.
  if (statement.size() != 96) return std::nullopt;
  Key key;
  std::copy_n(statement.begin(), 32, key.begin());
  auto public_key = pellok_base::PublicKey::from_bytes(key);
  if (!public_key) return std::nullopt;
  Bytes message(labels::kGroupRetirement.begin(), labels::kGroupRetirement.end());
  // The key comes from the statement itself, so success shows only that its holder signed, not
  // that the group is known here.
  message.insert(message.end(), key.begin(), key.end());
  if (!public_key->verify(message, statement.subspan(32).first<64>()).has_value()) return std::nullopt;
  return key;
}

}  // namespace ambrel_core::admission
