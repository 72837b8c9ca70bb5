#pragma once
// Which end of a connection this is: the one that dialled, or the one that accepted.

#include <cstdint>

namespace quic {

enum class Side : std::uint8_t { Client, Server };

}  // namespace quic
