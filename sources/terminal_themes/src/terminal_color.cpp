#include "terminal_themes/terminal_color.hpp"

#include <array>
#include <cmath>

namespace terminal_themes {

namespace {

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool writable(double v) noexcept {
  return std::isfinite(v) && v >= 0 && v <= 1;
}

int to_byte(double v) noexcept {
  return static_cast<int>(std::lround(v * 255.0));
}

}  // namespace

diagnostics::Result<TerminalColor, TerminalColorHexError> parse_hex(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '#') digits.remove_prefix(1);
  if (digits.size() != 6 && digits.size() != 8) return TerminalColorHexError::invalidHex(std::string(text));
  std::array<double, 4> parts{0, 0, 0, 1};  // red, green, blue, alpha
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int hi = hex_digit(digits[i]);
    const int lo = hex_digit(digits[i + 1]);
    if (hi < 0 || lo < 0) return TerminalColorHexError::invalidHex(std::string(text));
    parts[i / 2] = (hi * 16 + lo) / 255.0;
  }
  return TerminalColor::rgba(parts[0], parts[1], parts[2], parts[3]);
}

bool is_writable(const TerminalColor& c) noexcept {
  return writable(c.red) && writable(c.green) && writable(c.blue) && writable(c.alpha);
}

std::optional<std::string> hex_text(const TerminalColor& c) {
  if (!is_writable(c)) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "#";
  auto put = [&](double v) {
    const int b = to_byte(v);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  };
  put(c.red);
  put(c.green);
  put(c.blue);
  if (to_byte(c.alpha) != 255) put(c.alpha);
  return out;
}

}  // namespace terminal_themes
