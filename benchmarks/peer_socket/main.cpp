// Moves data over one QUIC stream on loopback twice in one run: QUIC over a bare UDP socket, and
// QUIC over the peer socket (one IPv4 transport behind it); then times handshakes over both.
// Usage: bench_peer_socket [MiB] [handshakes]   (defaults 1024 and 200)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support/arguments.hpp"
#include "bench_support/figures.hpp"
#include "bench_support/quic_setup.hpp"
#include "bench_support/stream_transfer.hpp"
#include "pellok/transports.hpp"
#include "quic/quic.hpp"

namespace {

using bench_support::Clock;
using bench_support::client_config;
using bench_support::connect_options;
using bench_support::server_config;
using boost::asio::awaitable;
namespace ip = boost::asio::ip;

using MakeSocket = std::function<std::unique_ptr<quic::DatagramSocket>(boost::asio::io_context&)>;

std::unique_ptr<quic::DatagramSocket> bare(boost::asio::io_context& ioc) {
  return bench_support::bind_loopback(ioc.get_executor());
}

std::unique_ptr<quic::DatagramSocket> peer_socket(boost::asio::io_context& ioc) {
  auto config = pellok::IpConfig::v4(ip::make_address_v4("127.0.0.1"), 8, 0, true, true);
  auto ip_transports = pellok::bind_ip_transports(ioc.get_executor(), {pellok::TransportEntry{true, config}},
                                                  std::make_shared<pellok::SocketMetrics>());
  if (!ip_transports) throw std::runtime_error(ip_transports.error().to_string());
  return std::make_unique<pellok::Transport>(std::make_shared<pellok::SocketShared>(), std::move(*ip_transports),
                                             std::nullopt, std::vector<std::shared_ptr<pellok::CustomTransport>>{});
}

// MB/s of `total` bytes over one stream, server and client each on a thread of their own.
double throughput(const MakeSocket& make, std::uint64_t total) {
  boost::asio::io_context server_ioc, client_ioc;
  auto server = quic::Endpoint::create(server_ioc.get_executor(), make(server_ioc), server_config()).value();
  auto client = quic::Endpoint::create(client_ioc.get_executor(), make(client_ioc), client_config()).value();
  const auto addr = quic::unmap(*server.local_address());
  return bench_support::mb_per_s(total, bench_support::move_stream(server_ioc, server, client_ioc, client, addr, total));
}

// Mean milliseconds of `n` handshakes in a row, one endpoint pair, one thread.
double handshake_ms(const MakeSocket& make, int n) {
  boost::asio::io_context ioc;
  auto server = quic::Endpoint::create(ioc.get_executor(), make(ioc), server_config()).value();
  auto client = quic::Endpoint::create(ioc.get_executor(), make(ioc), client_config()).value();
  auto addr = quic::unmap(*server.local_address());
  auto accept_all = [&]() -> awaitable<void> {
    for (int i = 0; i < n; ++i) {
      auto in = co_await server.accept();
      if (!in) co_return;
      auto c = co_await in->accept();
      if (c) c->close(0, "done");
    }
  };
  Clock::duration spent{};
  std::string failure;
  bool done = false;
  // Stops the loop once the last handshake is timed: the endpoints would keep it running.
  auto connect_all = [&]() -> awaitable<void> {
    for (int i = 0; i < n; ++i) {
      auto start = Clock::now();
      auto c = co_await client.connect(addr, connect_options());
      spent += Clock::now() - start;
      if (!c) {
        failure = c.error().to_string();
        break;
      }
      c->close(0, "done");
    }
    done = true;
    ioc.stop();
  };
  boost::asio::co_spawn(ioc, accept_all(), boost::asio::detached);
  boost::asio::co_spawn(ioc, connect_all(), boost::asio::detached);
  ioc.run_for(std::chrono::minutes(2));
  if (!failure.empty()) throw std::runtime_error(failure);
  if (!done) throw std::runtime_error("handshakes did not finish within 2 minutes");
  return std::chrono::duration<double, std::milli>(spent).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  std::uint64_t handshakes = 200;
  if (!bench_support::read_positive_arguments(argc, argv, {{mib, std::uint64_t{1} << 20}, {handshakes, 1'000'000}},
                                              "usage: bench_peer_socket [MiB] [handshakes]   (defaults 1024 and 200)"))
    return 2;
  const std::uint64_t total = mib << 20;
  try {
    const double bare_rate = throughput(bare, total);
    const double socket_rate = throughput(peer_socket, total);
    std::printf("bare quic throughput: %.1f MB/s\n", bare_rate);
    std::printf("socket throughput: %.1f MB/s\n", socket_rate);
    std::printf("socket / bare quic: %.3f\n", socket_rate / bare_rate);
    std::printf("bare quic handshake: %.3f ms\n", handshake_ms(bare, static_cast<int>(handshakes)));
    std::printf("socket handshake: %.3f ms\n", handshake_ms(peer_socket, static_cast<int>(handshakes)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_peer_socket: %s\n", e.what());
    return 1;
  }
  return 0;
}
