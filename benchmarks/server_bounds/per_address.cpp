// Authenticated relay connections from one address: the engine's relay client (a full dial:
// TCP, TLS, the upgrade and the handshake, each with a key of its own, since keys cost nothing)
// opens as many from 127.0.0.1 as the relay lets it, and holds them. Then a client from
// 127.0.0.2 (loopback too) dials as an engine would, again and again, until it gets in. The relay
// runs with the descriptor limit a login session gives (soft 1,024, the hard limit unchanged).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "pellok_relay/client.hpp"
#include "runtime/time.hpp"
#include "runtime/until.hpp"
#include "scenarios.hpp"
#include "tls_client.hpp"

namespace bench_server_bounds {

namespace {

using namespace std::chrono_literals;
using runtime::Awaitable;
using Clock = std::chrono::steady_clock;

struct Sizes {
  std::uint64_t fd_soft_limit = 1024;
  std::uint64_t most = 1500;  // connections the holder tries at most
  int in_flight = 16;
  int give_up_after = 32;  // failed dials in a row
  std::chrono::seconds dial_limit{5};
  std::chrono::seconds newcomer_limit{90};
};

Sizes sizes_for(const Setup& setup) {
  if (!setup.quick) return {};
  return {256, 400, 16, 32, std::chrono::seconds(5), std::chrono::seconds(30)};
}

// One dial within `limit`: the connection, or the reason there is none.
Awaitable<std::variant<std::unique_ptr<pellok_relay::RelayClientConn>, std::string>> dial(
    const pellok_relay::RelayClient& settings, runtime::Duration limit) {
  auto r = co_await runtime::within(limit, pellok_relay::connect(settings));
  if (!r) co_return std::string("no connection within the dial's limit");
  if (!*r) co_return r->error().to_string();
  co_return std::move((*r)->conn);
}

// Keeps a held connection answering: pings get their pong; the end of the connection is counted.
Awaitable<void> keep(pellok_relay::RelayClientConn& conn, std::uint64_t& ended) {
  for (;;) {
    auto frame = co_await conn.recv();
    if (!frame || !*frame) break;
    if (const auto* ping = std::get_if<pellok_relay::protos::Ping>(&**frame)) {
      (void)conn.send(pellok_relay::protos::Pong{ping->data});
      if (!co_await conn.flush()) break;
    }
  }
  ++ended;
}

}  // namespace

void per_address(const Setup& setup) {
  const auto sizes = sizes_for(setup);
  boost::asio::io_context io;
  auto relay = start_relay(setup, "per-address", sizes.fd_soft_limit);
  auto& server = *relay.process;
  figure("per-address relay descriptor limit", static_cast<double>(server.fd_limit()), "descriptors", 0);
  std::vector<std::unique_ptr<pellok_relay::RelayClientConn>> held;
  std::vector<runtime::Task<void>> keepers;
  std::uint64_t tried = 0, ended = 0, failed = 0;
  int failed_in_a_row = 0;
  std::string last_failure;
  const auto lines_before = server.log_lines();
  const auto t0 = Clock::now();
  run(io, [&]() -> Awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto worker = [&]() -> Awaitable<void> {
      while (tried < sizes.most && failed_in_a_row < sizes.give_up_after) {
        ++tried;
        const auto settings = relay_client(setup, relay.port);
        auto got = co_await dial(settings, sizes.dial_limit);
        if (auto* reason = std::get_if<std::string>(&got)) {
          ++failed;
          ++failed_in_a_row;
          last_failure = *reason;
          continue;
        }
        failed_in_a_row = 0;
        held.push_back(std::move(std::get<0>(got)));
        keepers.push_back(runtime::spawn<void>(ex, keep(*held.back(), ended)));
      }
    };
    std::vector<runtime::Task<void>> workers;
    for (int i = 0; i < sizes.in_flight; ++i) workers.push_back(runtime::spawn<void>(ex, worker()));
    for (auto& w : workers) co_await w.join();
  }());
  figure("per-address connections authenticated from 127.0.0.1", static_cast<double>(held.size() - ended),
         "connections", 0);
  figure("per-address dials from 127.0.0.1 that failed", static_cast<double>(failed), "dials", 0);
  if (!last_failure.empty()) outcome("per-address last failure from 127.0.0.1", last_failure);
  figure("per-address time to fill", std::chrono::duration<double>(Clock::now() - t0).count(), "s");
  figure("per-address relay descriptors open", static_cast<double>(server.open_fds()), "descriptors", 0);
  figure("per-address relay rss", server.rss_mb(), "MB");

  // The newcomer: a dial with the engine's 10 s, a second's pause after each failure.
  bool in = false;
  int attempts = 0;
  std::string newcomer_failure;
  const auto n0 = Clock::now();
  run(io, [&]() -> Awaitable<void> {
    while (Clock::now() - n0 < sizes.newcomer_limit) {
      ++attempts;
      const auto settings = relay_client(setup, relay.port, boost::asio::ip::make_address("127.0.0.2"));
      auto got = co_await dial(settings, 10s);
      if (auto* conn = std::get_if<0>(&got)) {
        in = true;
        (void)co_await (*conn)->close();
        co_return;
      }
      newcomer_failure = std::get<std::string>(got);
      co_await runtime::sleep(1s);
    }
  }());
  const double waited = std::chrono::duration<double>(Clock::now() - n0).count();
  outcome("per-address newcomer from 127.0.0.2 got in", in ? "yes" : "no");
  figure(in ? "per-address newcomer time to get in" : "per-address newcomer gave up after", waited, "s");
  figure("per-address newcomer dials", attempts, "dials", 0);
  if (!in && !newcomer_failure.empty()) outcome("per-address newcomer last failure", newcomer_failure);
  figure("per-address held connections the relay ended meanwhile", static_cast<double>(ended), "connections",
         0);
  figure("per-address log lines", static_cast<double>(server.log_lines() - lines_before), "lines", 0);
  // The relay goes first: the held connections end, and their keepers with them.
  server.stop();
  run(io, runtime::sleep(500ms));
  keepers.clear();
  held.clear();
}

}  // namespace bench_server_bounds
