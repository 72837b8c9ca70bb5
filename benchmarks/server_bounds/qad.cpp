// Address discovery as engines ask for it: the engine's own address-discovery client (pellok's
// QuicClient over a QUIC endpoint on loopback) connects to the relay's UDP port, waits for the
// address the relay reports, and closes. Three scenarios, each on a relay of its own: batches (each
// batch's connections stay open until the whole batch has had its reports, then all close), the
// same one at a time (each closed once answered, a few dozen at once), and many held open at
// once. The relay's resident set is read after each batch, while connections are held, and
// again once the work has stopped for longer than an idle connection lives.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/ed25519.hpp"
#include "qad_client.hpp"
#include "quic/udp_socket.hpp"
#include "runtime/time.hpp"
#include "runtime/until.hpp"
#include "scenarios.hpp"

namespace bench_server_bounds {

namespace {

using namespace std::chrono_literals;
using runtime::Awaitable;

struct Sizes {
  int rounds = 10;
  std::uint64_t per_round = 10'000;
  std::uint64_t one_at_a_time = 10'000;
  std::uint64_t held = 20'000;
  int in_flight = 32;
  // Longer than a connection the relay keeps without traffic lives (30 s by default).
  std::chrono::seconds settle{35};
};

Sizes sizes_for(const Setup& setup) {
  if (!setup.quick) return {};
  return {3, 2'000, 2'000, 3'000, 32, std::chrono::seconds(5)};
}

struct Counts {
  std::uint64_t answered = 0;
  std::uint64_t failed = 0;     // no connection within 10 s
  std::uint64_t no_report = 0;  // a connection, but no address within 10 s
  std::string first_failure;
};

// The client side: a QUIC endpoint on 127.0.0.1 and the engine's address-discovery client on it.
struct Asker {
  quic::Endpoint endpoint;
  std::shared_ptr<pellok::QuicClient> client;
};

Asker make_asker(boost::asio::io_context& io, const Setup& setup) {
  quic::EndpointConfig config;
  config.identity = quic::Identity{crypto::Ed25519KeyPair::generate().seed()};
  auto socket =
      quic::UdpSocket::bind(io.get_executor(), quic::Address(boost::asio::ip::make_address("127.0.0.1"), 0));
  if (!socket) throw std::runtime_error("no UDP socket on 127.0.0.1: " + socket.error().to_string());
  auto endpoint = quic::Endpoint::create(io.get_executor(), std::move(*socket), config);
  if (!endpoint) throw std::runtime_error("no QUIC endpoint: " + endpoint.error().to_string());
  auto client = pellok::QuicClient::create(pellok::QadSettings{*endpoint}, *setup.tls);
  if (!client) throw std::runtime_error("no address-discovery client: " + client.error().to_string());
  return {std::move(*endpoint), std::move(*client)};
}

// One question: a connection that has had its report, or none.
Awaitable<std::shared_ptr<pellok_relay::QadConnection>> ask(pellok::QuicClient& client,
                                                            pellok_base::SocketAddr relay, Counts& counts) {
  auto made = co_await runtime::within(10s, client.create_conn(relay, "127.0.0.1"));
  if (!made || !*made) {
    ++counts.failed;
    if (counts.first_failure.empty())
      counts.first_failure = made ? made->error().to_string() : "no handshake in 10 s";
    co_return nullptr;
  }
  auto conn = std::move(**made);
  auto seen = co_await runtime::within(10s, conn->next_observed_address());
  if (!seen || !*seen) {
    ++counts.no_report;
    conn->close(0, "");
    co_return nullptr;
  }
  ++counts.answered;
  co_return conn;
}

// Asks `count` times, `in_flight` at once; keeps the connections in `held` when given, else
// closes each once answered.
Awaitable<void> ask_many(pellok::QuicClient& client, pellok_base::SocketAddr relay, std::uint64_t count,
                         int in_flight, Counts& counts,
                         std::vector<std::shared_ptr<pellok_relay::QadConnection>>* held) {
  std::uint64_t next = 0;
  auto worker = [&]() -> Awaitable<void> {
    while (next < count) {
      ++next;
      auto conn = co_await ask(client, relay, counts);
      if (!conn) continue;
      if (held != nullptr) {
        held->push_back(std::move(conn));
      } else {
        conn->close(0, "done");
      }
    }
  };
  std::vector<runtime::Task<void>> workers;
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < in_flight; ++i) workers.push_back(runtime::spawn<void>(ex, worker()));
  for (auto& w : workers) co_await w.join();
}

// One scenario's relay and the engine's client that asks it, on an io_context of the scenario's own.
struct Scenario {
  Scenario(const Setup& setup, const std::string& name)
      : relay(start_relay(setup, name)),
        server(*relay.process),
        target(pellok_base::SocketAddr::v4({127, 0, 0, 1}, relay.qad_port)),
        asker(make_asker(io, setup)) {}

  [[nodiscard]] pellok::QuicClient& client() const { return *asker.client; }

  // Closes the client's endpoint, lets its closes go out, and stops the relay.
  void finish() {
    asker.endpoint.close(0, "");
    run(io, runtime::sleep(100ms));
    server.stop();
  }

  boost::asio::io_context io;
  Relay relay;
  ServerProcess& server;
  pellok_base::SocketAddr target;
  Asker asker;
};

void print_counts(const std::string& what, const Counts& counts) {
  figure("qad " + what + " answered", static_cast<double>(counts.answered), "connections", 0);
  figure("qad " + what + " without a connection", static_cast<double>(counts.failed), "connections", 0);
  figure("qad " + what + " without a report", static_cast<double>(counts.no_report), "connections", 0);
  if (!counts.first_failure.empty()) outcome("qad " + what + " first failure", counts.first_failure);
}

void close_all(std::vector<std::shared_ptr<pellok_relay::QadConnection>>& held) {
  for (const auto& c : held) c->close(0, "done");
  held.clear();
}

// Batches of connections opened, then closed together.
void batches(const Setup& setup, const Sizes& sizes) {
  Scenario scenario(setup, "qad-batches");
  auto& server = scenario.server;
  Counts counts;
  const auto lines_before = server.log_lines();
  const double cpu0 = server.cpu_seconds();
  figure("qad batches rss at start", server.rss_mb(), "MB");
  std::optional<PeakRss> peak;
  peak.emplace(server.pid());
  std::chrono::steady_clock::duration asking{};
  run(scenario.io, [&]() -> Awaitable<void> {
    std::vector<std::shared_ptr<pellok_relay::QadConnection>> batch;
    for (int r = 1; r <= sizes.rounds; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      co_await ask_many(scenario.client(), scenario.target, sizes.per_round, sizes.in_flight, counts, &batch);
      asking += std::chrono::steady_clock::now() - t0;
      close_all(batch);
      // The closes reach the relay.
      co_await runtime::sleep(1s);
      figure("qad batches rss after " + std::to_string(r * sizes.per_round) + " opened and closed",
             server.rss_mb(), "MB");
    }
    figure("qad batches peak rss", peak->peak_mb(), "MB");
    figure("qad batches relay cpu", server.cpu_seconds() - cpu0, "s", 2);
    figure("qad batches log lines", static_cast<double>(server.log_lines() - lines_before), "lines", 0);
    co_await runtime::sleep(sizes.settle);
    figure("qad batches rss " + std::to_string(sizes.settle.count()) + " s after the work stopped",
           server.rss_mb(), "MB");
  }());
  peak.reset();
  print_counts("batches", counts);
  figure("qad batches rate",
         static_cast<double>(counts.answered) / std::chrono::duration<double>(asking).count(),
         "connections/s", 0);
  scenario.finish();
}

// Connections opened and closed one at a time (a few dozen in flight): what each one leaves.
void one_at_a_time(const Setup& setup, const Sizes& sizes) {
  Scenario scenario(setup, "qad-one-at-a-time");
  auto& server = scenario.server;
  Counts warm, counts;
  const std::string n = std::to_string(sizes.one_at_a_time);
  run(scenario.io, [&]() -> Awaitable<void> {
    // The first few hundred make what later ones reuse.
    co_await ask_many(scenario.client(), scenario.target, 500, sizes.in_flight, warm, nullptr);
    co_await runtime::sleep(1s);
    const double rss0 = server.rss_mb();
    figure("qad one at a time rss after 500", rss0, "MB");
    co_await ask_many(scenario.client(), scenario.target, sizes.one_at_a_time, sizes.in_flight, counts,
                      nullptr);
    co_await runtime::sleep(1s);
    const double rss1 = server.rss_mb();
    figure("qad one at a time rss after " + n + " more", rss1, "MB");
    figure("qad one at a time growth per connection",
           (rss1 - rss0) * 1024 * 1024 / static_cast<double>(sizes.one_at_a_time), "bytes", 0);
    co_await runtime::sleep(sizes.settle);
    figure("qad one at a time rss " + std::to_string(sizes.settle.count()) + " s after the work stopped",
           server.rss_mb(), "MB");
  }());
  print_counts("one at a time", counts);
  scenario.finish();
}

// Many connections held open at once.
void hold(const Setup& setup, const Sizes& sizes) {
  Scenario scenario(setup, "qad-held");
  auto& server = scenario.server;
  Counts counts;
  std::vector<std::shared_ptr<pellok_relay::QadConnection>> held;
  const std::string n = std::to_string(sizes.held);
  figure("qad held rss at start", server.rss_mb(), "MB");
  std::optional<PeakRss> peak;
  peak.emplace(server.pid());
  run(scenario.io, [&]() -> Awaitable<void> {
    co_await ask_many(scenario.client(), scenario.target, sizes.held, sizes.in_flight, counts, &held);
    figure("qad held rss with " + n + " open", server.rss_mb(), "MB");
    co_await runtime::sleep(5s);
    std::uint64_t open = 0;
    for (const auto& c : held) open += c->is_closed() ? 0 : 1;
    figure("qad held connections still open 5 s later", static_cast<double>(open), "connections", 0);
    figure("qad held rss 5 s later", server.rss_mb(), "MB");
    figure("qad held peak rss", peak->peak_mb(), "MB");
    close_all(held);
    co_await runtime::sleep(2s);
    figure("qad held rss 2 s after closing them", server.rss_mb(), "MB");
    co_await runtime::sleep(sizes.settle);
    figure("qad held rss " + std::to_string(sizes.settle.count()) + " s after closing them", server.rss_mb(),
           "MB");
  }());
  peak.reset();
  print_counts("held", counts);
  scenario.finish();
}

}  // namespace

void qad(const Setup& setup) {
  const auto sizes = sizes_for(setup);
  batches(setup, sizes);
  one_at_a_time(setup, sizes);
  hold(setup, sizes);
}

}  // namespace bench_server_bounds
