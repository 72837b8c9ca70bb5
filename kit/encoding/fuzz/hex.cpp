#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "encoding/text.hpp"

// Decodes arbitrary text; whatever is accepted must re-encode to text that
// decodes to the same bytes. Also encodes the raw input and decodes it back.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = encoding::hex_decode(text);
  if (decoded) {
    const auto again = encoding::hex_encode(*decoded);
    FUZZ_CHECK(again.size() == text.size());
    auto back = encoding::hex_decode(again);
    FUZZ_CHECK(back && *back == *decoded);
  }
  const std::span<const std::uint8_t> bytes(data, size);
  auto round = encoding::hex_decode(encoding::hex_encode(bytes));
  FUZZ_CHECK(round && std::equal(round->begin(), round->end(), bytes.begin(), bytes.end()));
  return 0;
}
