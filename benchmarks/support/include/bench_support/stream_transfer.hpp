#pragma once
// One QUIC stream filled at one end and read to its end at the other, for throughput figures.
// Every failure is thrown as std::runtime_error with the error's text.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "quic/quic.hpp"

namespace bench_support {

using Clock = std::chrono::steady_clock;

// Reads `recv` to its end and checks that `total` bytes came; the time from the first byte.
boost::asio::awaitable<Clock::duration> drain(quic::RecvStream& recv, std::uint64_t total);

// Opens a stream on `conn`, writes `total` bytes in 1 MiB writes, finishes it and waits until
// the peer has taken all of it.
boost::asio::awaitable<void> fill(quic::Connection conn, std::uint64_t total);

// Connects `client` to `to`, moves `total` bytes over one stream to `server`, which accepts it,
// and returns the receiver's time. Runs each io_context on a thread of its own for at most five
// minutes, then stops and restarts both so that they can be run again.
Clock::duration move_stream(boost::asio::io_context& server_ioc, quic::Endpoint& server,
                            boost::asio::io_context& client_ioc, quic::Endpoint& client, const quic::Address& to,
                            std::uint64_t total);

// move_stream between two endpoints made for it (server_config() and client_config()) on UDP
// sockets on loopback.
Clock::duration move_stream_over_udp(std::uint64_t total);

}  // namespace bench_support
