// kestrune-ambrel --headless as a user starts it, on the networked engine: the time from the start
// of the process until its host is published (the address in its settings), online (an owner
// device reads it so on the discovery relay) and a first echo came back from the terminal port
// through it; the median of 10 runs, each with folders of its own. Then the resident memory of
// the last copy after 10 idle seconds online, and what of it the libraries' own pages take.
//
// Each run plants its keys (the group and host keys, as files: there is no session bus) so that
// the owner device, an ambrel_peer process, is ready before the program starts. The relay and
// discovery relay are the test fixtures, reached through the documented settings; an echo service
// answers on 127.0.0.1:22. Everything runs in a network namespace the benchmark makes (loopback,
// and a link holding the default route to an empty namespace). Needs root.
//
//   bench_hosting [--runs N]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ambrel_address/ambrel_address.hpp"
#include "ambrel_core_bindings/objects.hpp"
#include "ambrel_hosting/ambrel_installation.hpp"
#include "ambrel_hosting/ambrel_keys.hpp"
#include "ambrel_hosting/helper_host.hpp"
#include "ambrel_program/ambrel_program.hpp"
#include "bench_support/arguments.hpp"
#include "bus_fixture/bus_fixture.hpp"
#include "crypto/random.hpp"
#include "deployment/deployment.hpp"
#include "encoding/text.hpp"
#include "fixture_process/fixture_process.hpp"
#include "kr_test_paths.h"
#include "netns_lab/netns_lab.hpp"
#include "test_ca/test_ca.hpp"
#include "user_defaults/user_defaults.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fixture_process::FixtureProcess;

namespace {

// The namespaces, removed again however the benchmark ends.
std::unique_ptr<netns_lab::Lab>& lab() {
  static std::unique_ptr<netns_lab::Lab> made;
  return made;
}

// Ends the benchmark without destroying what still runs: the engine keeps a thread to the end.
[[noreturn]] void leave(int status) {
  lab().reset();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_hosting: %s\n", why.c_str());
  leave(1);
}

std::vector<std::uint8_t> random_key() {
  std::vector<std::uint8_t> key(32);
  crypto::random_fill(key);
  return key;
}

// One copy's folders, keys and address.
struct Copy {
  fs::path root;
  std::string address;
  std::string group_hex;
};

Copy prepare(const fs::path& root) {
  ambrel_program::make_folders(root);
  const auto& account = ambrel_hosting::AmbrelInstallation::standalone_account();
  auto keys = ambrel_hosting::AmbrelKeychainClient::secret_store(root / "data/kestrune-ambrel/keys");
  const auto group = random_key();
  const auto host = random_key();
  keys.add(ambrel_hosting::AmbrelKeyItem::Group, account, group);
  keys.add(ambrel_hosting::AmbrelKeyItem::GroupPublic, account, ambrel_core_bindings::public_key(group));
  keys.add(ambrel_hosting::AmbrelKeyItem::Host, account, host);
  const auto address = ambrel_address::AmbrelAddress::fromHostKey(ambrel_core_bindings::public_key(host));
  return {root, address->host(), encoding::hex_encode(group)};
}

bus_fixture::Process start(const Copy& c) {
  bus_fixture::Spawn s;
  s.argv = {"/bin/sh", "-c", std::string("exec '") + KR_AMBREL_PROGRAM + "' --headless 2>/dev/null"};
  s.env = {{"HOME", (c.root / "home").string()},
           {"XDG_CONFIG_HOME", (c.root / "config").string()},
           {"XDG_DATA_HOME", (c.root / "data").string()},
           {"XDG_RUNTIME_DIR", (c.root / "run").string()},
           // Measured where root may be the only user.
           {"KR_RUN_AS_ROOT", "1"}};
  return bus_fixture::spawn(s);
}

bool published(const Copy& c) {
  const auto file = c.root / "config/kestrune-ambrel/com.brevanolt.kestrune.Ambrel.json";
  if (!fs::exists(file)) return false;
  user_defaults::UserDefaults defaults(file);
  const auto host = ambrel_hosting::helper_host(defaults);
  return host && host->host == c.address;
}

std::string ask(FixtureProcess& p, const std::string& line) {
  try {
    return "ok " + p.command(line, 60s);
  } catch (const std::exception& e) {
    return e.what();
  }
}

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Resident kilobytes of a process by what its pages map: a library's file name, or "[heap]" and
// "anonymous" for memory of its own.
std::map<std::string, long> rss_by_mapping(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> out;
  std::string line, current = "anonymous";
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.find('-') < line.find(' ') && std::isxdigit(static_cast<unsigned char>(line[0]))) {
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode, path;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields >> std::ws, path);
      current = path.empty()            ? "anonymous"
                : path.starts_with("/") ? fs::path(path).filename().string()
                                        : path;
    } else if (line.rfind("Rss:", 0) == 0) {
      out[current] += std::strtol(line.c_str() + 4, nullptr, 10);
    }
  }
  return out;
}

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  for (int i = 1; i < argc; i += 2) {
    const auto value = i + 1 < argc ? bench_support::positive_number(argv[i + 1], 1000) : std::nullopt;
    if (std::string_view(argv[i]) != "--runs" || !value) {
      std::fputs("usage: bench_hosting [--runs N]   (N a positive whole number; default 10)\n", stderr);
      return 2;
    }
    runs = static_cast<int>(*value);
  }
  // Into the namespace before any thread exists; every child starts there too.
  lab() = std::make_unique<netns_lab::Lab>("krh");
  if (const auto failed = lab()->enter_routed("h", "10.78.0.1", "x", "10.78.0.2")) fail(failed->why);

  {
    test_ca::TempDir dir;
    // No session bus: settings and keys are files, here and in every copy.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-bus").string()).c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-bus").string()).c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    const deployment::Deployment deployed(dir);
    FixtureProcess ssh(fixture_process::fixture_program("media_echo"),
                       {"--address", "127.0.0.1", "--port", "22", "--flows", "0"});

    std::vector<double> to_published, to_reads_online, to_online;
    long idle_kb = -1;
    std::map<std::string, long> idle_parts;
    for (int run = 0; run < runs; ++run) {
      const auto copy = prepare(dir.path() / ("copy" + std::to_string(run)));
      FixtureProcess owner(fixture_process::fixture_program("ambrel_peer"),
                           {"--host", copy.address, "--group-key", copy.group_hex}, 60s);
      const auto t0 = Clock::now();
      auto program = start(copy);
      std::optional<Clock::time_point> t_published, t_online;
      for (int i = 0; i < 6000 && !t_published; ++i) {
        if (published(copy))
          t_published = Clock::now();
        else
          std::this_thread::sleep_for(5ms);
      }
      for (int i = 0; i < 600 && t_published && !t_online; ++i) {
        if (ask(owner, "online") == "ok online=yes")
          t_online = Clock::now();
        else
          std::this_thread::sleep_for(20ms);
      }
      bool echoed = false;
      if (t_online) {
        echoed = ask(owner, "open ssh 22") == "ok " && ask(owner, "echo ssh ping") == "ok ";
      }
      const auto t_echo = Clock::now();
      if (!t_published || !t_online || !echoed) {
        std::fprintf(stderr, "run %d: %s\n", run,
                     !t_published ? "never published"
                     : !t_online  ? "never online"
                                  : "no echo");
      } else {
        to_published.push_back(std::chrono::duration<double, std::milli>(*t_published - t0).count());
        to_reads_online.push_back(std::chrono::duration<double, std::milli>(*t_online - t0).count());
        to_online.push_back(std::chrono::duration<double, std::milli>(t_echo - t0).count());
      }
      if (run == runs - 1 && echoed) {
        ask(owner, "close ssh");
        std::this_thread::sleep_for(10s);
        idle_kb = rss_kb(program.pid());
        idle_parts = rss_by_mapping(program.pid());
      }
      owner.finish(20s);
      ::kill(program.pid(), SIGTERM);
      program.wait_for(60s);
    }
    if (to_online.empty()) fail("no run came online");
    std::printf("runs: %zu\n", to_online.size());
    std::printf("start to host published p50: %.0f ms\n", p50(to_published));
    std::printf("start to reads online p50: %.0f ms\n", p50(to_reads_online));
    std::printf("start to online p50: %.0f ms\n", p50(to_online));
    std::printf("start to online max: %.0f ms\n", *std::max_element(to_online.begin(), to_online.end()));
    if (idle_kb > 0) {
      std::printf("idle rss: %.1f MB\n", static_cast<double>(idle_kb) / 1024.0);
      long libraries = 0, qt = 0, glib = 0, engine = 0;
      for (const auto& [name, kb] : idle_parts) {
        if (name.find(".so") == std::string::npos) continue;
        libraries += kb;
        if (name.rfind("libQt6", 0) == 0) qt += kb;
        if (name.rfind("libglib", 0) == 0 || name.rfind("libgio", 0) == 0 ||
            name.rfind("libgobject", 0) == 0) {
          glib += kb;
        }
        if (name.rfind("libambrel_core", 0) == 0) engine += kb;
      }
      const long own = idle_parts["[heap]"] + idle_parts["anonymous"];
      std::printf("idle rss of its own memory (heap and anonymous): %.1f MB\n",
                  static_cast<double>(own) / 1024.0);
      std::printf("idle rss of library pages: %.1f MB\n", static_cast<double>(libraries) / 1024.0);
      std::printf("idle rss of the engine library's pages: %.1f MB\n", static_cast<double>(engine) / 1024.0);
      std::printf("idle rss of Qt's pages: %.1f MB\n", static_cast<double>(qt) / 1024.0);
      std::printf("idle rss of GLib's pages: %.1f MB\n", static_cast<double>(glib) / 1024.0);
      // The five libraries with the most resident pages.
      std::vector<std::pair<long, std::string>> largest;
      for (const auto& [name, kb] : idle_parts) {
        if (name.find(".so") != std::string::npos) largest.emplace_back(kb, name);
      }
      std::sort(largest.rbegin(), largest.rend());
      for (std::size_t i = 0; i < largest.size() && i < 5; ++i) {
        std::printf("idle rss of %s: %.1f MB\n", largest[i].second.c_str(),
                    static_cast<double>(largest[i].first) / 1024.0);
      }
    }
  }
  leave(0);
}
