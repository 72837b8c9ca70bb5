#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "terminal_configuration/theme_reference.hpp"

// Any text: a reference parsed prints to the very text it came from; a refusal
// carries the whole text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace terminal_configuration;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = parse_theme_reference(text);
  if (!r) {
    FUZZ_CHECK(r.error().text == text);
    return 0;
  }
  FUZZ_CHECK(!r->id.empty());
  FUZZ_CHECK(theme_reference_text(*r) == text);
  auto again = parse_theme_reference(theme_reference_text(*r));
  FUZZ_CHECK(again && *again == *r);
  return 0;
}
