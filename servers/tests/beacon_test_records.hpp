#pragma once
// Signed records for the discovery relay's tests: a key's record with the timestamp and size the
// test chooses, signed as its owner signs one.
#include <cstdint>
#include <string>
#include <vector>

#include "pellok_base/key.hpp"
#include "pellok_dns/beacon.hpp"
#include "pellok_dns/dns.hpp"

namespace servers::test_records {

using Bytes = std::vector<std::uint8_t>;

// The relay payload (signature, timestamp, DNS message) of `key` at `timestamp` (microseconds
// since 1970), its DNS message padded with TXT strings of `pad` bytes in all.
inline Bytes record_of(const pellok_base::SecretKey& key, std::uint64_t timestamp, std::size_t pad = 0) {
  pellok_dns::Message message;
  message.flags = 0x8000;
  std::vector<std::string> strings;
  for (std::size_t left = pad; left > 0;) {
    const auto n = std::min<std::size_t>(left, 255);
    strings.emplace_back(n, 'a');
    left -= n;
  }
  if (!strings.empty()) {
    message.answers.push_back(*pellok_dns::Record::txt(pellok_dns::Name::from_text("_pellok"), 30, strings));
  }
  const auto dns = *pellok_dns::encode(message);
  const auto signature = key.sign(pellok_dns::signed_message(timestamp, dns));
  Bytes out(signature.begin(), signature.end());
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(timestamp >> (8 * i)));
  out.insert(out.end(), dns.begin(), dns.end());
  return out;
}

// A key of its own for each `n`.
inline pellok_base::SecretKey key_number(unsigned n) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = static_cast<std::uint8_t>(n);
  seed[1] = static_cast<std::uint8_t>(n >> 8);
  seed[2] = static_cast<std::uint8_t>(n >> 16);
  seed[31] = 0x5a;
  return pellok_base::SecretKey::from_bytes(seed);
}

}  // namespace servers::test_records
