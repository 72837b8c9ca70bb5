/*
 * Derives the keys that belong to an invite code and masks a host key into the text of a note.
 * derive turns the code into two keys under separate contexts: the code secret leads on to the
 * invite secret, the lookup key to the note mask. Both note functions need the same lookup key, or
 * the host key does not come back.
 */
#include "invites.hpp"

#include "crypto/blake3.hpp"
#include "encoding/hex_digit.hpp"
#include "encoding/text.hpp"
#include "labels.hpp"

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
  const Key mask = note_mask(lookup_key);
  Key masked{};
  // XOR with the same mask undoes itself, which is how read_note_user_data gets the host key back.
  for (std::size_t i = 0; i < 32; ++i) masked[i] = static_cast<std::uint8_t>(host_key[i] ^ mask[i]);
  return encoding::hex_encode(masked);
}

std::optional<Key> read_note_user_data(const Key& lookup_key, std::string_view user_data) {
  if (user_data.size() != 64) return std::nullopt;
  const Key mask = note_mask(lookup_key);
  Key out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = encoding::hex_digit_value(user_data[2 * i]);
    const int lo = encoding::hex_digit_value(user_data[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // A wrong lookup key goes unnoticed here: it just gives 32 other bytes.
    out[i] = static_cast<std::uint8_t>(((hi << 4) | lo) ^ mask[i]);
  }
  return out;
}

}  // namespace ambrel_core::invites
