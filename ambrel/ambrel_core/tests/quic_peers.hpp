#pragma once
// Two bare QUIC endpoints on loopback, a host and a peer, and one connection
// between them, for tests of what the engine runs over a connection. The
// coroutines run under coroutine_harness::drive on the test's io_context. The bodies are
// compiled once, in quic_peers.cpp.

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

quic::Identity quic_identity(std::uint8_t seed);

// Accepts exactly one key, as the engine's verifiers do.
quic::Verifier accept_only(crypto::Ed25519PublicKey key);

struct QuicPeers {
  static constexpr const char* kAlpn = "kestrune/ambrel/session/0";
  static constexpr const char* kControlAlpn = "kestrune/ambrel/control/0";

  explicit QuicPeers(boost::asio::io_context& io, quic::TransportConfig transport = {});
  ~QuicPeers();

  // Dials the host and accepts there; both ends are then set.
  void connect();

  // Dials the host (something on the test's side must accept).
  runtime::Awaitable<quic::Connection> dial(std::string alpn = kAlpn);

  quic::Identity host_id = quic_identity(1);
  quic::Identity peer_id = quic_identity(101);
  std::optional<quic::Endpoint> host;
  std::optional<quic::Endpoint> peer;
  std::optional<quic::Connection> host_side;
  std::optional<quic::Connection> peer_side;

 private:
  runtime::Awaitable<std::pair<quic::Connection, quic::Connection>> dial_and_accept();
  runtime::Awaitable<quic::Connection> accept();

  boost::asio::io_context& io_;
  quic::TransportConfig transport_;
};

}  // namespace ambrel_core::test
