/*
 * Derives the Ed25519 public key from the identity's secret key on each call.
 */
#include "quic/identity.hpp"

namespace quic {

crypto::Ed25519PublicKey Identity::public_key() const {
  return crypto::ed25519_public_key(secret_key.span());
}

}  // namespace quic
