// The whole peer endpoint against bare QUIC on loopback, in one run: bytes over one stream once
// the endpoint's connection travels on its direct path, handshake times (median and 99th
// percentile) of both, and how long the endpoint takes from connect to the selected direct path.
//
// Bare QUIC is measured twice: on a connection that starts sending as soon as it is up, and on
// one that first makes a few round trips in quick succession while idle, as the endpoint's
// connection does while it opens, validates and selects its direct path. The congestion
// controller caps the window at about three times the peak delivery rate times the smallest
// round trip seen. A round trip between two idle ends on loopback (20-40 us) is a fraction of
// one under load (150-250 us), and a connection that measured one before it began to send can
// stay held to a window of 40-80 KB for the whole transfer. The smallest round trip each of
// these two connections had measured when it began to send is printed with the rates.
//
// Bare QUIC probes its packets up to what the loopback route carries (jumbo-sized). The
// endpoint's connection, whose socket stands in front of relay and direct paths and cannot tell
// a route's limit, learns each path's size from padded probes, up to the same jumbo size. A
// third bare transfer keeps to an Ethernet path's 1,452 bytes, where per byte it pays for about
// six times as many packets (encryption, acknowledgements, system calls), so that what packet
// size alone costs is seen beside both.
//
// Each transfer keeps a processor busy on either side, so its rate is that processor's speed. On
// a machine whose processors differ in speed, and drift within seconds (virtual machines do),
// transfers on threads of their own would compare mostly where each landed. Every transfer here
// therefore runs on the same two threads, one per side, in rounds that alternate the kinds, and
// each ratio printed is the median of the rounds' own ratios.
// Usage: bench_peer_endpoint [MiB] [handshakes]   (defaults 1024 and 200)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support/arguments.hpp"
#include "bench_support/figures.hpp"
#include "bench_support/quic_setup.hpp"
#include "bench_support/stream_transfer.hpp"
#include "pellok/endpoint.hpp"
#include "pellok/netmon.hpp"
#include "pellok/path_watcher.hpp"
#include "quic/quic.hpp"

namespace {

using bench_support::Clock;
using bench_support::client_config;
using bench_support::connect_options;
using bench_support::drain;
using bench_support::fill;
using bench_support::kAlpn;
using bench_support::mb_per_s;
using bench_support::server_config;
using boost::asio::awaitable;
namespace ip = boost::asio::ip;

// One io_context on a thread of its own for the whole run: one serves every server side, one
// every client side.
struct Loop {
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ioc.get_executor()};
  std::thread thread{[this] { ioc.run(); }};
  ~Loop() {
    guard.reset();
    ioc.stop();
    thread.join();
  }
  template <class T>
  T run(awaitable<T> op) {
    return boost::asio::co_spawn(ioc, std::move(op), boost::asio::use_future).get();
  }
};

awaitable<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

awaitable<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Round trips on the connection's first path while nothing else flows, one after another:
// challenges, the next sent as soon as the last is answered (the endpoint's connection makes
// about as many, in quick succession, while it opens, validates and selects its direct path).
constexpr int kIdleRoundTrips = 8;
awaitable<void> idle_round_trips(quic::Connection& conn) {
  for (int k = 0; k < kIdleRoundTrips; ++k) {
    const auto before = conn.path_stats(0);
    if (!before) throw std::runtime_error("no statistics of the first path");
    if (auto r = conn.ping_path(0); !r)
      throw std::runtime_error(quic::error_domain(r.error()).message(static_cast<int>(r.error())));
    const auto give_up = Clock::now() + std::chrono::seconds(1);
    for (;;) {
      const auto now = conn.path_stats(0);
      if (now && now->rtt_samples > before->rtt_samples) break;
      if (Clock::now() > give_up) throw std::runtime_error("a ping was not answered within 1 s");
      co_await yield();
    }
  }
}

// The smallest round trip the connection has measured on any of its paths; 0 without one.
double smallest_round_trip_us(const quic::Connection& conn) {
  std::optional<std::chrono::nanoseconds> least;
  for (const auto& path : conn.paths()) {
    const auto stats = conn.path_stats(path.id);
    if (stats && stats->rtt_samples > 0 && (!least || stats->min_rtt < *least)) least = stats->min_rtt;
  }
  return least ? std::chrono::duration<double, std::micro>(*least).count() : 0.0;
}

double percentile_ms(std::vector<Clock::duration> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  return std::chrono::duration<double, std::milli>(samples[at]).count();
}

// The largest packet an Ethernet path under IPv6 carries.
constexpr std::uint16_t kEthernetPacketBound = 1452;

// --- bare QUIC -------------------------------------------------------------------------------

struct BareQuic {
  Loop& server_loop;
  Loop& client_loop;
  std::optional<quic::Endpoint> server, client;
  quic::Address addr;
  // The smallest round trip of the last throughput() connection when it began to send.
  double smallest_rtt_us = 0;

  quic::ConnectOptions options = connect_options();

  // With `packet_bound`, both ends probe no packet size above it.
  BareQuic(Loop& server_side, Loop& client_side, std::optional<std::uint16_t> packet_bound = std::nullopt)
      : server_loop(server_side), client_loop(client_side) {
    auto server_cfg = server_config();
    if (packet_bound) {
      server_cfg.server->transport.mtu_discovery->upper_bound = *packet_bound;
      options.transport.mtu_discovery->upper_bound = *packet_bound;
    }
    server_loop.run([&]() -> awaitable<void> {
      const auto ex = server_loop.ioc.get_executor();
      server.emplace(quic::Endpoint::create(ex, bench_support::bind_loopback(ex), server_cfg).value());
      co_return;
    }());
    client_loop.run([&]() -> awaitable<void> {
      const auto ex = client_loop.ioc.get_executor();
      client.emplace(quic::Endpoint::create(ex, bench_support::bind_loopback(ex), client_config()).value());
      co_return;
    }());
    addr = quic::unmap(*server->local_address());
  }
  ~BareQuic() {
    server_loop.run([&]() -> awaitable<void> { server.reset(); co_return; }());
    client_loop.run([&]() -> awaitable<void> { client.reset(); co_return; }());
  }

  // With `with_idle_round_trips`, the connection makes idle_round_trips() before it sends.
  double throughput(std::uint64_t total, bool with_idle_round_trips) {
    // Named: the coroutine refers to the closure after the statement that starts it.
    auto receive = [&]() -> awaitable<Clock::duration> {
      auto in = co_await server->accept();
      auto conn = co_await in->accept();
      if (!conn) throw std::runtime_error(conn.error().to_string());
      auto stream = co_await conn->accept_bi();
      if (!stream) throw std::runtime_error(stream.error().to_string());
      co_return co_await drain(stream->recv, total);
    };
    auto rx = boost::asio::co_spawn(server_loop.ioc, receive(), boost::asio::use_future);
    client_loop.run([&]() -> awaitable<void> {
      auto conn = co_await client->connect(addr, options);
      if (!conn) throw std::runtime_error(conn.error().to_string());
      if (with_idle_round_trips) co_await idle_round_trips(*conn);
      smallest_rtt_us = smallest_round_trip_us(*conn);
      co_await fill(*conn, total);
    }());
    return mb_per_s(total, rx.get());
  }

  std::vector<Clock::duration> handshakes(int n) {
    auto accept_all = [&]() -> awaitable<void> {
      for (int i = 0; i < n; ++i) {
        auto in = co_await server->accept();
        if (!in) co_return;
        auto c = co_await in->accept();
        if (c) c->close(0, "");
      }
    };
    auto accepted = boost::asio::co_spawn(server_loop.ioc, accept_all(), boost::asio::use_future);
    auto times = client_loop.run([&]() -> awaitable<std::vector<Clock::duration>> {
      std::vector<Clock::duration> out;
      for (int i = 0; i < n; ++i) {
        const auto start = Clock::now();
        auto c = co_await client->connect(addr, connect_options());
        out.push_back(Clock::now() - start);
        if (!c) throw std::runtime_error(c.error().to_string());
        c->close(0, "");
      }
      co_return out;
    }());
    accepted.get();
    return times;
  }
};

// --- the peer endpoint -----------------------------------------------------------------------

struct Peer {
  Loop& loop;
  std::optional<pellok::Endpoint> endpoint;
  pellok::SocketAddr addr = *pellok::SocketAddr::parse("127.0.0.1:1");

  Peer(Loop& side, std::uint8_t seed) : loop(side) {
    pellok::SocketOptions o;
    o.executor = loop.ioc.get_executor();
    std::array<std::uint8_t, 32> s{};
    s.fill(seed);
    o.secret_key = std::make_shared<const pellok::SecretKey>(pellok::SecretKey::from_bytes(s));
    o.transports = {pellok::TransportEntry{true, pellok::IpConfig::v4(ip::make_address_v4("127.0.0.1"), 8, 0, true, true)}};
    o.services.netmon = std::make_shared<pellok::FixedNetworkMonitorFactory>(std::make_shared<pellok::ManualNetworkMonitor>());
    o.quic_server = quic::ServerConfig{};
    o.quic_server->alpn_protocols = {kAlpn};
    loop.run([&]() -> awaitable<void> {
      auto spawned = pellok::Socket::spawn(std::move(o));
      auto handle = co_await std::move(spawned);
      if (!handle) throw std::runtime_error(handle.error().report());
      const auto port = handle->socket->transport().ip().v4[0]->local_addr().port();
      addr = *pellok::SocketAddr::parse("127.0.0.1:" + std::to_string(port));
      endpoint.emplace(std::move(*handle), pellok::EndpointHooksList{});
    }());
  }
  ~Peer() {
    loop.run([&]() -> awaitable<void> {
      co_await endpoint->close();
      endpoint.reset();
    }());
  }
  pellok::EndpointAddr remote() const { return pellok::EndpointAddr{endpoint->id(), {addr}}; }
};

struct EndpointPair {
  Peer server, client;
  // The smallest round trip of the throughput() connection when it began to send.
  double smallest_rtt_us = 0;

  EndpointPair(Loop& server_side, Loop& client_side) : server(server_side, 1), client(client_side, 2) {}

  // Throughput once the direct path is selected, and the time from connect to that selection.
  std::pair<double, Clock::duration> throughput(std::uint64_t total) {
    auto receive = [&]() -> awaitable<Clock::duration> {
      auto in = co_await server.endpoint->accept();
      if (!in) throw std::runtime_error("no incoming connection");
      auto conn = co_await in->accept();
      if (!conn) throw std::runtime_error(conn.error().report());
      auto stream = co_await conn->inner().accept_bi();
      if (!stream) throw std::runtime_error(stream.error().to_string());
      co_return co_await drain(stream->recv, total);
    };
    auto rx = boost::asio::co_spawn(server.loop.ioc, receive(), boost::asio::use_future);
    auto to_direct = client.loop.run([&]() -> awaitable<Clock::duration> {
      const auto start = Clock::now();
      auto conn = co_await client.endpoint->connect(server.remote(), kAlpn);
      if (!conn) throw std::runtime_error(conn.error().report());
      for (int i = 0; i < 10'000 && conn->paths()->selected_path_kind() != pellok::PathKind::Direct; ++i)
        co_await pause(std::chrono::milliseconds(1));
      if (conn->paths()->selected_path_kind() != pellok::PathKind::Direct)
        throw std::runtime_error("no direct path within 10 s");
      const auto d = Clock::now() - start;
      smallest_rtt_us = smallest_round_trip_us(conn->inner());
      co_await fill(conn->inner(), total);
      co_return d;
    }());
    return {mb_per_s(total, rx.get()), to_direct};
  }

  std::vector<Clock::duration> handshakes(int n) {
    auto accept_all = [&]() -> awaitable<void> {
      for (int i = 0; i < n; ++i) {
        auto in = co_await server.endpoint->accept();
        if (!in) co_return;
        auto c = co_await in->accept();
        if (c) c->inner().close(0, "");
      }
    };
    auto accepted = boost::asio::co_spawn(server.loop.ioc, accept_all(), boost::asio::use_future);
    auto times = client.loop.run([&]() -> awaitable<std::vector<Clock::duration>> {
      std::vector<Clock::duration> out;
      for (int i = 0; i < n; ++i) {
        const auto start = Clock::now();
        auto c = co_await client.endpoint->connect(server.remote(), kAlpn);
        out.push_back(Clock::now() - start);
        if (!c) throw std::runtime_error(c.error().report());
        c->inner().close(0, "");
      }
      co_return out;
    }());
    accepted.get();
    return times;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  std::uint64_t handshakes = 200;
  if (!bench_support::read_positive_arguments(argc, argv, {{mib, std::uint64_t{1} << 20}, {handshakes, 1'000'000}},
                                              "usage: bench_peer_endpoint [MiB] [handshakes]   (defaults 1024 and 200)"))
    return 2;
  const std::uint64_t total = mib << 20;
  try {
    constexpr int kRounds = 5;
    Loop server_side, client_side;
    BareQuic bare(server_side, client_side);
    BareQuic bare_small(server_side, client_side, kEthernetPacketBound);
    EndpointPair pair(server_side, client_side);
    std::vector<double> bare_rates, bare_idle_rates, small_rates, endpoint_rates;
    std::vector<double> to_bare, to_bare_idle, to_small, bare_idle_rtts, endpoint_rtts, to_direct_ms;
    for (int round = 0; round < kRounds; ++round) {
      bare_rates.push_back(bare.throughput(total, false));
      bare_idle_rates.push_back(bare.throughput(total, true));
      bare_idle_rtts.push_back(bare.smallest_rtt_us);
      small_rates.push_back(bare_small.throughput(total, false));
      const auto [rate, to_direct] = pair.throughput(total);
      endpoint_rates.push_back(rate);
      endpoint_rtts.push_back(pair.smallest_rtt_us);
      to_direct_ms.push_back(std::chrono::duration<double, std::milli>(to_direct).count());
      to_bare.push_back(rate / bare_rates.back());
      to_bare_idle.push_back(rate / bare_idle_rates.back());
      to_small.push_back(rate / small_rates.back());
    }
    const auto bare_times = bare.handshakes(static_cast<int>(handshakes));
    const auto endpoint_times = pair.handshakes(static_cast<int>(handshakes));
    using bench_support::median;
    std::printf("rounds: %d\n", kRounds);
    std::printf("bare quic throughput: %.1f MB/s\n", median(bare_rates));
    std::printf("bare quic after idle round trips throughput: %.1f MB/s\n", median(bare_idle_rates));
    std::printf("endpoint throughput: %.1f MB/s\n", median(endpoint_rates));
    std::printf("endpoint / bare quic: %.3f\n", median(to_bare));
    std::printf("endpoint / bare quic after idle round trips: %.3f\n", median(to_bare_idle));
    std::printf("bare quic at %u-byte packets throughput: %.1f MB/s\n", unsigned{kEthernetPacketBound},
                median(small_rates));
    std::printf("endpoint / bare quic at %u-byte packets: %.3f\n", unsigned{kEthernetPacketBound}, median(to_small));
    std::printf("bare quic after idle round trips smallest round trip before sending: %.1f us\n",
                median(bare_idle_rtts));
    std::printf("endpoint smallest round trip before sending: %.1f us\n", median(endpoint_rtts));
    std::printf("bare quic connect p50: %.3f ms\n", percentile_ms(bare_times, 0.5));
    std::printf("bare quic connect p99: %.3f ms\n", percentile_ms(bare_times, 0.99));
    std::printf("endpoint connect p50: %.3f ms\n", percentile_ms(endpoint_times, 0.5));
    std::printf("endpoint connect p99: %.3f ms\n", percentile_ms(endpoint_times, 0.99));
    std::printf("endpoint time to direct path: %.3f ms\n", median(to_direct_ms));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_peer_endpoint: %s\n", e.what());
    return 1;
  }
  return 0;
}
