/*
 * Turns text into cleaned names and canonical invite codes. Both readers first go through
 * decode_utf8, so they judge whole characters rather than bytes and malformed input cannot stop
 * them halfway. clean_name filters, trims, cuts and encodes again; decode_code gives a complete
 * code or nothing.
 */
#include "names.hpp"

#include <vector>

#include "encoding/utf8.hpp"

namespace ambrel_core {
namespace {

// Decodes UTF-8, turning each invalid sequence into U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (const auto ch = encoding::decode_utf8_next(s, i)) {
      out.push_back(ch->cp);
      i += ch->len;
    } else {
      out.push_back(0xfffd);
      // Moves on by one byte, so the loop ends on any input: the bytes ff ff 61 give two U+FFFD
      // and then an a.
      ++i;
    }
  }
  return out;
}

bool dropped_from_names(char32_t c) {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string clean_name(std::string_view text) {
  std::vector<char32_t> kept;
  for (char32_t c : decode_utf8(text)) {
    // Dropping comes before trimming, so a space behind a leading control character is still
    // trimmed. A tab is dropped, not turned into a space.
    if (!dropped_from_names(c)) kept.push_back(c);
  }
  std::size_t begin = 0;
  std::size_t end = kept.size();
  while (begin < end && is_white_space(kept[begin])) ++begin;
  while (end > begin && is_white_space(kept[end - 1])) --end;
  if (end - begin > kNameLimit) end = begin + kNameLimit;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) encoding::append_utf8(out, kept[i]);
  return out;
}

namespace invites {

std::optional<std::string> decode_code(std::string_view text) {
  std::string out;
  for (char32_t c : decode_utf8(text)) {
    if (is_white_space(c) || c == U'-') continue;
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    // The range test must come first: cast to char, U+0179 would become 0x79, the letter y.
    if (c >= 0x80 || kAlphabet.find(static_cast<char>(c)) == std::string_view::npos) return std::nullopt;
    out.push_back(static_cast<char>(c));
    if (out.size() > 16) return std::nullopt;
  }
  if (out.size() != 16) return std::nullopt;
  return out;
}

}  // namespace invites
}  // namespace ambrel_core
