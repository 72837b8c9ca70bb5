/*
 * Builds the identities, configurations, connect options and sockets from which
 * stream_transfer.cpp makes its two endpoints. Both ends name the same protocol and use accept_any
 * as their verifier.
 */
#include "bench_support/quic_setup.hpp"

#include <stdexcept>

namespace bench_support {

quic::Identity identity(std::uint8_t seed) {
  quic::Identity id;
  for (std::size_t i = 0; i < id.secret_key.size(); ++i) id.secret_key[i] = seed;
  return id;
}

bool accept_any(std::string_view, std::span<const std::uint8_t>) {
  return true;
}

quic::EndpointConfig server_config() {
  quic::EndpointConfig c;
  c.identity = identity(1);
  // The server part has to exist before its members are set; client_config leaves it unset.
  c.server = quic::ServerConfig{};
  c.server->alpn_protocols = {kAlpn};
  c.server->client_verifier = accept_any;
  return c;
}

quic::EndpointConfig client_config() {
  quic::EndpointConfig c;
  c.identity = identity(2);
  return c;
}

quic::ConnectOptions connect_options() {
  quic::ConnectOptions o;
  o.server_name = "bench.test";
  o.alpn_protocols = {kAlpn};
  o.verifier = accept_any;
  return o;
}

std::unique_ptr<quic::DatagramSocket> bind_loopback(const boost::asio::any_io_executor& executor) {
  // Port 0 makes the system choose, so callers learn the port from the endpoint's local address.
  auto socket = quic::UdpSocket::bind(executor, {boost::asio::ip::make_address("127.0.0.1"), 0});
  if (!socket) throw std::runtime_error(socket.error().to_string());
  return std::move(socket.value());
}

}  // namespace bench_support
