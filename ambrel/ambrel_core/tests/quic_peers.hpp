#pragma once
// Two bare QUIC endpoints on loopback, a host and a peer, and one connection
// between them, for tests of what the engine runs over a connection. The
// coroutines run under coroutine_harness::drive on the test's io_context.

#include <array>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <boost/asio/this_coro.hpp>

#include "coroutine_harness/drive.hpp"
#include "quic/quic.hpp"
#include "runtime/clock.hpp"
#include "tls/raw_public_key.hpp"

namespace ambrel_core::test {

inline quic::Identity quic_identity(std::uint8_t seed) {
  quic::Identity id;
  for (std::size_t i = 0; i < id.secret_key.size(); ++i) id.secret_key[i] = static_cast<std::uint8_t>(seed + i);
  return id;
}

// Accepts exactly one key, as the engine's verifiers do.
inline quic::Verifier accept_only(crypto::Ed25519PublicKey key) {
  return [key](std::string_view, std::span<const std::uint8_t> der) {
    auto k = tls::ed25519_from_spki(der);
    return k && *k == key;
  };
}

struct QuicPeers {
  static constexpr const char* kAlpn = "kestrune/ambrel/session/0";
  static constexpr const char* kControlAlpn = "kestrune/ambrel/control/0";

  explicit QuicPeers(boost::asio::io_context& io, quic::TransportConfig transport = {}) : io_(io) {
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

  ~QuicPeers() {
    host_side.reset();
    peer_side.reset();
    if (host) host->close(0, "done");
    if (peer) peer->close(0, "done");
    host.reset();
    peer.reset();
    coroutine_harness::drive_for(io_, std::chrono::milliseconds(20));
  }

  // Dials the host and accepts there; both ends are then set.
  void connect() {
    auto both = coroutine_harness::drive(io_, dial_and_accept(), std::chrono::seconds(20));
    peer_side.emplace(std::move(both.first));
    host_side.emplace(std::move(both.second));
  }

  // Dials the host (something on the test's side must accept).
  runtime::Awaitable<quic::Connection> dial(std::string alpn = kAlpn) {
    quic::ConnectOptions o;
    o.server_name = "host.test";
    o.alpn_protocols = {std::move(alpn)};
    o.verifier = accept_only(host_id.public_key());
    o.transport = transport_;
    auto c = co_await peer->connect(*host->local_address(), std::move(o));
    if (!c) throw std::runtime_error("connect: " + c.error().to_string());
    co_return std::move(*c);
  }

  quic::Identity host_id = quic_identity(1);
  quic::Identity peer_id = quic_identity(101);
  std::optional<quic::Endpoint> host;
  std::optional<quic::Endpoint> peer;
  std::optional<quic::Connection> host_side;
  std::optional<quic::Connection> peer_side;

 private:
  runtime::Awaitable<std::pair<quic::Connection, quic::Connection>> dial_and_accept() {
    auto accepting = runtime::spawn<quic::Connection>(co_await boost::asio::this_coro::executor, accept());
    auto dialled = co_await dial();
    auto accepted = co_await accepting.join();
    co_return std::make_pair(std::move(dialled), std::move(accepted));
  }
  runtime::Awaitable<quic::Connection> accept() {
    auto incoming = co_await host->accept();
    if (!incoming) throw std::runtime_error("no incoming connection");
    auto c = co_await incoming->accept();
    if (!c) throw std::runtime_error("accept: " + c.error().to_string());
    co_return std::move(*c);
  }

  boost::asio::io_context& io_;
  quic::TransportConfig transport_;
};

}  // namespace ambrel_core::test
