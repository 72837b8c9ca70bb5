#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "terminal_themes/catalog_metadata.hpp"

// Any text: metadata decoded encodes to text that decodes to equal metadata and
// encodes to the same text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace terminal_themes;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = decode_catalog_metadata(text);
  if (!m) return 0;
  const auto encoded = encode_catalog_metadata(*m);
  auto again = decode_catalog_metadata(encoded);
  FUZZ_CHECK(again.has_value() && *again == *m);
  FUZZ_CHECK(encode_catalog_metadata(*again) == encoded);
  return 0;
}
