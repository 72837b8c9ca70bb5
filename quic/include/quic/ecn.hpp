#pragma once
// The ECN codepoint of a datagram's IP header.

#include <cstdint>

namespace quic {

// ECN codepoint of the IP header (two bits).
enum class Ecn : std::uint8_t { NotEct = 0, Ect1 = 1, Ect0 = 2, Ce = 3 };

}  // namespace quic
