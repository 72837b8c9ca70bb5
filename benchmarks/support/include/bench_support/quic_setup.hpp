#pragma once
// QUIC endpoints for a benchmark: fixed identities, any peer accepted, one application protocol
// ("bench"), UDP sockets on loopback. Nothing here is fit for anything but a measurement.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "quic/quic.hpp"

namespace bench_support {

// The application protocol of the configurations below.
inline constexpr const char* kAlpn = "bench";

// An identity whose secret key is `seed` in every byte: the same key in every run.
quic::Identity identity(std::uint8_t seed);

// A verifier that accepts any peer.
bool accept_any(std::string_view name, std::span<const std::uint8_t> spki);

// A server taking kAlpn from any client, with identity(1).
quic::EndpointConfig server_config();
// A client with identity(2).
quic::EndpointConfig client_config();
// Connects as "bench.test" with kAlpn, accepting any server.
quic::ConnectOptions connect_options();

// A UDP socket on 127.0.0.1 with a port the system chooses; throws when binding fails.
std::unique_ptr<quic::DatagramSocket> bind_loopback(const boost::asio::any_io_executor& executor);

}  // namespace bench_support
