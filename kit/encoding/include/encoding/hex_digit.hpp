#pragma once
// One hex digit, for texts that carry hex inside a larger form (a UUID, a colour,
// an escape): the value of `c` in either case, or -1 for a character that is no
// hex digit; and the lower-case digit of the low four bits of `v`. Whole byte
// strings go through hex_encode and hex_decode (text.hpp).

namespace encoding {

[[nodiscard]] constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[nodiscard]] constexpr char hex_digit(unsigned v) noexcept {
  return "0123456789abcdef"[v & 0xf];
}

}  // namespace encoding
