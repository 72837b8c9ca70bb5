#pragma once
// The positional arguments of a benchmark: positive whole numbers, each with a default and a
// largest value. Anything else is refused with the usage, so that a mistyped argument never runs
// a benchmark of some other size.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace bench_support {

// A positive whole number no larger than `max`, written in decimal digits only; nullopt otherwise.
inline std::optional<std::uint64_t> positive_number(std::string_view text, std::uint64_t max) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v == 0 || v > max) return std::nullopt;
  return v;
}

// Where one positional argument goes: `value` holds its default until the argument is read.
struct PositiveArgument {
  std::uint64_t& value;
  std::uint64_t max;
};

// Reads argv[1], argv[2], … into `places` in order; arguments not given keep their defaults.
// On an argument that is not a positive number within its bound, or one more than `places`
// names, prints `usage` to stderr and returns false.
inline bool read_positive_arguments(int argc, char** argv, std::initializer_list<PositiveArgument> places,
                                    std::string_view usage) {
  bool ok = argc >= 1 && static_cast<std::size_t>(argc - 1) <= places.size();
  int i = 1;
  for (const auto& place : places) {
    if (!ok || i >= argc) break;
    const auto v = positive_number(argv[i++], place.max);
    if (v) place.value = *v;
    else ok = false;
  }
  if (!ok) {
    std::string line(usage);
    line += '\n';
    std::fputs(line.c_str(), stderr);
  }
  return ok;
}

}  // namespace bench_support
