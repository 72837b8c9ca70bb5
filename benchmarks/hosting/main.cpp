// kestrune-ambrel --headless as a user starts it: the time from the start of the process to the
// end of its first host attempt (keys made or read, the host bound or refused), median of 10
// runs, and the resident memory of a process that has been idle for 10 seconds. Each run has
// folders of its own and no session bus, so settings and keys are files.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kr_test_paths.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child start(const fs::path& root) {
  for (const char* d : {"config", "data", "run", "home"}) fs::create_directories(root / d);
  fs::permissions(root / "run", fs::perms::owner_all);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<std::string> env = {
      "HOME=" + (root / "home").string(),           "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),  "XDG_RUNTIME_DIR=" + (root / "run").string(),
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string(),
      "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-bus").string(),
      "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = KR_AMBREL_PROGRAM;
  std::string headless = "--headless";
  char* argv[] = {program.data(), headless.data(), nullptr};
  Child c;
  if (posix_spawn(&c.pid, argv[0], &actions, nullptr, argv, envp.data()) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  c.out = fds[0];
  return c;
}

// Waits (at most 60 s) until the child writes a line containing `text`.
bool wait_for(const Child& c, const std::string& text) {
  std::string seen;
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until) {
    pollfd p{c.out, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const auto n = ::read(c.out, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find(text) != std::string::npos) return true;
  }
  return false;
}

void stop(Child& c) {
  ::kill(c.pid, SIGTERM);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  ::close(c.out);
}

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main() {
  const fs::path base = fs::temp_directory_path() / ("bench-hosting-" + std::to_string(::getpid()));
  std::vector<double> ms;
  for (int run = 0; run < 10; ++run) {
    const auto root = base / std::to_string(run);
    const auto t0 = Clock::now();
    auto c = start(root);
    const bool attempted = wait_for(c, "Ambrel could not host");
    const auto t1 = Clock::now();
    if (!attempted) {
      std::fprintf(stderr, "run %d: no host attempt seen\n", run);
    } else {
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    if (run == 0) {
      std::this_thread::sleep_for(std::chrono::seconds(10));
      std::printf("idle rss: %.1f MB\n", static_cast<double>(rss_kb(c.pid)) / 1024.0);
    }
    stop(c);
  }
  fs::remove_all(base);
  if (ms.empty()) return 1;
  std::sort(ms.begin(), ms.end());
  std::printf("start to first host attempt p50: %.0f ms\n", ms[ms.size() / 2]);
  std::printf("start to first host attempt max: %.0f ms\n", ms.back());
  return 0;
}
