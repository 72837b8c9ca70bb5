// The keyed signature the QUIC endpoint signs its own data with (stateless-reset tokens,
// address tokens): the 32-byte BLAKE3 keyed hash under a key drawn when the socket starts.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "quic/keyed_signer.hpp"

namespace pellok {

class TransportSigningKey final : public quic::KeyedSigner {
 public:
  static constexpr std::size_t kSignatureLength = 32;
  // A key of 32 random bytes.
  static std::shared_ptr<TransportSigningKey> generate();
  explicit TransportSigningKey(const std::array<std::uint8_t, 32>& key) : key_(key) {}
  ~TransportSigningKey() override;

  void sign(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) const override;
  std::size_t signature_length() const override { return kSignatureLength; }
  // True only for exactly 32 bytes equal to the keyed hash of `data`.
  bool verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) const override;

 private:
  std::array<std::uint8_t, 32> key_;
};

}  // namespace pellok
