#pragma once
// The TLS identity of an endpoint and the verifier of its peers' identities.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "crypto/ed25519.hpp"

namespace quic {

// Ed25519 identity: the 32-byte secret key (seed), wiped when the identity goes. Its public
// key is what peers see.
struct Identity {
  crypto::Ed25519Seed secret_key;
  [[nodiscard]] crypto::Ed25519PublicKey public_key() const;
};

// Decides whether a peer may connect: given the server name (empty when a server judges a
// client) and the peer's SubjectPublicKeyInfo in DER. True accepts. The key has already passed
// the strict check (tls::peer_key_from_spki): an Ed25519 curve point not of small order.
using Verifier =
    std::function<bool(std::string_view server_name, std::span<const std::uint8_t> peer_spki_der)>;

}  // namespace quic
