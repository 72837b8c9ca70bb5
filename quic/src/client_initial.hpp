#pragma once
// Whether a datagram starts with a client Initial packet that was really sealed with the
// Initial keys of its destination connection ID (RFC 9001 §5.2): its header protection comes
// off and its payload decrypts. Those keys follow from the packet itself, so this says nothing
// about who sent it; it only tells a real first flight from bytes shaped like one, before the
// endpoint keeps anything for the attempt. QUIC version 1 only. No I/O.

#include <cstdint>
#include <span>

namespace quic::detail {

[[nodiscard]] bool client_initial_decrypts(std::span<const std::uint8_t> datagram);

}  // namespace quic::detail
