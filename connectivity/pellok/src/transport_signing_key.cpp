/*
 * Creates the random key and computes and checks the keyed hashes made with it; copies of the key
 * are wiped once they are done with.
 */
#include "transport_signing_key.hpp"

#include <algorithm>

#include "crypto/blake3.hpp"
#include "crypto/bytes.hpp"
#include "crypto/random.hpp"

namespace pellok {

std::shared_ptr<TransportSigningKey> TransportSigningKey::generate() {
  std::array<std::uint8_t, 32> key{};
  crypto::random_fill(key);
  auto out = std::make_shared<TransportSigningKey>(key);
  // The object holds its own copy, so the one on the stack is wiped.
  crypto::memzero(key);
  return out;
}

TransportSigningKey::~TransportSigningKey() {
  crypto::memzero(key_);
}

void TransportSigningKey::sign(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) const {
  const auto mac = crypto::blake3_keyed(key_, data);
  // A shorter out gets a truncated hash, which verify refuses; in a longer one the bytes past the
  // hash stay as they were.
  std::copy_n(mac.begin(), std::min(out.size(), mac.size()), out.begin());
}

bool TransportSigningKey::verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) const {
  if (signature.size() != kSignatureLength) return false;
  const auto mac = crypto::blake3_keyed(key_, data);
  // Takes the same time wherever the bytes differ, so timing does not tell how much of a guess was
  // right.
  return crypto::constant_time_equal(mac, signature);
}

}  // namespace pellok
