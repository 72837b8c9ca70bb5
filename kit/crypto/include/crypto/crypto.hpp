#pragma once
// The whole crypto kit in one include: hashes (BLAKE3, SHA-2), Ed25519 keys and signatures,
// secure random bytes and the wiped secret type.

#include "crypto/blake3.hpp"
#include "crypto/bytes.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/random.hpp"
#include "crypto/secret.hpp"
#include "crypto/sha2.hpp"
