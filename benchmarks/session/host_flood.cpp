// An engine host under a flood of connection attempts while one of the owner's devices connects
// and echoes a message once a second, as someone who learned the host's address would attack it:
// two processes sending real first flights (each from a new port, never answered), one sending
// Initials whose payload is random bytes, one sending random short-header junk. The host, the
// target service and the attackers are processes of their own; the owner's device is an engine
// client in this one. Figures: each connect-and-echo's time during the flood (p50 and max) and how
// many failed, and the host's resident memory before, at the end of and 10 s after the flood.
//
// Everything runs in a network namespace the benchmark makes (as bench_session's); the relay and
// discovery relay are the test fixtures on loopback. Needs root.
//
//   bench_host_flood [--seconds N] [--rate N]   flood for N s (default 20), N first flights a
//                                               second from each of the two processes (1000)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "flood.hpp"
#include "deployment/deployment.hpp"
#include "engine_calls.hpp"
#include "fixture_process/fixture_process.hpp"
#include "measure.hpp"
#include "netns_lab/netns_lab.hpp"
#include "quic_first_flights/first_flights.hpp"
#include "process_info.hpp"
#include "roles.hpp"
#include "test_ca/test_ca.hpp"

namespace bench_session {
namespace {

using namespace std::chrono_literals;

// --attack KIND PORT RATE SECONDS: prepares, says "ready", floods 127.0.0.1:PORT on "go" and
// answers "ok sent=N"; ends when its standard input closes.
int run_attack(const std::vector<std::string>& args) {
  if (args.size() != 4) {
    std::printf("error usage: --attack flights|forged|junk <port> <per second> <seconds>\n");
    return 2;
  }
  const std::string kind = args[0];
  const quic::Address to(boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoul(args[1])));
  const double rate = std::stod(args[2]);
  const double seconds = std::stod(args[3]);
  std::vector<std::vector<std::uint8_t>> flights;
  if (kind == "flights") flights = quic_first_flights::real(static_cast<std::size_t>(rate * seconds) + 1);
  std::printf("ready kind=%s\n", kind.c_str());
  std::fflush(stdout);
  std::string line;
  if (!std::getline(std::cin, line) || line != "go") return 0;
  const std::atomic<bool> stop{false};
  std::uint64_t sent = 0;
  if (kind == "flights") sent = flood::send_first_flights(to, flights, rate, seconds, stop);
  else if (kind == "forged") sent = flood::send_forged_initials(to, rate, seconds, stop);
  else sent = flood::send_junk(to, rate, seconds, stop);
  std::printf("ok sent=%llu\n", static_cast<unsigned long long>(sent));
  std::fflush(stdout);
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

// One of the owner's devices: an engine client of the owner group.
class OwnerDevice {
 public:
  OwnerDevice(Bytes host_key, std::uint16_t port, Bytes group_secret)
      : client_(random_bytes(32), std::move(host_key), port, std::move(group_secret)) {}

  // Milliseconds from the connect to the echo of one message, or none when either failed. A
  // connect the flood holds up ends at the engine's own limits of the dial and the exchange.
  std::optional<double> connect_and_echo() {
    const auto start = std::chrono::steady_clock::now();
    int fd = -1;
    try {
      fd = client_.open_stream();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "connect failed: %s\n", e.what());
      return std::nullopt;
    }
    if (!ping_pong(fd, 0, 1)) return std::nullopt;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  SessionClient client_;
};

void print(const char* label, double value, const char* unit) {
  std::printf("%s: %.0f %s\n", label, value, unit);
}

int run_bench(int argc, char** argv) {
  double seconds = 20;
  double rate = 1000;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) fail("no value for " + flag);
    const double value = std::stod(argv[i + 1]);
    if (value <= 0 || value > 600'000) fail("out of range: " + flag);
    if (flag == "--seconds") seconds = std::min(value, 120.0);
    else if (flag == "--rate") rate = std::min(value, 20'000.0);
    else fail("unknown argument " + flag);
  }
  ::signal(SIGPIPE, SIG_IGN);

  netns_lab::Lab lab{"krf"};
  if (const auto failed = lab.enter_routed("e", "10.78.0.1", "x", "10.78.0.2")) fail(failed->why);
  test_ca::TempDir dir;
  deployment::Deployment deployed(dir);

  fixture_process::FixtureProcess target(self_program(), {"--target"});
  const std::uint16_t target_port = target.port("port");
  const Bytes owner_secret = random_bytes(32);
  auto host = start_host(owner_secret, target_port);
  const Bytes host_key = unhex(host.value("id"));
  const std::string udp = host.value("udp");
  if (udp.empty()) fail("the host listens on no UDP port");
  const std::string host_port = udp.substr(0, udp.find(','));
  for (int i = 0; i < 600 && deployed.puts() == 0; ++i) std::this_thread::sleep_for(50ms);

  OwnerDevice owner(host_key, target_port, owner_secret);
  // The owner's device has connected before (so the host knows it), as it would have in use.
  if (!owner.connect_and_echo()) fail("the owner's device cannot connect before the flood");

  const std::string secs = std::to_string(seconds);
  std::vector<std::unique_ptr<fixture_process::FixtureProcess>> attackers;
  for (const auto& [kind, per_second] : std::vector<std::pair<std::string, double>>{
           {"flights", rate}, {"flights", rate}, {"forged", rate}, {"junk", 20 * rate}}) {
    attackers.push_back(std::make_unique<fixture_process::FixtureProcess>(
        self_program(), std::vector<std::string>{"--attack", kind, host_port, std::to_string(per_second), secs},
        300s));
  }
  const double rss_before = rss_mb(host.pid());
  std::vector<std::future<std::string>> floods;
  for (auto& a : attackers) {
    floods.push_back(std::async(std::launch::async, [&a, seconds] {
      return a->command("go", std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 30'000));
    }));
  }
  const auto flood_start = std::chrono::steady_clock::now();
  const auto flood_end = flood_start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                           std::chrono::duration<double>(seconds));
  std::vector<double> times;
  int failed = 0;
  for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < flood_end; ++i) {
    const auto round = std::chrono::steady_clock::now();
    if (auto ms = owner.connect_and_echo()) times.push_back(*ms);
    else ++failed;
    std::this_thread::sleep_until(round + 1s);
  }
  std::uint64_t sent = 0;
  for (auto& f : floods) sent += std::stoull(fixture_process::FixtureProcess::field(f.get(), "sent"));
  const double rss_end = rss_mb(host.pid());
  std::this_thread::sleep_for(10s);
  const double rss_after = rss_mb(host.pid());
  const auto after = owner.connect_and_echo();

  if (times.empty()) fail("no connect succeeded during the flood");
  std::sort(times.begin(), times.end());
  print("flood datagrams sent", static_cast<double>(sent), "datagrams");
  print("owner connects during flood", static_cast<double>(times.size() + static_cast<std::size_t>(failed)), "connects");
  print("owner connect under flood failed", failed, "connects");
  print("owner connect under flood p50", times[times.size() / 2], "ms");
  print("owner connect under flood max", times.back(), "ms");
  print("owner connect after flood", after.value_or(-1), "ms");
  print("host rss before flood", rss_before, "MB");
  print("host rss at flood end", rss_end, "MB");
  print("host rss 10 s after flood", rss_after, "MB");
  std::fflush(stdout);
  return 0;
}

}  // namespace
}  // namespace bench_session

int main(int argc, char** argv) {
  return bench_session::role_main(argc, argv, "bench_host_flood", [](int n, char** args) {
    if (n >= 2 && std::string(args[1]) == "--attack") {
      return bench_session::run_attack(std::vector<std::string>(args + 2, args + n));
    }
    return bench_session::run_bench(n, args);
  });
}
