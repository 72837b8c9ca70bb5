// One QUIC stream through the test relay server on loopback (TLS, WebSocket, relay frames both
// ways) and the same stream straight over UDP loopback, in the same run; and the relay server's
// CPU time per forwarded gigabyte.
// Usage: bench_relay [MiB] [rounds]   (default 256 MiB, 3 rounds; figures are the medians)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pellok/relay_actor.hpp"
#include "quic/quic.hpp"
#include "relay_quic_socket/relay_quic_socket.hpp"
#include "relay_server/launch.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::awaitable;
namespace ip = boost::asio::ip;

constexpr std::size_t kChunk = 1 << 20;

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
  c.server = quic::ServerConfig{};
  c.server->alpn_protocols = {"bench"};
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
  o.alpn_protocols = {"bench"};
  o.verifier = accept_any;
  return o;
}

// Moves `total` bytes over one stream from `client` to `server`; the receiver's time.
Clock::duration move_stream(boost::asio::io_context& server_ioc, quic::Endpoint& server,
                            boost::asio::io_context& client_ioc, quic::Endpoint& client, quic::Address to,
                            std::uint64_t total) {
  auto receive = [&]() -> awaitable<Clock::duration> {
    auto in = co_await server.accept();
    auto conn = co_await in->accept();
    if (!conn) throw std::runtime_error(conn.error().to_string());
    auto stream = co_await conn->accept_bi();
    if (!stream) throw std::runtime_error(stream.error().to_string());
    std::vector<std::uint8_t> buf(kChunk);
    std::uint64_t got = 0;
    const auto start = Clock::now();
    for (;;) {
      auto n = co_await stream->recv.read_some(buf);
      if (!n) throw std::runtime_error(n.error().to_string());
      if (!n.value()) break;
      got += *n.value();
    }
    const auto d = Clock::now() - start;
    if (got != total) throw std::runtime_error("short read");
    co_return d;
  };
  auto send = [&]() -> awaitable<void> {
    auto conn = co_await client.connect(to, connect_options());
    if (!conn) throw std::runtime_error(conn.error().to_string());
    auto stream = co_await conn->open_bi();
    std::vector<std::uint8_t> buf(kChunk, 0x5a);
    for (std::uint64_t sent = 0; sent < total; sent += kChunk) {
      auto r = co_await stream->send.write_all({buf.data(), std::min<std::uint64_t>(kChunk, total - sent)});
      if (!r) throw std::runtime_error(r.error().to_string());
    }
    (void)stream->send.finish();
    (void)co_await stream->send.stopped();
  };
  auto rx = boost::asio::co_spawn(server_ioc, receive(), boost::asio::use_future);
  auto tx = boost::asio::co_spawn(client_ioc, send(), boost::asio::use_future);
  std::thread st([&] { server_ioc.run_for(std::chrono::minutes(5)); });
  std::thread ct([&] { client_ioc.run_for(std::chrono::minutes(5)); });
  std::exception_ptr failure;
  Clock::duration d{};
  try {
    d = rx.get();
    tx.get();
  } catch (...) {
    failure = std::current_exception();
  }
  server_ioc.stop();
  client_ioc.stop();
  st.join();
  ct.join();
  server_ioc.restart();
  client_ioc.restart();
  if (failure) std::rethrow_exception(failure);
  return d;
}

double gbit_per_s(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) * 8 / 1e9 / std::chrono::duration<double>(d).count();
}

double direct(std::uint64_t total) {
  boost::asio::io_context server_ioc, client_ioc;
  auto bind = [](boost::asio::io_context& ioc) {
    return std::move(quic::UdpSocket::bind(ioc.get_executor(), {ip::make_address("127.0.0.1"), 0}).value());
  };
  auto server = quic::Endpoint::create(server_ioc.get_executor(), bind(server_ioc), server_config()).value();
  auto client = quic::Endpoint::create(client_ioc.get_executor(), bind(client_ioc), client_config()).value();
  return gbit_per_s(total, move_stream(server_ioc, server, client_ioc, client, *server.local_address(), total));
}

struct ServerStats {
  double forwarded_bytes = 0;
  double cpu_ms = 0;
};

ServerStats stats_of(relay_server::RelayServerProcess& relay) {
  const auto line = relay.command("stats");
  auto field = [&](const std::string& name) {
    const auto at = line.find(name + "=");
    return at == std::string::npos ? 0.0 : std::strtod(line.c_str() + at + name.size() + 1, nullptr);
  };
  return {field("forwarded"), field("cpu_ms")};
}

struct Relayed {
  double gbit_per_s = 0;
  double cpu_s_per_gb = 0;
};

Relayed relayed(relay_server::RelayServerProcess& relay, std::uint64_t total) {
  const auto url = *pellok::RelayUrl::parse(relay.https_url());
  pellok::RelayActorFactory factory(
      pellok::RelayDialConfig{relay.tls_config(), std::nullopt,
                              pellok_relay::StreamDialer{pellok_dns::DnsResolver::create()}},
      {});
  boost::asio::io_context server_ioc, client_ioc;
  auto key_a = std::make_shared<const pellok::SecretKey>(pellok::SecretKey::generate());
  auto key_b = std::make_shared<const pellok::SecretKey>(pellok::SecretKey::generate());
  runtime::CancellationToken token;
  auto transport = [&](boost::asio::io_context& ioc, std::shared_ptr<const pellok::SecretKey> key) {
    auto t = factory.create(pellok::RelayTransportInputs{ioc.get_executor(), pellok::RelayMap{}, std::move(key),
                                                         pellok::HomeRelayWatch{},
                                                         std::make_shared<std::atomic<bool>>(false),
                                                         std::make_shared<pellok::SocketMetrics>(), token});
    pellok::Report report;
    report.preferred_relay = url;
    (void)t.actor_sender.try_send(pellok::RelayActorMessage{pellok::NetReportMessage{report}});
    return t;
  };
  auto server_relay = transport(server_ioc, key_b);
  auto client_relay = transport(client_ioc, key_a);
  // Both connected before anything is measured.
  const auto connected = [](pellok::RelayTransport& t) {
    auto s = t.my_relay.get();
    return s && s->state.kind == pellok::RelayConnectionState::Kind::Connected;
  };
  for (int i = 0; i < 1000 && !(connected(server_relay) && connected(client_relay)); ++i) {
    server_ioc.run_for(std::chrono::milliseconds(5));
    client_ioc.run_for(std::chrono::milliseconds(5));
  }
  if (!connected(server_relay) || !connected(client_relay)) throw std::runtime_error("relay not connected");

  const quic::Address server_addr{ip::make_address("10.0.0.2"), 12345};
  const quic::Address client_addr{ip::make_address("10.0.0.1"), 12345};
  auto server = quic::Endpoint::create(server_ioc.get_executor(),
                                       std::make_unique<relay_quic_socket::RelayQuicSocket>(
                                           server_relay, url, key_a->public_key(), client_addr, server_addr),
                                       server_config())
                    .value();
  auto client = quic::Endpoint::create(client_ioc.get_executor(),
                                       std::make_unique<relay_quic_socket::RelayQuicSocket>(
                                           client_relay, url, key_b->public_key(), server_addr, client_addr),
                                       client_config())
                    .value();
  const auto before = stats_of(relay);
  const auto d = move_stream(server_ioc, server, client_ioc, client, server_addr, total);
  const auto after = stats_of(relay);
  token.cancel();
  for (int i = 0; i < 20; ++i) {
    server_ioc.run_for(std::chrono::milliseconds(5));
    client_ioc.run_for(std::chrono::milliseconds(5));
  }
  const double gb = (after.forwarded_bytes - before.forwarded_bytes) / 1e9;
  return {gbit_per_s(total, d), gb > 0 ? (after.cpu_ms - before.cpu_ms) / 1000 / gb : 0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::uint64_t total = mib << 20;
  std::printf("moving %llu MiB over one QUIC stream, through the relay server and directly, %d rounds\n",
              static_cast<unsigned long long>(mib), rounds);
  relay_server::RelayServerProcess relay;
  std::vector<double> through, straight, ratio, cpu;
  for (int r = 1; r <= rounds; ++r) {
    const auto rel = relayed(relay, total);
    const double dir = direct(total);
    through.push_back(rel.gbit_per_s);
    straight.push_back(dir);
    ratio.push_back(rel.gbit_per_s / dir);
    cpu.push_back(rel.cpu_s_per_gb);
    std::printf("[round %d] relayed %.2f Gbit/s, direct %.2f Gbit/s, relay server %.2f CPU s/GB\n", r,
                rel.gbit_per_s, dir, rel.cpu_s_per_gb);
  }
  std::printf("relayed: %.2f Gbit/s\n", median(through));
  std::printf("direct: %.2f Gbit/s\n", median(straight));
  std::printf("relayed / direct: %.2f\n", median(ratio));
  std::printf("relay server cpu per forwarded GB: %.2f s/GB\n", median(cpu));
  return 0;
}
