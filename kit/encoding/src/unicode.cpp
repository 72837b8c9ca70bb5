/*
 * Repairs, normalizes and compares UTF-8 text. Comparison goes through NFC, and NFC first replaces
 * malformed bytes, so ICU receives valid UTF-8. The repair and the blank test walk the text with
 * the same one-character decoder.
 */
#include "encoding/unicode.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "encoding/utf8.hpp"

namespace encoding {

std::string replace_invalid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    if (auto c = decode_utf8_next(text, i)) {
      out.append(text.substr(i, c->len));
      i += c->len;
    } else {
      append_utf8(out, U'\uFFFD');
      // Moving on by one byte gives each undecodable byte its own U+FFFD: a cut-off E2 82 becomes
      // two of them.
      ++i;
    }
  }
  return out;
}

std::string nfc(std::string_view text) {
  std::string valid = replace_invalid_utf8(text);
  bool ascii = true;
  for (unsigned char c : valid) ascii = ascii && c < 0x80;
  if (ascii) return valid;  // ASCII is its own NFC form
  // ICU calls need a status that starts as success; if one fails, the repaired but unnormalized
  // text is returned.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return valid;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(valid);
  icu::UnicodeString normal = n->normalize(u, status);
  if (U_FAILURE(status)) return valid;
  std::string out;
  normal.toUTF8String(out);
  return out;
}

bool text_equal(std::string_view a, std::string_view b) {
  // Malformed bytes are replaced before comparing, so "\xff" and "\xfe" count as equal.
  return a == b || nfc(a) == nfc(b);
}

bool optional_text_equal(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // Two absent values are equal; an absent one differs from an empty string.
  if (!a || !b) return !a && !b;
  return text_equal(*a, *b);
}

bool is_blank(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = decode_utf8_next(text, i);
    // A malformed byte makes the text not blank, while empty text is blank.
    if (!c || !is_white_space(c->cp)) return false;
    i += c->len;
  }
  return true;
}

}  // namespace encoding
