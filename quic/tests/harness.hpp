#pragma once
// Shared test set-up: two endpoints on loopback UDP; coroutines run under coroutine_harness::drive.
// The bodies are compiled once, in harness.cpp, not in every test unit that includes this.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "coroutine_harness/drive.hpp"
#include "quic/quic.hpp"
#include "runtime/clock.hpp"
#include "tls/raw_public_key.hpp"

namespace quic::test {

using coroutine_harness::drive;

Identity identity(std::uint8_t seed);

// Accepts exactly `key` (and, when given, only under `name`).
Verifier accept_key(std::array<std::uint8_t, 32> key, std::optional<std::string> name = std::nullopt);

Verifier accept_any();

inline const Address kLoopback(boost::asio::ip::make_address("127.0.0.1"), 0);

struct Peers {
  boost::asio::io_context ioc;
  Identity server_id = identity(1);
  Identity client_id = identity(101);
  std::optional<Identity> admitted;
  runtime::ManualClock* clock = nullptr;  // the client key the server admits; client_id when empty
  std::optional<Endpoint> server;
  std::optional<Endpoint> client;
  std::vector<std::string> alpns{"kestrune/ambrel/session/0", "kestrune/ambrel/control/0"};
  // Where the client dials; the server's own address when empty.
  std::optional<Address> dial_to;
  // Changes the server's configuration before start() makes it.
  std::function<void(EndpointConfig&)> server_setup;

  void start(std::unique_ptr<DatagramSocket> server_sock = nullptr,
             std::unique_ptr<DatagramSocket> client_sock = nullptr, TransportConfig server_transport = {});

  ConnectOptions options(std::string alpn = "kestrune/ambrel/session/0");

  Address server_address();

  // Connects and accepts; both sides' results.
  boost::asio::awaitable<std::pair<diagnostics::Result<Connection>, diagnostics::Result<Connection>>> connect(
      ConnectOptions o);

  // Drives the io_context (bounded in wall time) until `done` holds; false when it never did.
  bool settle(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

  ~Peers();
};

// A plain UDP socket on loopback to play a misbehaving peer.
struct RawPeer {
  boost::asio::ip::udp::socket sock;
  explicit RawPeer(boost::asio::io_context& ioc);
  void send(const Address& to, std::span<const std::uint8_t> data);
  Address address() const;
  // Whatever arrived, without waiting.
  std::vector<std::vector<std::uint8_t>> drain();
};

}  // namespace quic::test
