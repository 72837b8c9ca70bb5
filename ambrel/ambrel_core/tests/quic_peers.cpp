/*
 * Builds the two endpoints that connection tests talk through, each pinned to the other's public
 * key, so the handshake authenticates both ways. The constructor binds them, then connect() runs a
 * dial and an accept together on the shared io_context and stores one connection per side. Tests
 * may instead call dial() and accept on the host themselves. The io_context must outlive the
 * object, because the destructor still drives it.
 */
#include "quic_peers.hpp"

#include <stdexcept>

namespace ambrel_core::test {

quic::Identity quic_identity(std::uint8_t seed) {
  quic::Identity id;
  // Byte i is seed + i modulo 256, so seed 101 gives 101, 102, 103 and so on; the same seed gives
  // the same key on every run.
  for (std::size_t i = 0; i < id.secret_key.size(); ++i) id.secret_key[i] = static_cast<std::uint8_t>(seed + i);
  return id;
}

quic::Verifier accept_only(crypto::Ed25519PublicKey key) {
  return [key](std::string_view, std::span<const std::uint8_t> der) {
    // A key that does not decode is refused like a wrong one; the server name is ignored.
    auto k = tls::ed25519_from_spki(der);
    return k && *k == key;
  };
}

QuicPeers::QuicPeers(boost::asio::io_context& io, quic::TransportConfig transport) : io_(io) {
  // Port 0 lets the system pick a free port, which dial() reads back from the host's
  // local_address().
  const quic::Address loopback(boost::asio::ip::make_address("127.0.0.1"), 0);
  quic::EndpointConfig hc;
  hc.identity = host_id;
  hc.server = quic::ServerConfig{};
  hc.server->alpn_protocols = {kAlpn, kControlAlpn};
  hc.clock = &runtime::SystemClock::instance();
  hc.server->client_verifier = accept_only(peer_id.public_key());
  hc.server->transport = transport;
  host.emplace(std::move(
      quic::Endpoint::create(io.get_executor(), std::move(quic::UdpSocket::bind(io.get_executor(), loopback).value()), hc)
          .value()));
  quic::EndpointConfig pc;
  pc.identity = peer_id;
  pc.clock = &runtime::SystemClock::instance();
  peer.emplace(std::move(
      quic::Endpoint::create(io.get_executor(), std::move(quic::UdpSocket::bind(io.get_executor(), loopback).value()), pc)
          .value()));
  transport_ = transport;
}

QuicPeers::~QuicPeers() {
  host_side.reset();
  peer_side.reset();
  if (host) host->close(0, "done");
  if (peer) peer->close(0, "done");
  host.reset();
  peer.reset();
  // Gives the work queued by the closes time to run.
  coroutine_harness::drive_for(io_, std::chrono::milliseconds(20));
}

void QuicPeers::connect() {
  auto both = coroutine_harness::drive(io_, dial_and_accept(), std::chrono::seconds(20));
  peer_side.emplace(std::move(both.first));
  host_side.emplace(std::move(both.second));
}

runtime::Awaitable<quic::Connection> QuicPeers::dial(std::string alpn) {
  quic::ConnectOptions o;
  o.server_name = "host.test";
  o.alpn_protocols = {std::move(alpn)};
  o.verifier = accept_only(host_id.public_key());
  o.transport = transport_;
  auto c = co_await peer->connect(*host->local_address(), std::move(o));
  if (!c) throw std::runtime_error("connect: " + c.error().to_string());
  co_return std::move(*c);
}

runtime::Awaitable<std::pair<quic::Connection, quic::Connection>> QuicPeers::dial_and_accept() {
  // Accepting is spawned first because the dial needs the host to accept while it is awaited.
  auto accepting = runtime::spawn<quic::Connection>(co_await boost::asio::this_coro::executor, accept());
  auto dialled = co_await dial();
  auto accepted = co_await accepting.join();
  co_return std::make_pair(std::move(dialled), std::move(accepted));
}

runtime::Awaitable<quic::Connection> QuicPeers::accept() {
  auto incoming = co_await host->accept();
  if (!incoming) throw std::runtime_error("no incoming connection");
  auto c = co_await incoming->accept();
  if (!c) throw std::runtime_error("accept: " + c.error().to_string());
  co_return std::move(*c);
}

}  // namespace ambrel_core::test
