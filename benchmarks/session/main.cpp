// A session through the engine against `ssh -L` to the same target, in the same run: an engine
// host and the measuring guest (an owner device) in two processes on the direct path, the target
// service in a third, and an OpenSSH server of the benchmark's own (throwaway keys, 127.0.0.1)
// forwarding a local port to the same target. Figures: throughput each way (five rounds in which
// the two paths take turns; each ratio is the median of the rounds' own), and for each kind of
// transfer the CPU seconds per GiB of every process or thread on its path (host engine, the
// guest engine's thread, or ssh and the sshd processes; the target and the measuring thread),
// their total and how many cores they kept busy (on two pinned cores the throughputs of the two
// paths go roughly as the inverse of their totals); the round trip of a 64-byte ping-pong (p50,
// p99) and what each path adds to the direct one, the same with each message written in two
// parts to a target that answers whole messages, and the resident memory of the host after 10
// idle seconds online, and what of it is the process's own memory, the engine library and the
// other libraries. The same engine, ssh and sshd processes carry every round; with --pin, each
// role of a path runs on a processor of its own, the same for both paths (see placement.hpp).
//
// Everything runs in a network namespace the benchmark makes (loopback, and one address with a
// default route on a link to an empty namespace, so the engines have a direct address that leads
// nowhere outside); the relay and discovery relay are the test fixtures on loopback. Needs root
// and sshd (package openssh-server).
//
//   bench_session [--mib N] [--rounds N] [--pin]
//       N MiB a transfer (default 256), N ping-pongs (5000); --pin holds each role to a processor
//       (on a machine other work keeps busy, that measures mostly how each path bears sharing one)
//   bench_session --memory-only               only the idle host's memory
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support/figures.hpp"
#include "deployment/deployment.hpp"
#include "cpu_time.hpp"
#include "engine_calls.hpp"
#include "fixture_process/fixture_process.hpp"
#include "measure.hpp"
#include "netns_lab/netns_lab.hpp"
#include "placement.hpp"
#include "process_info.hpp"
#include "roles.hpp"
#include "ssh_server/ssh_server.hpp"
#include "test_ca/test_ca.hpp"

namespace bench_session {
namespace {

using namespace std::chrono_literals;

// Resident memory of a process by what its pages map, in MB: its own (anonymous and heap), the
// engine library, and every other file.
struct RssParts {
  double own = 0;
  double engine = 0;
  double files = 0;
};

RssParts rss_parts(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  RssParts parts;
  double* current = &parts.own;
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    if (space != std::string::npos && line.find('-') < space) {
      // A mapping's header: range, permissions, offset, device, inode, then the path if any.
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode, path;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields >> std::ws, path);
      current = !path.starts_with("/")                         ? &parts.own
                : path.find("libambrel_core") != std::string::npos ? &parts.engine
                                                                   : &parts.files;
    } else if (line.rfind("Rss:", 0) == 0) {
      *current += std::stod(line.substr(4)) / 1024.0;
    }
  }
  return parts;
}

// The guest's side: an engine client of the owner group that opens sessions to the host.
class Guest {
 public:
  Guest(Bytes host_key, std::uint16_t port, Bytes group_secret)
      : client_(random_bytes(32), std::move(host_key), port, std::move(group_secret)) {}
  // A session on the direct path. Every session is a connection of its own, which may start on
  // the relay and move to the direct path a moment later: a figure of the direct path is taken
  // only once it has. The connections of earlier sessions are let go first, so that the path
  // read is this session's.
  int open_direct() {
    for (int i = 0; i < 800 && client_.path(); ++i) std::this_thread::sleep_for(25ms);
    if (client_.path()) fail("an earlier session's connection is still open");
    const int fd = client_.open_stream();
    for (int i = 0; i < 800; ++i) {
      if (client_.path() == ambrel_core_bindings::SessionPath::Direct) return fd;
      std::this_thread::sleep_for(25ms);
    }
    ::close(fd);
    fail("the session did not take the direct path");
  }

 private:
  SessionClient client_;
};

double cpu_of(std::optional<double> seconds, const char* what) {
  if (!seconds) fail(std::string("cannot read the CPU time of ") + what);
  return *seconds;
}

void print(const char* label, double value, const char* unit) {
  std::printf("%s: %.2f %s\n", label, value, unit);
}

int run_bench(int argc, char** argv) {
  std::uint64_t mib = 256;
  int rounds = 5000;
  bool memory_only = false;
  bool pin = false;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--memory-only" || flag == "--pin") {
      (flag == "--pin" ? pin : memory_only) = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) fail("no value for " + flag);
    if (flag == "--mib") mib = std::stoull(argv[i + 1]);
    else if (flag == "--rounds") rounds = std::stoi(argv[i + 1]);
    else fail("unknown argument " + flag);
  }
  const std::uint64_t bytes = mib << 20;
  ::signal(SIGPIPE, SIG_IGN);
  if (const auto why = ssh_server::SshServer::unavailable()) fail(*why);

  // This thread, and so every process it starts, moves into the namespace before the engine's
  // runtime thread exists.
  netns_lab::Lab lab{"krb"};
  if (const auto failed = lab.enter_routed("e", "10.77.0.1", "x", "10.77.0.2")) fail(failed->why);

  test_ca::TempDir dir;
  deployment::Deployment deployed(dir);

  fixture_process::FixtureProcess target(self_program(), {"--target"});
  const std::uint16_t target_port = target.port("port");
  ssh_server::SshServer sshd;
  const auto forward = sshd.forward(target_port);

  const Bytes owner_secret = random_bytes(32);
  auto host = start_host(owner_secret, target_port);
  const auto online_at = std::chrono::steady_clock::now();
  const Bytes host_key = unhex(host.value("id"));
  for (int i = 0; i < 600; ++i) {
    if (deployed.puts() > 0) break;
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_until(online_at + 10s);
  const double idle_rss = rss_mb(host.pid());
  const auto idle_parts = rss_parts(host.pid());
  const auto print_idle_memory = [&] {
    print("idle host rss", idle_rss, "MB");
    print("idle host own memory", idle_parts.own, "MB");
    print("idle host engine library", idle_parts.engine, "MB");
    print("idle host other files", idle_parts.files, "MB");
  };
  if (memory_only) {
    print_idle_memory();
    std::fflush(stdout);
    return 0;
  }

  Guest guest(host_key, target_port, owner_secret);
  // The guest's engine runs on a thread of this process, the measuring end on this one.
  const auto guest_engine = thread_named(::getpid(), "ambrel-core");
  if (!guest_engine) fail("the guest engine's thread was not found");
  const auto placement = pin ? Placement::choose() : std::nullopt;
  if (pin && !placement) fail("--pin needs four processors this process may run on");
  if (placement) {
    const bool pinned = placement->pin_process_tree(host.pid(), Role::HostForwarder) &&
                        placement->pin_process_tree(sshd.pid(), Role::HostForwarder) &&
                        placement->pin_process_tree(forward.pid(), Role::GuestForwarder) &&
                        placement->pin_thread(*guest_engine, Role::GuestForwarder) &&
                        placement->pin_process_tree(target.pid(), Role::Target) &&
                        placement->pin_thread(::gettid(), Role::Measuring);
    if (!pinned) fail("cannot hold the benchmark's processes to their processors");
    count_cores(placement->cores());
  }

  const int warmup = rounds / 10;
  const auto direct = ping_pong(connect_loopback(target_port), warmup, rounds);
  const auto session = ping_pong(guest.open_direct(), warmup, rounds);
  const auto ssh = ping_pong(connect_loopback(forward.port()), warmup, rounds);
  if (!direct || !session || !ssh) fail("a ping-pong failed");
  // Messages in two parts: each round takes a millisecond or more, so fewer of them.
  const int split_rounds = std::max(20, std::min(rounds / 10, 400));
  const auto direct_split = split_ping_pong(connect_loopback(target_port), 20, split_rounds);
  const auto session_split = split_ping_pong(guest.open_direct(), 20, split_rounds);
  const auto ssh_split = split_ping_pong(connect_loopback(forward.port()), 20, split_rounds);
  if (!direct_split || !session_split || !ssh_split) fail("a ping-pong of messages in two parts failed");

  // What each process or thread on a path spends while it carries a transfer.
  const auto common = [&](CpuMeter& meter) {
    meter.add("target", [pid = target.pid()] { return cpu_of(process_cpu_seconds(pid), "the target"); });
    meter.add("measuring thread",
              [tid = ::gettid()] { return cpu_of(thread_cpu_seconds(::getpid(), tid), "the measuring thread"); });
    // Softirq work is charged to the task it interrupts, unless the kernel defers it to these.
    meter.add("softirq threads", [threads = allowed_softirq_threads()] {
      double sum = 0;
      for (const auto t : threads) sum += cpu_of(process_cpu_seconds(t), "a softirq thread");
      return sum;
    });
  };
  const auto session_meter = [&] {
    CpuMeter meter;
    meter.add("host engine", [pid = host.pid()] { return cpu_of(process_cpu_seconds(pid), "the host"); });
    meter.add("guest engine", [tid = *guest_engine] {
      return cpu_of(thread_cpu_seconds(::getpid(), tid), "the guest engine's thread");
    });
    common(meter);
    return meter;
  };
  const auto ssh_meter = [&] {
    CpuMeter meter;
    meter.add("ssh", [pid = forward.pid()] { return cpu_of(process_cpu_seconds(pid), "ssh"); });
    // The server and the processes that serve the forward's connection. One that ends during
    // the transfer takes its time with it; none does while the forward runs.
    meter.add("sshd", [pid = sshd.pid()] {
      double sum = 0;
      for (const auto p : process_tree(pid)) sum += process_cpu_seconds(p).value_or(0);
      return sum;
    });
    common(meter);
    return meter;
  };
  // The connection and its session are made before the meter starts.
  const auto measured = [&](CpuMeter& meter, int fd, auto transfer) {
    meter.start();
    const auto rate = transfer(fd, bytes);
    meter.stop();
    if (!rate) fail("a transfer failed");
    return *rate;
  };
  // The two paths take turns, each going first in every other round, so that each ratio
  // compares transfers made moments apart, under much the same load and processor speeds; each
  // ratio printed is the median of the rounds' own, each rate the median of its rounds.
  constexpr int kTransferRounds = 5;
  auto session_up_cpu = session_meter(), session_down_cpu = session_meter();
  auto ssh_up_cpu = ssh_meter(), ssh_down_cpu = ssh_meter();
  const auto session_up_rate = [&] { return measured(session_up_cpu, guest.open_direct(), upload_gbits); };
  const auto ssh_up_rate = [&] { return measured(ssh_up_cpu, connect_loopback(forward.port()), upload_gbits); };
  const auto session_down_rate = [&] { return measured(session_down_cpu, guest.open_direct(), download_gbits); };
  const auto ssh_down_rate = [&] {
    return measured(ssh_down_cpu, connect_loopback(forward.port()), download_gbits);
  };
  std::vector<double> session_ups, ssh_ups, session_downs, ssh_downs, up_ratios, down_ratios;
  for (int round = 0; round < kTransferRounds; ++round) {
    const bool session_first = round % 2 == 0;
    double su = 0, hu = 0, sd = 0, hd = 0;
    if (session_first) {
      su = session_up_rate();
      hu = ssh_up_rate();
      sd = session_down_rate();
      hd = ssh_down_rate();
    } else {
      hu = ssh_up_rate();
      su = session_up_rate();
      hd = ssh_down_rate();
      sd = session_down_rate();
    }
    session_ups.push_back(su);
    ssh_ups.push_back(hu);
    session_downs.push_back(sd);
    ssh_downs.push_back(hd);
    up_ratios.push_back(su / hu);
    down_ratios.push_back(sd / hd);
    std::printf("[round %d] session / ssh -L up: %.2f\n", round + 1, up_ratios.back());
    std::printf("[round %d] session / ssh -L down: %.2f\n", round + 1, down_ratios.back());
  }
  using bench_support::median;
  const std::uint64_t measured_bytes = bytes * kTransferRounds;
  std::printf("rounds: %d\n", kTransferRounds);
  std::printf("pinned cores: %d\n", placement ? 4 : 0);
  print("session up", median(session_ups), "Gbit/s");
  print("ssh -L up", median(ssh_ups), "Gbit/s");
  print("session down", median(session_downs), "Gbit/s");
  print("ssh -L down", median(ssh_downs), "Gbit/s");
  session_up_cpu.print("session up", measured_bytes);
  ssh_up_cpu.print("ssh -L up", measured_bytes);
  session_down_cpu.print("session down", measured_bytes);
  ssh_down_cpu.print("ssh -L down", measured_bytes);
  std::printf("session / ssh -L up: %.2f\n", median(up_ratios));
  std::printf("session / ssh -L down: %.2f\n", median(down_ratios));
  // The overall ratio is the weaker direction's.
  std::printf("session / ssh -L: %.2f\n", std::min(median(up_ratios), median(down_ratios)));
  print("direct rtt p50", direct->p50_us, "us");
  print("direct rtt p99", direct->p99_us, "us");
  print("session rtt p50", session->p50_us, "us");
  print("session rtt p99", session->p99_us, "us");
  print("ssh -L rtt p50", ssh->p50_us, "us");
  print("ssh -L rtt p99", ssh->p99_us, "us");
  print("added rtt p50", session->p50_us - direct->p50_us, "us");
  print("added rtt p99", session->p99_us - direct->p99_us, "us");
  print("ssh -L added rtt p50", ssh->p50_us - direct->p50_us, "us");
  print("direct two-part rtt p50", direct_split->p50_us, "us");
  print("session two-part rtt p50", session_split->p50_us, "us");
  print("ssh -L two-part rtt p50", ssh_split->p50_us, "us");
  print_idle_memory();
  std::fflush(stdout);
  return 0;
}

}  // namespace
}  // namespace bench_session

int main(int argc, char** argv) {
  return bench_session::role_main(argc, argv, "bench_session", bench_session::run_bench);
}
