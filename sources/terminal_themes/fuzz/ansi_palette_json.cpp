#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "terminal_themes/theme_json.hpp"

// Any text: a palette whose every entry reads writes JSON that reads back to
// the same colours.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace terminal_themes;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = read_ansi_palette_json(text);
  if (!read) return 0;
  std::vector<TerminalColor> colors;
  for (const auto& c : *read) {
    if (!c) return 0;
    colors.push_back(*c);
  }
  auto json = ansi_palette_json(colors);
  FUZZ_CHECK(json.has_value());
  auto again = read_ansi_palette_json(*json);
  FUZZ_CHECK(again.has_value() && again->size() == colors.size());
  for (std::size_t i = 0; i < colors.size(); ++i) FUZZ_CHECK((*again)[i] == colors[i]);
  return 0;
}
