#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "terminal_themes/emulator_theme_config.hpp"

// Any file: reading either fails with a line error or gives entries; a theme
// converted from them writes a file that reads and converts to the same theme,
// and writing that theme again gives the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace terminal_themes;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = EmulatorConfig::parse(text);
  if (!config) {
    const auto k = config.error().kind;
    FUZZ_CHECK(k == EmulatorConfigError::Case::InvalidLine || k == EmulatorConfigError::Case::EmptyKey);
    FUZZ_CHECK(config.error().line.has_value() && *config.error().line >= 1);
    return 0;
  }
  FUZZ_CHECK(config->entries.size() <= kThemeFileMaxEntries);
  auto theme = EmulatorThemeConfig::theme(*config, "id", "Fuzzed");
  if (!theme) {
    const auto k = theme.error().kind;
    FUZZ_CHECK(k == EmulatorConfigError::Case::InvalidColor ||
               k == EmulatorConfigError::Case::InvalidPalette);
    return 0;
  }
  FUZZ_CHECK(validate(*theme).empty());
  auto written = EmulatorThemeConfig::text(*theme);
  FUZZ_CHECK(written.has_value());
  auto reread = EmulatorConfig::parse(*written);
  FUZZ_CHECK(reread.has_value());
  auto second = EmulatorThemeConfig::theme(*reread, "id", "Fuzzed");
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(EmulatorThemeConfig::text(*second) == written);
  return 0;
}
