#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "terminal_themes/terminal_color.hpp"

// Any text: a colour read writes a text that reads back to a colour writing the
// same text again; a refusal carries the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto color = terminal_themes::parse_hex(text);
  if (!color) {
    FUZZ_CHECK(color.error().text == text);
    return 0;
  }
  auto written = terminal_themes::hex_text(*color);
  FUZZ_CHECK(written.has_value());
  auto again = terminal_themes::parse_hex(*written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(terminal_themes::hex_text(*again) == written);
  return 0;
}
