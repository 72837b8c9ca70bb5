#pragma once
// The one UTF-8 decoder and encoder of the tree: well-formedness as the Unicode standard defines it
// (no overlong forms, no surrogates, nothing above U+10FFFF).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace encoding {

// One code point read from UTF-8 text, and the number of bytes it took.
struct Utf8Char {
  char32_t cp;
  std::size_t len;
};

// Decodes the code point that starts at byte `i` of `s` (i < s.size()).
// Returns nothing when the bytes there are not a well-formed sequence: a stray
// continuation byte, a lead byte 0xf8..0xff, a sequence cut short by the end
// of the text, a missing continuation byte, an overlong form, a surrogate
// (U+D800..U+DFFF) or a value above U+10FFFF. Callers pick their own policy on
// a failure (reject the text, or replace one byte and go on).
[[nodiscard]] std::optional<Utf8Char> decode_utf8_next(std::string_view s, std::size_t i) noexcept;

// Appends the UTF-8 form of the scalar value `cp` (at most U+10FFFF, not a
// surrogate) to `out`.
void append_utf8(std::string& out, char32_t cp);

// Whether the whole of `s` is well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view s) noexcept;

}  // namespace encoding
