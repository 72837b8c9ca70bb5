#pragma once
// The keyed signature an endpoint signs its own data with (stateless-reset tokens, address
// tokens), and the default one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quic {

// Implementations are called on the endpoint's executor only.
class KeyedSigner {
 public:
  virtual ~KeyedSigner() = default;
  // Writes the signature of `data` into `out`, which holds signature_length() bytes.
  virtual void sign(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) const = 0;
  virtual std::size_t signature_length() const = 0;
  virtual bool verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) const = 0;
};

// HMAC-SHA-256 under a key chosen at random when it is made: the signer an endpoint uses
// when its owner hands it none.
std::shared_ptr<KeyedSigner> make_random_hmac_signer();

}  // namespace quic
