/*
 * Makes and checks HMAC-SHA256 signatures under a random 32-byte key that lives inside the signer
 * object, so a signature verifies only with the signer that made it.
 */
#include "quic/keyed_signer.hpp"

#include <gnutls/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/secret.hpp"

namespace quic {

namespace {

class HmacSigner final : public KeyedSigner {
 public:
  HmacSigner() { crypto::random_fill(key_.span()); }
  void sign(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) const override {
    std::array<std::uint8_t, 32> mac{};
    gnutls_hmac_fast(GNUTLS_MAC_SHA256, key_.data(), key_.size(), data.data(), data.size(), mac.data());
    // A shorter out gets the first bytes of the MAC; in a longer one the bytes past 32 stay
    // untouched.
    std::memcpy(out.data(), mac.data(), std::min(out.size(), mac.size()));
  }
  std::size_t signature_length() const override { return 32; }
  bool verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) const override {
    if (signature.size() != 32) return false;
    std::array<std::uint8_t, 32> mac{};
    sign(data, mac);
    // Takes the same time wherever the bytes differ, so timing does not tell how much of a guess
    // was right.
    return crypto::constant_time_equal(mac, signature);
  }

 private:
  crypto::SecretBytes<32> key_;  // wiped when the signer goes
};

}  // namespace

std::shared_ptr<KeyedSigner> make_random_hmac_signer() {
  return std::make_shared<HmacSigner>();
}

}  // namespace quic
