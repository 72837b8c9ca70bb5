#pragma once
// The tokens that prove a client's address to this endpoint, all derived from the endpoint's
// signer, so that endpoints sharing a signer accept each other's: the token handed to a client
// in NEW_TOKEN for its next connection, the token of a Retry packet (RFC 9000 §8.1), and the
// stateless reset token of each connection ID. Takes time as an argument; no I/O.

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "crypto/bytes.hpp"
#include "quic/keyed_signer.hpp"
#include "quic/address.hpp"

namespace quic::detail {

class AddressTokens {
 public:
  // A Retry token is good for the Initial that answers the Retry, and not much longer.
  static constexpr std::chrono::seconds kRetryTokenLifetime{10};

  // `signer` must not be null. NEW_TOKEN tokens stay valid for `lifetime`.
  AddressTokens(std::shared_ptr<KeyedSigner> signer, std::chrono::nanoseconds lifetime);

  // A token for NEW_TOKEN: the client's address and the issue time, signed.
  crypto::Bytes make_new_token(const Address& client, std::uint64_t now) const;
  // True when `token` is a NEW_TOKEN token of this signer for `client`, issued at most the
  // lifetime before `now`.
  bool check_new_token(const Address& client, std::span<const std::uint8_t> token, std::uint64_t now) const;

  // True when `token` has the form of a Retry token (its first byte).
  static bool is_retry_token(std::span<const std::uint8_t> token);
  // A Retry token naming the client's address, the source ID the Retry packet carries and the
  // destination ID of the client's first Initial. Empty when the transport library fails.
  std::optional<crypto::Bytes> make_retry_token(const Address& client, const ngtcp2_cid& retry_scid,
                                                const ngtcp2_cid& original_dcid, std::uint64_t now) const;
  // The destination ID of the client's first Initial when `token` is a valid Retry token for
  // `client` in an Initial sent to `dcid` (the Retry's source ID); nullopt otherwise.
  std::optional<ngtcp2_cid> check_retry_token(const Address& client, std::span<const std::uint8_t> token,
                                              const ngtcp2_cid& dcid, std::uint64_t now) const;

  // The stateless reset token of a connection ID (NGTCP2_STATELESS_RESET_TOKENLEN bytes).
  void stateless_reset_token(std::span<const std::uint8_t> cid, std::uint8_t* out) const;

 private:
  std::shared_ptr<KeyedSigner> signer_;
  std::uint64_t lifetime_ns_;
  std::array<std::uint8_t, 32> retry_secret_{};
};

}  // namespace quic::detail
