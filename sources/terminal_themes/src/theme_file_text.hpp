#pragma once
// The blanks a theme file trims around keys, values and palette parts.

#include <string_view>

namespace terminal_themes::detail {

inline constexpr std::string_view kThemeFileBlanks = " \t\r\v\f";

inline std::string_view trim_blanks(std::string_view s) noexcept {
  const auto first = s.find_first_not_of(kThemeFileBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kThemeFileBlanks) - first + 1);
}

}  // namespace terminal_themes::detail
