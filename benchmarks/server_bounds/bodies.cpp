// Requests to the discovery relay whose method takes no body (GET) but that announce one of
// 10^12 bytes and then send zeros as fast as the server reads them, from several connections at
// once. A server that bounds bodies refuses each at once; one that reads them keeps what comes
// until its step deadline. Figures: the relay's highest resident set, how soon each connection
// was answered or closed, with what status, and how much it took before that.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pellok_base/key.hpp"
#include "runtime/time.hpp"
#include "scenarios.hpp"
#include "tls_client.hpp"

namespace bench_server_bounds {

namespace {

using namespace std::chrono_literals;
using runtime::Awaitable;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kClientThreads = 3;

struct Attempt {
  bool connected = false;
  int status = 0;                // of the answer, 0 when the server closed without one
  double seconds = 0;            // from the head to the answer or the close
  std::uint64_t body_bytes = 0;  // zeros written before it
};

Awaitable<void> one(const Setup& setup, std::uint16_t port, const std::string& target,
                    runtime::Duration limit, Attempt& out) {
  auto stream = co_await tls_connect(setup, port);
  if (!stream) co_return;
  out.connected = true;
  const std::string head =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000000\r\n\r\n";
  const auto t0 = Clock::now();
  if (!co_await write_text(*stream, head)) co_return;
  bool stop = false;
  auto writer = runtime::spawn<void>(
      co_await boost::asio::this_coro::executor,
      [](pellok_http::ByteStream& s, bool& stopped, std::uint64_t& sent) -> Awaitable<void> {
        static const std::vector<std::uint8_t> zeros(64 * 1024);
        while (!stopped) {
          if (!co_await s.write_one(zeros)) co_return;
          sent += zeros.size();
        }
      }(*stream, stop, out.body_bytes));
  out.status = co_await read_status(*stream, limit);
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  stream->close();
  (void)co_await writer.wait();
}

void attack(const Setup& setup, int connections, runtime::Duration limit) {
  auto discovery = start_discovery(setup, "bodies-" + std::to_string(connections), false);
  auto& server = *discovery.process;
  const std::string target = "/beacon/" + pellok_base::SecretKey::generate().public_key().to_z32();
  const std::string what = "bodies " + std::to_string(connections) + " connections";
  figure(what + " rss at start", server.rss_mb(), "MB");
  std::vector<Attempt> attempts(static_cast<std::size_t>(connections));
  std::optional<PeakRss> peak;
  peak.emplace(server.pid());
  const double server_cpu0 = server.cpu_seconds();
  const double own_cpu0 = own_cpu_seconds();
  // The connections are shared among a few client threads, so that the client's encryption is
  // not what limits how fast the server takes the zeros.
  run_on_threads(kClientThreads, [&](std::size_t t) -> Awaitable<void> {
    std::vector<runtime::Task<void>> tasks;
    auto ex = co_await boost::asio::this_coro::executor;
    for (std::size_t i = t; i < attempts.size(); i += kClientThreads) {
      tasks.push_back(runtime::spawn<void>(ex, one(setup, discovery.port, target, limit, attempts[i])));
    }
    for (auto& task : tasks) co_await task.join();
  });
  figure(what + " server cpu", server.cpu_seconds() - server_cpu0, "s", 2);
  figure(what + " client cpu", own_cpu_seconds() - own_cpu0, "s", 2);
  figure(what + " peak rss", peak->peak_mb(), "MB");
  peak.reset();
  boost::asio::io_context io;
  run(io, runtime::sleep(2s));
  figure(what + " rss 2 s after", server.rss_mb(), "MB");

  std::vector<double> seconds, megabytes;
  std::map<int, int> statuses;
  int connected = 0, at_once = 0;
  for (const auto& a : attempts) {
    if (!a.connected) continue;
    ++connected;
    seconds.push_back(a.seconds);
    megabytes.push_back(static_cast<double>(a.body_bytes) / 1e6);
    ++statuses[a.status];
    if (a.seconds < 1.0) ++at_once;
  }
  figure(what + " connected", connected, "connections", 0);
  if (connected == 0) return;
  std::sort(seconds.begin(), seconds.end());
  std::sort(megabytes.begin(), megabytes.end());
  figure(what + " refused within 1 s", at_once, "connections", 0);
  figure(what + " answered or closed after, median", seconds[seconds.size() / 2], "s", 2);
  figure(what + " answered or closed after, longest", seconds.back(), "s", 2);
  figure(what + " body sent before that, median", megabytes[megabytes.size() / 2], "MB");
  std::string seen;
  for (const auto& [status, n] : statuses) {
    seen += (seen.empty() ? "" : ", ") +
            (status == 0 ? std::string("closed without an answer") : std::to_string(status)) + " x" +
            std::to_string(n);
  }
  outcome(what + " answers", seen);
  server.stop();
}

}  // namespace

void bodies(const Setup& setup) {
  const runtime::Duration limit = setup.quick ? 15s : 30s;
  for (int connections : {20, 60}) attack(setup, connections, limit);
}

}  // namespace bench_server_bounds
