#include "client_initial.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

namespace quic::detail {

namespace {

// RFC 9001 §5.2: the salt of QUIC version 1.
constexpr std::array<std::uint8_t, 20> kInitialSalt = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                                       0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                                       0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::size_t kTagLength = 16;
// AES-128-GCM with SHA-256, the Initial packets' suite.
constexpr std::size_t kKeyLength = 16;
constexpr std::size_t kIvLength = 12;
constexpr std::size_t kSecretLength = 32;

struct InitialKeys {
  std::array<std::uint8_t, kKeyLength> key{};
  std::array<std::uint8_t, kIvLength> iv{};
  std::array<std::uint8_t, kKeyLength> hp{};
};

// HKDF-Expand-Label of TLS 1.3 (RFC 8446 §7.1) with an empty context; the library keeps its
// own labelled expansion private, so the label is framed here.
bool expand(std::span<std::uint8_t> out, const ngtcp2_crypto_md& md, std::span<const std::uint8_t> secret,
            const char* label) {
  constexpr std::string_view kPrefix = "tls13 ";
  const std::size_t label_length = kPrefix.size() + std::strlen(label);
  std::vector<std::uint8_t> info;
  info.reserve(4 + label_length);
  info.push_back(static_cast<std::uint8_t>(out.size() >> 8));
  info.push_back(static_cast<std::uint8_t>(out.size()));
  info.push_back(static_cast<std::uint8_t>(label_length));
  info.insert(info.end(), kPrefix.begin(), kPrefix.end());
  info.insert(info.end(), label, label + std::strlen(label));
  info.push_back(0);
  return ngtcp2_crypto_hkdf_expand(out.data(), out.size(), &md, secret.data(), secret.size(), info.data(),
                                   info.size()) == 0;
}

// The keys a client seals its Initial packets with.
bool client_keys(const ngtcp2_cid& dcid, InitialKeys& keys) {
  ngtcp2_crypto_md md{};
  ngtcp2_crypto_md_init(&md, reinterpret_cast<void*>(static_cast<std::intptr_t>(GNUTLS_MAC_SHA256)));
  std::array<std::uint8_t, kSecretLength> initial{};
  std::array<std::uint8_t, kSecretLength> client{};
  return ngtcp2_crypto_hkdf_extract(initial.data(), &md, dcid.data, dcid.datalen, kInitialSalt.data(),
                                    kInitialSalt.size()) == 0 &&
         expand(client, md, initial, "client in") && expand(keys.key, md, client, "quic key") &&
         expand(keys.iv, md, client, "quic iv") && expand(keys.hp, md, client, "quic hp");
}

// AES-ECB of one block, which is what header protection with AES takes from the sample.
bool header_mask(std::span<const std::uint8_t, kKeyLength> hp_key,
                 std::span<const std::uint8_t> sample, std::array<std::uint8_t, 16>& mask) {
  std::array<std::uint8_t, 16> zero_iv{};
  gnutls_datum_t key{const_cast<std::uint8_t*>(hp_key.data()), static_cast<unsigned>(hp_key.size())};
  gnutls_datum_t iv{zero_iv.data(), static_cast<unsigned>(zero_iv.size())};
  gnutls_cipher_hd_t h = nullptr;
  if (gnutls_cipher_init(&h, GNUTLS_CIPHER_AES_128_CBC, &key, &iv) != 0) return false;
  const bool ok = gnutls_cipher_encrypt2(h, sample.data(), 16, mask.data(), mask.size()) == 0;
  gnutls_cipher_deinit(h);
  return ok;
}

}  // namespace

bool client_initial_decrypts(std::span<const std::uint8_t> datagram) {
  ngtcp2_pkt_hd hd{};
  const auto header = ngtcp2_pkt_decode_hd_long(&hd, datagram.data(), datagram.size());
  if (header < 0 || hd.type != NGTCP2_PKT_INITIAL || hd.version != NGTCP2_PROTO_VER_V1) return false;
  const auto pn_offset = static_cast<std::size_t>(header);
  // The packet ends where its length field says, inside the datagram; the header-protection
  // sample starts four bytes after the packet number field begins.
  if (hd.len > datagram.size() - pn_offset || hd.len < 4 + kTagLength ||
      pn_offset + 4 + 16 > datagram.size()) {
    return false;
  }
  InitialKeys keys;
  std::array<std::uint8_t, 16> mask{};
  if (!client_keys(hd.dcid, keys) || !header_mask(keys.hp, datagram.subspan(pn_offset + 4, 16), mask)) {
    return false;
  }
  const std::uint8_t first = datagram[0] ^ (mask[0] & 0x0f);
  const std::size_t pn_length = (first & 0x03) + 1;
  if (hd.len < pn_length + kTagLength) return false;

  // The associated data is the header with its protection removed.
  std::vector<std::uint8_t> aad(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(pn_offset + pn_length));
  aad[0] = first;
  std::uint64_t pn = 0;
  for (std::size_t i = 0; i < pn_length; ++i) {
    aad[pn_offset + i] ^= mask[1 + i];
    pn = (pn << 8) | aad[pn_offset + i];
  }
  // Nothing was received before, so the packet number is the truncated one as it stands.
  auto nonce = keys.iv;
  for (std::size_t i = 0; i < 8; ++i) nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));

  const auto sealed = datagram.subspan(pn_offset + pn_length, hd.len - pn_length);
  gnutls_datum_t key{keys.key.data(), static_cast<unsigned>(keys.key.size())};
  gnutls_aead_cipher_hd_t aead = nullptr;
  if (gnutls_aead_cipher_init(&aead, GNUTLS_CIPHER_AES_128_GCM, &key) != 0) return false;
  std::vector<std::uint8_t> plain(sealed.size());
  std::size_t plain_length = plain.size();
  const int rv = gnutls_aead_cipher_decrypt(aead, nonce.data(), nonce.size(), aad.data(), aad.size(), kTagLength,
                                            sealed.data(), sealed.size(), plain.data(), &plain_length);
  gnutls_aead_cipher_deinit(aead);
  return rv == 0;
}

}  // namespace quic::detail
