// A session whose direct path dies in the middle of a download: how long its stream stalls
// before the bytes come again through the relay. An engine host and the target service are
// processes of their own, the owner's device is an engine client in this one; once the session
// is on the direct path and has idled for longer than a relay path's own idle timeout, a
// download starts and, a quarter of the way in, every UDP datagram in the namespace is dropped
// (the relay's connections are TCP). Figures: the longest wait between two reads after the cut,
// and whether every byte arrived.
//
// Runs in a network namespace the benchmark makes (as bench_session's). Needs root and nft.
//
//   bench_failover [--mib N] [--idle S]   download N MiB (default 128) after S s idle (35)
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "deployment/deployment.hpp"
#include "engine_calls.hpp"
#include "fixture_process/fixture_process.hpp"
#include "netns_lab/netns_lab.hpp"
#include "process_info.hpp"
#include "roles.hpp"
#include "test_ca/test_ca.hpp"

namespace bench_session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ambrel_core_bindings::SessionPath;

// Drops every UDP datagram this namespace sends while it lives.
class UdpCut {
 public:
  UdpCut() {
    if (std::system("nft add table inet kr_cut && "
                    "nft 'add chain inet kr_cut out { type filter hook output priority 0; }' && "
                    "nft add rule inet kr_cut out meta l4proto udp drop") != 0) {
      fail("nft could not drop UDP");
    }
  }
  ~UdpCut() { (void)std::system("nft delete table inet kr_cut"); }
  UdpCut(const UdpCut&) = delete;
  UdpCut& operator=(const UdpCut&) = delete;
};

int run_bench(int argc, char** argv) {
  std::uint64_t mib = 128;
  int idle = 35;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) fail("no value for " + flag);
    const long value = std::stol(argv[i + 1]);
    if (value < 0 || value > 4096) fail("out of range: " + flag);
    if (flag == "--mib" && value > 0) mib = static_cast<std::uint64_t>(value);
    else if (flag == "--idle") idle = static_cast<int>(std::min(value, 120L));
    else fail("unknown argument " + flag);
  }
  if (std::system("command -v nft >/dev/null 2>&1") != 0) fail("needs nft");
  ::signal(SIGPIPE, SIG_IGN);

  netns_lab::Lab lab{"krv"};
  if (const auto failed = lab.enter_routed("e", "10.79.0.1", "x", "10.79.0.2")) fail(failed->why);
  test_ca::TempDir dir;
  deployment::Deployment deployed(dir);
  fixture_process::FixtureProcess target(self_program(), {"--target"});
  const std::uint16_t target_port = target.port("port");
  const Bytes owner_secret = random_bytes(32);
  auto host = start_host(owner_secret, target_port);
  const Bytes host_key = unhex(host.value("id"));
  // The dial knows the host's relay once the record it reads names one: the backup path through
  // it is there before the cut.
  bool online = false;
  for (int i = 0; i < 600 && !online; ++i) {
    try {
      online = call(ambrel_core_bindings::host_is_online(host_key));
    } catch (const ambrel_core_bindings::AmbrelError&) {
      online = false;  // read again
    }
    if (!online) std::this_thread::sleep_for(50ms);
  }
  if (!online) fail("the host's record never named its relay");

  SessionClient client(random_bytes(32), host_key, target_port, owner_secret);
  const int fd = client.open_stream();
  const timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (int i = 0; i < 800 && client.path() != SessionPath::Direct; ++i) std::this_thread::sleep_for(25ms);
  if (client.path() != SessionPath::Direct) fail("the session did not take the direct path");
  std::this_thread::sleep_for(std::chrono::seconds(idle));

  const std::uint64_t bytes = mib << 20;
  std::array<std::uint8_t, 9> request{'d'};
  for (int i = 0; i < 8; ++i) request[1 + i] = static_cast<std::uint8_t>(bytes >> (56 - 8 * i));
  if (!send_all(fd, request.data(), request.size())) fail("the download request failed");

  std::optional<UdpCut> cut;
  std::vector<std::uint8_t> buf(256 << 10);
  std::uint64_t got = 0;
  Clock::time_point last = Clock::now();
  double longest_after_cut_ms = 0;
  for (int reads = 0; reads < 10'000'000 && got < bytes; ++reads) {
    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    const auto now = Clock::now();
    got += static_cast<std::uint64_t>(n);
    if (cut) {
      longest_after_cut_ms = std::max(longest_after_cut_ms, std::chrono::duration<double, std::milli>(now - last).count());
    } else if (got >= bytes / 4) {
      cut.emplace();
    }
    last = now;
  }
  const auto path_after = client.path();
  cut.reset();
  ::close(fd);

  std::printf("stream stall after direct path loss: %.0f ms\n", longest_after_cut_ms);
  std::printf("bytes received of those sent: %.2f\n", static_cast<double>(got) / static_cast<double>(bytes));
  if (path_after != SessionPath::Relayed) std::fprintf(stderr, "the session's path after the cut is not the relay\n");
  std::fflush(stdout);
  return got == bytes ? 0 : 1;
}

}  // namespace
}  // namespace bench_session

int main(int argc, char** argv) {
  return bench_session::role_main(argc, argv, "bench_failover", bench_session::run_bench);
}
