// The I/O errors of the transports, as QUIC and the remotes' send tasks see them: one domain,
// each case with its fixed display text. Each case also stands for the portable condition named
// beside it, so `ec == std::errc::broken_pipe` holds for a shut-down UDP socket.
#pragma once

#include <system_error>

#include "diagnostics/error.hpp"

namespace pellok {

enum class TransportErrc {
  AllTransportsFailed = 1,  // network down: no transport could receive
  ConnectionClosed,         // not connected: the socket, or the relay receive queue, is closed
  SocketClosed,             // broken pipe: a UDP socket was shut down
  ChannelClosed,            // connection reset: the relay actor is gone
  NoValidAddress,           // no transport has a local address (no portable condition)
};
const diagnostics::ErrorDomain& error_domain(TransportErrc) noexcept;
std::error_code make_error_code(TransportErrc e) noexcept;

}  // namespace pellok

template <>
struct std::is_error_code_enum<pellok::TransportErrc> : std::true_type {};
