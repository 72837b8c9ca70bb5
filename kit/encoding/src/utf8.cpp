/*
 * Decodes, validates and encodes UTF-8 one code point at a time. The decoder accepts the shortest
 * form of a Unicode scalar value and nothing else; the validator steps through a string by the
 * lengths it returns, so both agree on what is well formed.
 */
#include "encoding/utf8.hpp"

namespace encoding {

std::optional<Utf8Char> decode_utf8_next(std::string_view s, std::size_t i) noexcept {
  if (i >= s.size()) return std::nullopt;
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return Utf8Char{c, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  // Smallest code point that needs this length; a lower result means an overlong form.
  char32_t min = 0;
  if ((c & 0xe0) == 0xc0) {
    len = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // i is below s.size() here, so the subtraction cannot wrap.
  if (s.size() - i < len) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3f);
  }
  // C0 80 yields 0, below its minimum of 0x80; ED A0 80 yields the surrogate 0xD800; F4 90 80 80
  // yields 0x110000, past the last code point.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  return Utf8Char{cp, len};
}

bool is_valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {  // ASCII needs no decoding
      ++i;
      continue;
    }
    const auto ch = decode_utf8_next(s, i);
    if (!ch) return false;
    i += ch->len;
  }
  return true;
}

// Picks the length from the size of cp and does not check it, so callers must pass a scalar value.
// U+FFFD takes the three-byte branch and becomes EF BF BD.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

}  // namespace encoding
