#include "ambrel_core/invites.hpp"

#include "ambrel_core/labels.hpp"
#include "crypto/blake3.hpp"

namespace ambrel_core::invites {
namespace {

Key derive_key(std::string_view context, std::span<const std::uint8_t> material) {
  Key out{};
  crypto::blake3_derive_key(context, material, out);
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Key invite_secret(const Key& code_secret) {
  return derive_key(labels::kInviteSecret, code_secret);
}

Key note_mask(const Key& lookup_key) {
  return derive_key(labels::kInviteNote, lookup_key);
}

CodeValues derive(std::string_view code) {
  CodeValues v;
  v.code_secret = derive_key(labels::kCodeSecret, as_bytes(code));
  v.lookup_key = derive_key(labels::kCodeLookup, as_bytes(code));
  v.invite_secret = invite_secret(v.code_secret);
  return v;
}

std::string note_user_data(const Key& lookup_key, const Key& host_key) {
  static constexpr char kHex[] = "0123456789abcdef";
  const Key mask = note_mask(lookup_key);
  std::string out;
  out.reserve(64);
  for (std::size_t i = 0; i < 32; ++i) {
    const auto b = static_cast<std::uint8_t>(host_key[i] ^ mask[i]);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

std::optional<Key> read_note_user_data(const Key& lookup_key, std::string_view user_data) {
  if (user_data.size() != 64) return std::nullopt;
  const Key mask = note_mask(lookup_key);
  Key out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(user_data[2 * i]);
    const int lo = hex_value(user_data[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(((hi << 4) | lo) ^ mask[i]);
  }
  return out;
}

}  // namespace ambrel_core::invites
