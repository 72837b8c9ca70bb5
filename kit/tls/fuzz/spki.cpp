// Feeds arbitrary bytes to the peer-key parsers: the strict one accepts a subset of what the
// structural one does, and whatever parses encodes back to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tls/raw_public_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const auto key = tls::ed25519_from_spki(in);
  const auto strict = tls::peer_key_from_spki(in);
  if (strict && (!key || *key != *strict)) std::abort();
  if (key) {
    const auto der = tls::ed25519_spki_der(*key);
    if (!std::equal(der.begin(), der.end(), in.begin(), in.end())) std::abort();
  }
  return 0;
}
