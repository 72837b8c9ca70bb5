// Cleaning of display names and reading of invite code texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ambrel_core {

/// Longest display name, in characters.
inline constexpr std::size_t kNameLimit = 64;

/// Drops control and direction-formatting characters, trims white space from
/// both ends and keeps at most 64 characters. Bytes that are not UTF-8 become
/// U+FFFD.
std::string clean_name(std::string_view text);

/// True for the Unicode White_Space characters.
bool is_white_space(char32_t c);

namespace invites {

/// The z-base-32 alphabet of codes.
inline constexpr std::string_view kAlphabet = "ybndrfg8ejkmcpqxot1uwisza345h769";

/// The 16 lower-case alphabet letters of a code text, skipping white space and
/// hyphens and folding ASCII upper case; nothing when the text is no code.
std::optional<std::string> decode_code(std::string_view text);

}  // namespace invites
}  // namespace ambrel_core
