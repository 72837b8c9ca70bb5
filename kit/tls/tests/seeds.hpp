#pragma once
// Identities of the TLS tests: a seed of one repeated byte, so that each side's key is fixed.

#include <cstdint>

#include "crypto/ed25519.hpp"

namespace tls {

inline crypto::Ed25519Seed seed_of(std::uint8_t fill) {
  crypto::Ed25519Seed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = fill;
  return seed;
}

}  // namespace tls
