// The project's two servers under the attacks a server left running meets: address discovery
// asked again and again, records updated and added, requests with endless bodies, heads sent in
// pieces, one address taking every relay connection, a flood of connections that never become
// relay connections, relay connections that are sent to and never read, relay connections left
// idle after a burst, and idle connections to the discovery relay from one address; and the
// discovery relay's store on a small disk its records fill, and written anew at 100,000 keys. Each
// server runs as a child process on loopback, started with only the options every version of it
// takes; its memory is read from /proc and its log (standard output and standard error, to
// files) is counted.
//
// Usage: bench_server_bounds [--quick] [--relay PROGRAM] [--discovery PROGRAM] [SCENARIO...]
//   SCENARIO: qad, records, bodies, heads, per-address, flood, receivers, idle-after-burst,
//   small-disk, compaction, idle (default: all, in that order; small-disk mounts a tmpfs, which
//   takes root)
//   --quick: smaller sizes and shorter waits. The programs default to the ones this build made.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "scenarios.hpp"
#include "test_ca/test_ca.hpp"

namespace {

using namespace bench_server_bounds;

constexpr const char* kUsage =
    "usage: bench_server_bounds [--quick] [--relay PROGRAM] [--discovery PROGRAM] [SCENARIO...]\n"
    "  SCENARIO: qad, records, bodies, heads, per-address, flood, receivers, idle-after-burst, small-disk, "
    "compaction, idle (default: all)\n";

const std::vector<std::pair<std::string, std::function<void(const Setup&)>>>& scenarios() {
  static const std::vector<std::pair<std::string, std::function<void(const Setup&)>>> all{
      {"qad", qad},
      {"records", records},
      {"bodies", bodies},
      {"heads", heads},
      {"per-address", per_address},
      {"flood", flood},
      {"receivers", receivers},
      {"idle-after-burst", idle_after_burst},
      {"small-disk", small_disk},
      {"compaction", compaction},
      {"idle", idle}};
  return all;
}

// The servers this build made, beside the benchmarks' folder.
std::string built_program(const std::string& name) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path().parent_path() / "servers" / name).string();
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  Setup setup;
  setup.relay_program = built_program("relay_server");
  setup.discovery_program = built_program("discovery_relay");
  std::vector<std::string> chosen;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      setup.quick = true;
    } else if ((arg == "--relay" || arg == "--discovery") && i + 1 < argc) {
      (arg == "--relay" ? setup.relay_program : setup.discovery_program) = argv[++i];
    } else {
      bool known = false;
      for (const auto& [name, fn] : scenarios()) known = known || name == arg;
      if (!known) {
        std::fputs(kUsage, stderr);
        return 2;
      }
      chosen.push_back(arg);
    }
  }
  if (chosen.empty()) {
    for (const auto& [name, fn] : scenarios()) chosen.push_back(name);
  }
  for (const auto& program : {setup.relay_program, setup.discovery_program}) {
    if (::access(program.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "bench_server_bounds: cannot run %s\n%s", program.c_str(), kUsage);
      return 2;
    }
  }
  // The clients here hold many connections; the servers get their own limits.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ::signal(SIGPIPE, SIG_IGN);
  // Every request goes straight to loopback.
  for (const char* proxy :
       {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(proxy);
  }

  const test_ca::TestCa ca;
  const test_ca::TempDir dir;
  const auto issued = ca.issue({"localhost"}, {"127.0.0.1"});
  setup.dir = dir.path();
  setup.cert = dir.write("cert.pem", issued.chain_pem).string();
  setup.key = dir.write("key.pem", issued.key_pem).string();
  setup.tls = pellok_http::CaRootsConfig::custom_roots({ca.der()}).client_config().value();

  std::printf("relay_server %s\ndiscovery_relay %s\n%s\n", setup.relay_program.c_str(),
              setup.discovery_program.c_str(), setup.quick ? "quick sizes" : "full sizes");
  figure("load average at start", load_average(), "", 2);
  int status = 0;
  for (const auto& name : chosen) {
    for (const auto& [known, fn] : scenarios()) {
      if (known != name) continue;
      std::printf("== %s\n", name.c_str());
      std::fflush(stdout);
      const auto t0 = std::chrono::steady_clock::now();
      try {
        fn(setup);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_server_bounds: %s failed: %s\n", name.c_str(), e.what());
        status = 1;
      }
      figure(name + " time", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
             "s");
      figure(name + " load average after", load_average(), "", 2);
    }
  }
  return status;
}
