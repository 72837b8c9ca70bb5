/*
 * Converts colours between hex text and components from 0 to 1. parse_hex accepts six or eight
 * digits with an optional '#'; hex_text writes lower case and refuses components that is_writable
 * rejects.
 */
#include "terminal_themes/terminal_color.hpp"

#include <array>
#include <cmath>

#include "encoding/hex_digit.hpp"
#include "encoding/text.hpp"

namespace terminal_themes {

namespace {

bool writable(double v) noexcept {
  return std::isfinite(v) && v >= 0 && v <= 1;
}

int to_byte(double v) noexcept {
  // Rounds to the nearest step: 0.5 gives 127.5 and so 128. The value must have passed writable()
  // first.
  return static_cast<int>(std::lround(v * 255.0));
}

}  // namespace

diagnostics::Result<TerminalColor, TerminalColorHexError> parse_hex(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '#') digits.remove_prefix(1);
  if (digits.size() != 6 && digits.size() != 8) return TerminalColorHexError::invalidHex(std::string(text));
  // Six digits fill three parts and leave alpha at 1.
  std::array<double, 4> parts{0, 0, 0, 1};  // red, green, blue, alpha
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int hi = encoding::hex_digit_value(digits[i]);
    const int lo = encoding::hex_digit_value(digits[i + 1]);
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
  std::string out = "#";
  auto put = [&](double v) {
    const auto b = static_cast<unsigned>(to_byte(v));
    out.push_back(encoding::hex_digit(b >> 4));
    // The whole byte is passed, so hex_digit has to use its low four bits.
    out.push_back(encoding::hex_digit(b));
  };
  put(c.red);
  put(c.green);
  put(c.blue);
  // Compared after rounding: 0.999 gives 254.745, so 255, and is left out.
  if (to_byte(c.alpha) != 255) put(c.alpha);
  return out;
}

}  // namespace terminal_themes
