#pragma once

#include "crypto/blake3.hpp"
#include "crypto/bytes.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/random.hpp"
#include "crypto/secret.hpp"
#include "crypto/sha2.hpp"
