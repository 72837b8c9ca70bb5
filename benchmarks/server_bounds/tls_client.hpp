#pragma once
// The client ends of the attacks that speak HTTPS by hand: a TLS connection to a server on
// loopback that trusts only the run's CA, from a loopback address of one's choice, and the
// status line of an answer.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pellok_http/byte_stream.hpp"
#include "pellok_relay/client.hpp"
#include "pellok_relay/client_streams.hpp"
#include "runtime/clock.hpp"
#include "setup.hpp"

namespace bench_server_bounds {

// 127.0.0.1, where the servers listen.
boost::asio::ip::address loopback();

// A TCP connection to 127.0.0.1:`port` from `source` (any loopback address), as a relay dial's
// TCP connector.
pellok_relay::TcpConnector connector_from(boost::asio::ip::address source);

// The engine's settings for a relay connection to https://127.0.0.1:`port`/ from `source`, with a
// fresh key of its own (keys cost nothing).
pellok_relay::RelayClient relay_client(const Setup& setup, std::uint16_t port,
                                       boost::asio::ip::address source = loopback());

// An authenticated relay connection and its key.
struct RelayConnection {
  std::unique_ptr<pellok_relay::RelayClientConn> conn;
  pellok_base::EndpointId key;
};
// `count` relay connections to 127.0.0.1:`port`, the i-th from `source(i)`, dialled 16 at a
// time, in that order; throws when one fails or takes longer than 10 s.
runtime::Awaitable<std::vector<RelayConnection>> dial_relay_connections(
    const Setup& setup, std::uint16_t port, std::size_t count,
    std::function<boost::asio::ip::address(std::size_t)> source);

// A TLS connection to 127.0.0.1:`port` from `source`, checked against the run's CA; none when it
// fails or takes longer than 10 s.
runtime::Awaitable<std::unique_ptr<pellok_http::ByteStream>> tls_connect(
    const Setup& setup, std::uint16_t port, boost::asio::ip::address source = loopback());

// Reads until the status line of an answer ("HTTP/1.x NNN ...") has come: NNN; 0 when the stream
// ends, fails or `limit` passes first.
runtime::Awaitable<int> read_status(pellok_http::ByteStream& stream, runtime::Duration limit);

// Writes `text` on `stream`; false when the stream fails.
runtime::Awaitable<bool> write_text(pellok_http::ByteStream& stream, const std::string& text);

}  // namespace bench_server_bounds
