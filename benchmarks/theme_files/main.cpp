// Reading and converting a typical theme file (22 lines, about 500 bytes:
// a comment, the 16 palette entries and five colours), and writing one.
//
//   bench_theme_files [seconds]   (a whole number; default 2 per figure)
//
// Prints, one per line:
//   theme file: N bytes
//   theme files: N per second         read and converted
//   theme file writes: N per second   written

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "bench_support/arguments.hpp"
#include "terminal_themes/emulator_theme_config.hpp"

namespace {

std::string sample_file() {
  static const char* const kPalette[16] = {"#262e38", "#e06c6c", "#8cc97a", "#e5c07b", "#6fa8ff", "#c49bf0",
                                           "#5fc6c9", "#c8d0da", "#4b5665", "#ff8a8a", "#a6e096", "#f2d596",
                                           "#93bfff", "#dab8ff", "#86e0e2", "#f2f5f8"};
  std::string out = "# Harbor Dark, a theme of our own\n";
  for (int i = 0; i < 16; ++i) out += "palette = " + std::to_string(i) + "=" + kPalette[i] + "\n";
  out +=
      "background = #1b2129\nforeground = #d5dde6\ncursor-color = #7fb4ff\ncursor-text = #1b2129\n"
      "selection-background = #34455c\n";
  return out;
}

// Runs `once` for about `seconds`; its rate per second.
template <class F>
double per_second(double seconds, F&& once) {
  using clock = std::chrono::steady_clock;
  std::size_t n = 0;
  const auto start = clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  auto now = start;
  while (now < until) {
    for (int i = 0; i < 1000; ++i) n += once();
    now = clock::now();
  }
  return static_cast<double>(n) / std::chrono::duration<double>(now - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace terminal_themes;
  std::uint64_t whole_seconds = 2;
  if (!bench_support::read_positive_arguments(argc, argv, {{whole_seconds, 3600}},
                                              "usage: bench_theme_files [seconds]   (a positive whole number; default 2)"))
    return 2;
  const auto seconds = static_cast<double>(whole_seconds);
  const std::string file = sample_file();
  auto theme = EmulatorThemeConfig::theme(EmulatorConfig::parse(file).value(), "id", "Harbor Dark");
  if (!theme) return 1;

  const double read = per_second(seconds, [&]() -> std::size_t {
    auto config = EmulatorConfig::parse(file);
    if (!config) return 0;
    auto t = EmulatorThemeConfig::theme(*config, "id", "Harbor Dark");
    return t ? 1 : 0;
  });
  const double written = per_second(seconds, [&]() -> std::size_t {
    auto text = EmulatorThemeConfig::text(*theme);
    return text && !text->empty() ? 1 : 0;
  });
  std::printf("theme file: %zu bytes\n", file.size());
  std::printf("theme files: %.0f per second\n", read);
  std::printf("theme file writes: %.0f per second\n", written);
  return 0;
}
