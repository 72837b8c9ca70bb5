#pragma once
// Unicode text: replacing invalid UTF-8, canonical (NFC) form and equality of
// texts as Unicode text, under which canonically equivalent texts are equal
// ("caf\u00e9" and "cafe\u0301"). Threads: any.

#include <optional>
#include <string>
#include <string_view>

namespace encoding {

/// `text` with each byte of every invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string replace_invalid_utf8(std::string_view text);
/// The NFC form of UTF-8 text (invalid sequences replaced first).
[[nodiscard]] std::string nfc(std::string_view text);
/// Unicode equality: true when the NFC forms are equal.
[[nodiscard]] bool text_equal(std::string_view a, std::string_view b);
/// Two absent texts are equal; an absent one equals no present one.
[[nodiscard]] bool optional_text_equal(const std::optional<std::string>& a,
                                       const std::optional<std::string>& b);

/// Whether `cp` has the Unicode White_Space property.
[[nodiscard]] constexpr bool is_white_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

/// Whether `text` is empty or holds only White_Space (invalid UTF-8 is not blank).
[[nodiscard]] bool is_blank(std::string_view text) noexcept;

}  // namespace encoding
