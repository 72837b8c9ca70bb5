#pragma once
// Shared test set-up: two endpoints on loopback UDP; coroutines run under coroutine_harness::drive.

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

inline Identity identity(std::uint8_t seed) {
  Identity id;
  for (std::size_t i = 0; i < id.secret_key.size(); ++i)
    id.secret_key[i] = static_cast<std::uint8_t>(seed + i);
  return id;
}

// Accepts exactly `key` (and, when given, only under `name`).
inline Verifier accept_key(std::array<std::uint8_t, 32> key, std::optional<std::string> name = std::nullopt) {
  return [key, name](std::string_view server_name, std::span<const std::uint8_t> der) {
    if (name && server_name != *name) return false;
    auto k = tls::ed25519_from_spki(der);
    return k && *k == key;
  };
}

inline Verifier accept_any() {
  return [](std::string_view, std::span<const std::uint8_t>) { return true; };
}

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
             std::unique_ptr<DatagramSocket> client_sock = nullptr, TransportConfig server_transport = {}) {
    if (!server_sock) server_sock = std::move(UdpSocket::bind(ioc.get_executor(), kLoopback).value());
    if (!client_sock) client_sock = std::move(UdpSocket::bind(ioc.get_executor(), kLoopback).value());
    EndpointConfig sc;
    sc.identity = server_id;
    sc.server = ServerConfig{};
    sc.server->alpn_protocols = alpns;
    sc.server->client_verifier = accept_key(admitted.value_or(client_id).public_key());
    sc.server->transport = server_transport;
    sc.clock = clock;
    if (server_setup) server_setup(sc);
    server.emplace(std::move(Endpoint::create(ioc.get_executor(), std::move(server_sock), sc).value()));
    EndpointConfig cc;
    cc.identity = client_id;
    cc.clock = clock;
    client.emplace(std::move(Endpoint::create(ioc.get_executor(), std::move(client_sock), cc).value()));
  }

  ConnectOptions options(std::string alpn = "kestrune/ambrel/session/0") {
    ConnectOptions o;
    o.server_name = "server.test";
    o.alpn_protocols = {alpn};
    o.verifier = accept_key(server_id.public_key(), "server.test");
    return o;
  }

  Address server_address() { return *server->local_address(); }

  // Connects and accepts; both sides' results.
  boost::asio::awaitable<std::pair<diagnostics::Result<Connection>, diagnostics::Result<Connection>>> connect(ConnectOptions o) {
    struct Accepted {
      std::optional<diagnostics::Result<Connection>> result;
      bool done = false;
    };
    auto state = std::make_shared<Accepted>();
    auto acceptor = [](Endpoint ep, std::shared_ptr<Accepted> st) -> boost::asio::awaitable<void> {
      auto in = co_await ep.accept();
      if (!in) {
        st->result.emplace(make_error(Errc::EndpointClosed));
      } else {
        st->result.emplace(co_await in->accept());
      }
      st->done = true;
    };
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, acceptor(*server, state), boost::asio::detached);
    // On a manual clock, time moves a millisecond per real millisecond while the handshake
    // runs (pacing and acknowledgement timers need it).
    auto ticking = std::make_shared<bool>(clock != nullptr);
    if (clock) {
      auto ticker = [](runtime::ManualClock* mc, std::shared_ptr<bool> on) -> boost::asio::awaitable<void> {
        boost::asio::steady_timer tt(co_await boost::asio::this_coro::executor);
        for (int i = 0; i < 5000 && *on; ++i) {
          mc->advance(std::chrono::milliseconds(1));
          tt.expires_after(std::chrono::milliseconds(1));
          co_await tt.async_wait(boost::asio::use_awaitable);
        }
      };
      boost::asio::co_spawn(ex, ticker(clock, ticking), boost::asio::detached);
    }
    auto dialed = co_await client->connect(dial_to.value_or(server_address()), std::move(o));
    boost::asio::steady_timer t(ex);
    for (int i = 0; i < 2000 && !state->done; ++i) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    *ticking = false;
    if (!state->result) state->result.emplace(make_error(Errc::Internal, "accept did not finish"));
    co_return std::make_pair(std::move(dialed), std::move(*state->result));
  }

  // Drives the io_context (bounded in wall time) until `done` holds; false when it never did.
  bool settle(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      coroutine_harness::drive_for(ioc, std::chrono::milliseconds(2));
    }
    return true;
  }

  ~Peers() {
    client.reset();
    server.reset();
    ioc.restart();
    ioc.run_for(std::chrono::seconds(2));
  }
};

// A plain UDP socket on loopback to play a misbehaving peer.
struct RawPeer {
  boost::asio::ip::udp::socket sock;
  explicit RawPeer(boost::asio::io_context& ioc)
      : sock(ioc, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    sock.non_blocking(true);
  }
  void send(const Address& to, std::span<const std::uint8_t> data) {
    boost::system::error_code ec;
    sock.send_to(boost::asio::buffer(data.data(), data.size()), unmap(to), 0, ec);
  }
  Address address() const { return to_ipv6(sock.local_endpoint()); }
  // Whatever arrived, without waiting.
  std::vector<std::vector<std::uint8_t>> drain() {
    std::vector<std::vector<std::uint8_t>> out;
    for (int i = 0; i < 1000; ++i) {
      std::vector<std::uint8_t> buf(65536);
      boost::asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      auto n = sock.receive_from(boost::asio::buffer(buf), from, 0, ec);
      if (ec) break;
      buf.resize(n);
      out.push_back(std::move(buf));
    }
    return out;
  }
};

}  // namespace quic::test
