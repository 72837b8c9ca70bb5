#pragma once
// The blanks a theme file trims around keys, values and palette parts: space,
// tab, CR, VT and FF.

#include <string_view>

namespace terminal_themes::detail {

constexpr bool is_theme_file_blank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

constexpr std::string_view trim_blanks(std::string_view s) noexcept {
  std::size_t first = 0;
  std::size_t last = s.size();
  while (first < last && is_theme_file_blank(s[first])) ++first;
  while (last > first && is_theme_file_blank(s[last - 1])) --last;
  return s.substr(first, last - first);
}

}  // namespace terminal_themes::detail
