#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel_address {

// The alphabet of host addresses and invitation codes; a character's value is its position.
inline constexpr std::string_view zBase32Alphabet = "ybndrfg8ejkmcpqxot1uwisza345h769";

// Most significant bit first, five bits per character, the last group padded
// with zero bits, no filler: n bytes give ceil(8n/5) characters.
[[nodiscard]] std::string encodeZBase32(std::span<const std::uint8_t> bytes);
// None for a character outside the alphabet or non-zero leftover bits. The
// length is not checked; callers check the byte count.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decodeZBase32(std::string_view text);

}  // namespace ambrel_address
