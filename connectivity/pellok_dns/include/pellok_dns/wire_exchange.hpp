// One question to one name server over UDP or TCP, bounded by a deadline on the runtime
// kit's clock. UDP: a new socket (a port the system picks at random) and a new random id
// per question, connected to the server so only its datagrams arrive; datagrams that do not
// answer this question are ignored. TCP: one connection per question, the message framed
// by its two-byte length. Both run on the calling coroutine's executor; cancelling the
// caller closes the socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <string>

#include "diagnostics/result.hpp"
#include "pellok_dns/exchange.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace pellok_dns {

// Our answer's outcome (Truncated included), or a DnsEngineErrc: Timeout at the deadline,
// InvalidResponse for an unreadable answer with our id, Transport when the socket fails
// (an ICMP port-unreachable included), InvalidName when the name cannot be asked.
runtime::Awaitable<diagnostics::Result<ExchangeOutcome>> udp_exchange(boost::asio::ip::udp::endpoint server,
                                                                      std::string name, std::uint16_t type,
                                                                      runtime::Instant deadline);

// The same over TCP; a closed connection before the whole answer is NoResponse, an answer
// to another question InvalidResponse.
runtime::Awaitable<diagnostics::Result<ExchangeOutcome>> tcp_exchange(boost::asio::ip::tcp::endpoint server,
                                                                      std::string name, std::uint16_t type,
                                                                      runtime::Instant deadline);

// A random 16-bit message id from the system's secure random source.
[[nodiscard]] std::uint16_t random_message_id() noexcept;

}  // namespace pellok_dns
