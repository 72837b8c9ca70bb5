/*
 * Makes and checks tokens that need no memory of having been issued: whatever a check needs is in
 * the token itself, in the packet's addresses and IDs, or derived from the signer. NEW_TOKEN
 * tokens are assembled and signed here, and checking one rebuilds the signed data from the
 * client's address and the token's body. Retry tokens are left to ngtcp2's crypto helpers, under a
 * secret the constructor derives once. Each use of the signer starts its data with a label of its
 * own, so a signature made for one purpose does not pass for another.
 */
#include "address_tokens.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "crypto/random.hpp"
#include "ngtcp2_address.hpp"

namespace quic::detail {

using crypto::Bytes;

namespace {

constexpr std::uint8_t kNewTokenMagic = 0x4b;
// magic, issue time (8 bytes, big-endian nanoseconds), 8 random bytes; the signature follows.
constexpr std::size_t kNewTokenBody = 1 + 8 + 8;

// label || parts..., built without growing a vector piecewise.
Bytes concat(std::string_view label, std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::size_t total = label.size();
  for (auto p : parts) total += p.size();
  Bytes out(total);
  std::memcpy(out.data(), label.data(), label.size());
  std::size_t off = label.size();
  for (auto p : parts) {
    // An empty span may have a null data pointer, which memcpy must not get even for zero bytes.
    if (!p.empty()) std::memcpy(out.data() + off, p.data(), p.size());
    off += p.size();
  }
  return out;
}

// Binds the token to the IP address but not the port, so a client that returns from another port
// still passes. Label (13 bytes), address (16) and body (17) have fixed sizes, 46 bytes in all, so
// no two inputs run together into the same data.
Bytes new_token_signed_data(const Address& client, std::span<const std::uint8_t> body) {
  auto ip = to_ipv6(client).address().to_v6().to_bytes();
  return concat("address token", {std::span<const std::uint8_t>(ip.data(), ip.size()), body});
}

// The address a Retry token is bound to: the client's IP address and port.
struct Bound {
  // ngtcp2_addr holds only a pointer and a length, so the socket address itself lives beside it
  // for as long as the call needs it.
  sockaddr_in6 storage{};
  ngtcp2_addr addr{};
  explicit Bound(const Address& a) { fill_sockaddr(a, storage, addr); }
};

}  // namespace

// A negative lifetime becomes 0, because the cast to unsigned would otherwise turn it into an
// enormous one.
AddressTokens::AddressTokens(std::shared_ptr<KeyedSigner> signer, std::chrono::nanoseconds lifetime)
    : signer_(std::move(signer)), lifetime_ns_(static_cast<std::uint64_t>(std::max<std::int64_t>(0, lifetime.count()))) {
  // The key of Retry tokens comes from the signer too: a restarted endpoint with the same
  // signer still accepts the Retry tokens it handed out before.
  const auto data = concat("retry token key", {});
  // sign() fills signature_length() bytes and the copy below reads 32, so the buffer must hold the
  // larger of the two.
  Bytes sig(std::max(signer_->signature_length(), retry_secret_.size()));
  signer_->sign(data, {sig.data(), signer_->signature_length()});
  std::memcpy(retry_secret_.data(), sig.data(), retry_secret_.size());
}

Bytes AddressTokens::make_new_token(const Address& client, std::uint64_t now) const {
  const std::size_t sig_len = signer_->signature_length();
  Bytes token(kNewTokenBody + sig_len);
  token[0] = kNewTokenMagic;
  for (int i = 0; i < 8; ++i)
    token[1 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(now >> ((7 - i) * 8));
  // The random bytes make tokens differ even for the same client and instant. They must be in
  // place before signing, since the signature covers the whole body.
  crypto::random_fill({token.data() + 9, 8});
  auto data = new_token_signed_data(client, {token.data(), kNewTokenBody});
  signer_->sign(data, {token.data() + kNewTokenBody, sig_len});
  return token;
}

bool AddressTokens::check_new_token(const Address& client, std::span<const std::uint8_t> token,
                                    std::uint64_t now) const {
  // The exact length is checked first, which keeps token[0] and the split below in range. With a
  // 32-byte signature only 17 + 32 = 49 bytes pass.
  if (token.size() != kNewTokenBody + signer_->signature_length() || token[0] != kNewTokenMagic) return false;
  auto body = token.first(kNewTokenBody);
  if (!signer_->verify(new_token_signed_data(client, body), token.subspan(kNewTokenBody))) return false;
  std::uint64_t issued = 0;
  for (int i = 0; i < 8; ++i) issued = (issued << 8) | body[1 + static_cast<std::size_t>(i)];
  // The first comparison keeps the unsigned subtraction from wrapping when the issue time lies
  // ahead of `now`. With a lifetime of 100, a token issued at 50 passes at 150 and fails at 151.
  return issued <= now && now - issued <= lifetime_ns_;
}

bool AddressTokens::is_retry_token(std::span<const std::uint8_t> token) {
  return !token.empty() && token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
}

std::optional<Bytes> AddressTokens::make_retry_token(const Address& client, const ngtcp2_cid& retry_scid,
                                                     const ngtcp2_cid& original_dcid, std::uint64_t now) const {
  Bound bound(client);
  Bytes token(NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN);
  const auto n = ngtcp2_crypto_generate_retry_token(token.data(), retry_secret_.data(), retry_secret_.size(),
                                                    NGTCP2_PROTO_VER_V1, bound.addr.addr, bound.addr.addrlen,
                                                    &retry_scid, &original_dcid, now);
  if (n < 0) return std::nullopt;
  token.resize(static_cast<std::size_t>(n));
  return token;
}

std::optional<ngtcp2_cid> AddressTokens::check_retry_token(const Address& client,
                                                           std::span<const std::uint8_t> token,
                                                           const ngtcp2_cid& dcid, std::uint64_t now) const {
  Bound bound(client);
  ngtcp2_cid original{};
  const auto lifetime = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(kRetryTokenLifetime).count());
  if (ngtcp2_crypto_verify_retry_token(&original, token.data(), token.size(), retry_secret_.data(),
                                       retry_secret_.size(), NGTCP2_PROTO_VER_V1, bound.addr.addr,
                                       bound.addr.addrlen, &dcid, lifetime, now) != 0) {
    return std::nullopt;
  }
  return original;
}

// `out` must have room for the whole token, which is the start of the signature. The same ID gives
// the same token only if the signer is deterministic.
void AddressTokens::stateless_reset_token(std::span<const std::uint8_t> cid, std::uint8_t* out) const {
  auto data = concat("stateless reset", {cid});
  Bytes sig(std::max<std::size_t>(signer_->signature_length(), NGTCP2_STATELESS_RESET_TOKENLEN));
  signer_->sign(data, {sig.data(), signer_->signature_length()});
  std::memcpy(out, sig.data(), NGTCP2_STATELESS_RESET_TOKENLEN);
}

}  // namespace quic::detail
