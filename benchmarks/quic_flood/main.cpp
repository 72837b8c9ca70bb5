// Attacks a listening QUIC endpoint (the default configuration, one server thread, in a process
// of its own) on loopback as someone who learned its address would, while a legitimate client
// connects and moves 64 MiB:
//   flights  4,300 real first flights a second for 5 s, each from a new port, then silence
//   steady   1,000 real first flights a second for 20 s
//   forged   200 Initials a second whose payload is random bytes, the owner slow to accept
//   junk     200,000 random short-header datagrams a second for 10 s
//   idle     2,000 idle connections, then all of them closed; then the same in a network
//            namespace whose loopback carries 1,500-byte packets, where one can be made
// Each attack takes at most 30 s (first flights are made beforehand). Every process it starts
// is ended before it returns; a server whose parent dies is killed by the kernel.
// Usage: bench_quic_flood [attack...]   (all of them by default)

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support/quic_setup.hpp"
#include "flood.hpp"
#include "quic/quic.hpp"
#include "quic_first_flights/first_flights.hpp"

namespace {

using namespace flood;
using boost::asio::awaitable;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

constexpr std::uint64_t kTransfer = 64ull << 20;

long resident_kib() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

quic::ConnectOptions options() {
  quic::ConnectOptions o;
  o.server_name = "flood.test";
  o.alpn_protocols = {kAlpn};
  o.verifier = bench_support::accept_any;
  // A connect that the flood keeps from completing gives up within the attack.
  o.transport.max_idle_timeout = std::chrono::milliseconds(10'000);
  return o;
}

// A client endpoint of the parent on a thread of its own.
class Client {
 public:
  Client() : work_(ioc_.get_executor()) {
    ep_.emplace(std::move(quic::Endpoint::create(ioc_.get_executor(), bench_support::bind_loopback(ioc_.get_executor()),
                                                 bench_support::client_config())
                              .value()));
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Client() {
    run<int>([this]() -> awaitable<int> {
      connections_.clear();
      ep_->close(0, "");
      ep_.reset();
      co_return 0;
    });
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  template <class T>
  T run(std::function<awaitable<T>()> op, std::chrono::seconds limit = 60s) {
    auto f = boost::asio::co_spawn(ioc_, op(), boost::asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "a client operation did not end in %lld s\n", static_cast<long long>(limit.count()));
      std::_Exit(3);  // the kernel ends the server processes with us
    }
    return f.get();
  }

  struct SessionTally {
    std::optional<double> connect_ms;
    std::optional<double> mb_per_s;
    std::string error;
  };

  // Connects; with `bytes` > 0 also moves them over one stream and waits for the answer.
  SessionTally session(const quic::Address& server, std::uint64_t bytes) {
    return run<SessionTally>([&, server, bytes]() -> awaitable<SessionTally> {
      SessionTally out;
      const auto start = Clock::now();
      auto c = co_await ep_->connect(server, options());
      if (!c) {
        out.error = c.error().to_string();
        co_return out;
      }
      out.connect_ms = ms_since(start);
      if (bytes == 0) co_return out;
      auto s = co_await c->open_bi();
      if (!s) {
        out.error = s.error().to_string();
        co_return out;
      }
      std::vector<std::uint8_t> chunk(1 << 20, 0x5a);
      const auto t0 = Clock::now();
      for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size()) {
        if (auto r = co_await s->send.write_all(chunk); !r) {
          out.error = r.error().to_string();
          co_return out;
        }
      }
      (void)s->send.finish();
      std::uint8_t done = 0;
      if (auto r = co_await s->recv.read_exact({&done, 1}); !r) {
        out.error = r.error().to_string();
        co_return out;
      }
      out.mb_per_s = static_cast<double>(bytes) / 1e6 / (ms_since(t0) / 1000.0);
      c->close(0, "");
      co_return out;
    });
  }

  // Opens `count` connections, `parallel` handshakes at a time, and keeps them.
  std::size_t hold(const quic::Address& server, std::size_t count, std::size_t parallel) {
    return run<std::size_t>(
        [&, server, count, parallel]() -> awaitable<std::size_t> {
          auto left = std::make_shared<std::size_t>(count);
          auto running = std::make_shared<std::size_t>(0);
          auto ex = co_await boost::asio::this_coro::executor;
          boost::asio::steady_timer t(ex);
          while (*left > 0 || *running > 0) {
            while (*left > 0 && *running < parallel) {
              --*left;
              ++*running;
              boost::asio::co_spawn(
                  ex,
                  [](Client* self, quic::Address to, std::shared_ptr<std::size_t> r) -> awaitable<void> {
                    auto c = co_await self->ep_->connect(to, options());
                    if (c) self->connections_.push_back(std::move(c.value()));
                    --*r;
                  }(this, server, running),
                  boost::asio::detached);
            }
            t.expires_after(1ms);
            co_await t.async_wait(boost::asio::use_awaitable);
          }
          co_return connections_.size();
        },
        120s);
  }

  void drop_held() {
    run<int>([this]() -> awaitable<int> {
      connections_.clear();
      co_return 0;
    });
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::optional<quic::Endpoint> ep_;
  std::vector<quic::Connection> connections_;
  std::thread thread_;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// What one attack showed.
struct Result {
  std::string name;
  std::vector<double> connects_ms;
  std::optional<double> ratio;
  double peak_rss_mb = 0;
  std::size_t half_open_peak = 0;
  std::optional<double> half_open_kib;
  std::optional<double> idle_kib;
};

void line(const std::string& name, const char* label, double value, const char* unit) {
  std::printf("[%s] %s: %.1f %s\n", name.c_str(), label, value, unit);
}

void count(const std::string& name, const char* label, std::uint64_t value) {
  std::printf("[%s] %s: %llu\n", name.c_str(), label, static_cast<unsigned long long>(value));
}

// The legitimate client during a flood: a 64 MiB transfer, then more connects until `until`.
void legit_during(Client& legit, const quic::Address& server, Clock::time_point until, double unloaded,
                  Result& r) {
  auto t = legit.session(server, kTransfer);
  if (t.connect_ms) r.connects_ms.push_back(*t.connect_ms);
  if (t.mb_per_s) {
    r.ratio = *t.mb_per_s / unloaded;
    line(r.name, "legit throughput", *t.mb_per_s, "MB/s");
  } else {
    std::printf("[%s] legit transfer failed: %s\n", r.name.c_str(), t.error.c_str());
    r.ratio = 0;
  }
  for (int i = 0; i < 8 && Clock::now() + 500ms < until; ++i) {
    auto c = legit.session(server, 0);
    if (c.connect_ms) {
      r.connects_ms.push_back(*c.connect_ms);
    } else {
      std::printf("[%s] legit connect failed: %s\n", r.name.c_str(), c.error.c_str());
    }
    std::this_thread::sleep_for(300ms);
  }
}

void report_server(Result& r, const ServerReport& s) {
  r.peak_rss_mb = static_cast<double>(s.peak_rss_kib) / 1024;
  r.half_open_peak = std::max(r.half_open_peak, s.half_open_peak);
  line(r.name, "server peak rss", r.peak_rss_mb, "MB");
  line(r.name, "server rss now", static_cast<double>(s.rss_kib) / 1024, "MB");
  count(r.name, "half-open peak", s.half_open_peak);
  count(r.name, "half-open now", s.half_open);
  count(r.name, "retries sent", s.retries);
  count(r.name, "attempts refused", s.refused);
  count(r.name, "attempts expired", s.expired);
  count(r.name, "initials undecryptable", s.undecryptable);
  count(r.name, "stateless resets sent", s.resets);
  count(r.name, "replies dropped", s.dropped);
}

// Sends with `attack` on a thread while the legitimate client works, then watches until
// `watch` has passed since the start.
Result under_flood(const std::string& name, Owner owner, std::function<std::uint64_t(const quic::Address&, const std::atomic<bool>&)> attack,
                   std::chrono::seconds flood, std::chrono::seconds watch) {
  Result r;
  r.name = name;
  Server server(owner);
  Client legit;
  const auto unloaded = legit.session(server.address(), kTransfer);
  if (!unloaded.mb_per_s) {
    std::printf("[%s] unloaded transfer failed: %s\n", name.c_str(), unloaded.error.c_str());
    return r;
  }
  line(name, "legit throughput unloaded", *unloaded.mb_per_s, "MB/s");
  server.mark();
  std::atomic<bool> stop{false};
  std::uint64_t sent = 0;
  const auto start = Clock::now();
  std::thread attacker([&] { sent = attack(server.address(), stop); });
  std::this_thread::sleep_for(1s);
  // Before the legitimate client adds buffers of its own.
  const auto early = server.report();
  if (early.half_open > 16) {
    r.half_open_kib = static_cast<double>(early.rss_kib - early.baseline_kib) / static_cast<double>(early.half_open);
    line(name, "half-open memory", *r.half_open_kib, "KiB");
  }
  legit_during(legit, server.address(), start + flood, *unloaded.mb_per_s, r);
  attacker.join();
  count(name, "datagrams sent", sent);
  line(name, "attack seconds", std::chrono::duration<double>(Clock::now() - start).count(), "s");
  if (Clock::now() < start + watch) std::this_thread::sleep_for(start + watch - Clock::now());
  report_server(r, server.report());
  if (!r.connects_ms.empty()) line(name, "legit connect p50", median(r.connects_ms), "ms");
  if (r.ratio) std::printf("[%s] legit throughput under flood / unloaded: %.2f\n", name.c_str(), *r.ratio);
  return r;
}

Result idle_connections(const char* name) {
  constexpr std::size_t kCount = 2000;
  Result r;
  r.name = name;
  Server server(Owner::Eager);
  Client legit;
  const auto unloaded = legit.session(server.address(), kTransfer);
  if (!unloaded.mb_per_s) return r;
  line(r.name, "legit throughput unloaded", *unloaded.mb_per_s, "MB/s");
  const auto start = Clock::now();
  std::optional<Client> holder;
  malloc_trim(0);
  const long client_before = resident_kib();
  holder.emplace();
  server.mark();
  const auto held = holder->hold(server.address(), kCount, 32);
  std::this_thread::sleep_for(500ms);  // the last handshakes settle
  malloc_trim(0);
  const long client_after = resident_kib();
  const auto loaded = server.report();
  count(r.name, "connections held", held);
  line(r.name, "handshakes seconds", std::chrono::duration<double>(Clock::now() - start).count(), "s");
  if (held > 0) {
    const double server_kib = static_cast<double>(loaded.rss_kib - loaded.baseline_kib) / static_cast<double>(held);
    const double client_kib = static_cast<double>(client_after - client_before) / static_cast<double>(held);
    line(r.name, "memory per server connection", server_kib, "KiB");
    line(r.name, "memory per client connection", client_kib, "KiB");
    r.idle_kib = std::max(server_kib, client_kib);
  }
  legit_during(legit, server.address(), Clock::now() + 3s, *unloaded.mb_per_s, r);
  holder->drop_held();
  std::this_thread::sleep_for(5s);  // closing connections drain, then the endpoint is quiet
  const auto after = server.report();
  report_server(r, after);
  count(r.name, "connections after close", after.connections);
  line(r.name, "server rss above baseline after close", static_cast<double>(after.rss_kib - after.baseline_kib) / 1024, "MB");
  if (!r.connects_ms.empty()) line(r.name, "legit connect p50", median(r.connects_ms), "ms");
  holder.reset();
  return r;
}

std::vector<std::vector<std::uint8_t>> flights(std::size_t n) {
  const auto t = Clock::now();
  auto out = quic_first_flights::real(n);
  std::printf("made %zu first flights in %.1f s\n", n, ms_since(t) / 1000);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--serve") {
    return serve(std::atoi(argv[2]), std::string_view(argv[3]) == "slow" ? Owner::Slow : Owner::Eager);
  }
  if (argc == 3 && std::string_view(argv[1]) == "--narrow-path" && std::string_view(argv[2]) == "idle") {
    const auto r = idle_connections("idle, 1500-byte path");
    if (!r.idle_kib) return 1;
    std::printf("idle connection memory on a 1500-byte path: %.1f KiB\n", *r.idle_kib);
    return 0;
  }
  std::vector<std::string> chosen(argv + 1, argv + argc);
  auto wanted = [&](const char* a) { return chosen.empty() || std::find(chosen.begin(), chosen.end(), a) != chosen.end(); };
  std::vector<Result> results;

  if (wanted("flights")) {
    const auto f = flights(4300 * 5);
    results.push_back(under_flood(
        "flights 4300/s", Owner::Eager,
        [&](const quic::Address& to, const std::atomic<bool>& stop) { return send_first_flights(to, f, 4300, 5, stop); },
        5s, 17s));
  }
  if (wanted("steady")) {
    const auto f = flights(1000 * 20);
    results.push_back(under_flood(
        "flights 1000/s", Owner::Eager,
        [&](const quic::Address& to, const std::atomic<bool>& stop) { return send_first_flights(to, f, 1000, 20, stop); },
        20s, 28s));
  }
  if (wanted("forged")) {
    results.push_back(under_flood(
        "forged 200/s", Owner::Slow,
        [](const quic::Address& to, const std::atomic<bool>& stop) { return send_forged_initials(to, 200, 10, stop); },
        10s, 11s));
  }
  if (wanted("junk")) {
    results.push_back(under_flood(
        "junk 200000/s", Owner::Eager,
        [](const quic::Address& to, const std::atomic<bool>& stop) { return send_junk(to, 200'000, 10, stop); },
        10s, 11s));
  }
  if (wanted("idle")) {
    results.push_back(idle_connections("idle"));
    run_on_narrow_path("idle");
  }

  std::vector<double> connects;
  std::optional<double> ratio, half_open_kib, idle_kib;
  double peak = 0;
  std::size_t half_open_peak = 0;
  for (const auto& r : results) {
    connects.insert(connects.end(), r.connects_ms.begin(), r.connects_ms.end());
    if (r.ratio) ratio = std::min(ratio.value_or(*r.ratio), *r.ratio);
    if (r.half_open_kib) half_open_kib = std::max(half_open_kib.value_or(0), *r.half_open_kib);
    if (r.idle_kib) idle_kib = r.idle_kib;
    peak = std::max(peak, r.peak_rss_mb);
    half_open_peak = std::max(half_open_peak, r.half_open_peak);
  }
  std::printf("legit connect under flood p50: %.1f ms\n", median(connects));
  if (ratio) std::printf("legit throughput under flood / unloaded: %.2f\n", *ratio);
  std::printf("server peak rss: %.1f MB\n", peak);
  std::printf("half-open peak: %zu\n", half_open_peak);
  if (half_open_kib) std::printf("half-open memory: %.1f KiB\n", *half_open_kib);
  if (idle_kib) std::printf("idle connection memory: %.1f KiB\n", *idle_kib);
  return 0;
}
