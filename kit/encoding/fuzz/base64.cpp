#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "encoding/text.hpp"

// Both Base64 forms: accepted text is exactly the encoder's text (one accepted
// text per byte string), and encoding then decoding gives the input back.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto d = encoding::base64_decode(text)) FUZZ_CHECK(encoding::base64_encode(*d) == text);
  if (auto d = encoding::base64url_decode(text)) FUZZ_CHECK(encoding::base64url_encode(*d) == text);
  const std::span<const std::uint8_t> bytes(data, size);
  auto a = encoding::base64_decode(encoding::base64_encode(bytes));
  FUZZ_CHECK(a && std::equal(a->begin(), a->end(), bytes.begin(), bytes.end()));
  auto b = encoding::base64url_decode(encoding::base64url_encode(bytes));
  FUZZ_CHECK(b && std::equal(b->begin(), b->end(), bytes.begin(), bytes.end()));
  return 0;
}
