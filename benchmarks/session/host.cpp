// The host process: binds an engine host, makes the owner group known, serves the target's port
// and says when it is online. Ends (closing the host) when its standard input closes.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "engine_calls.hpp"
#include "process_info.hpp"
#include "roles.hpp"
#include "runtime/task.hpp"

namespace bench_session {
namespace {

using namespace std::chrono_literals;

// The ports of this process's UDP sockets that listen on every address for any peer: the
// engine's own endpoint, which an attacker who learned the host's address would aim at.
std::string wildcard_udp_ports() {
  std::set<std::string> inodes;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  // An IPv6 socket on every address takes IPv4 too, unless it was made for IPv6 only.
  std::string ports;
  for (const std::string table_name : {"udp", "udp6"}) {
    const std::string any(table_name == "udp" ? 8 : 32, '0');
    std::ifstream table("/proc/self/net/" + table_name);
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (!inodes.contains(inode) || local.rfind(any + ":", 0) != 0 || remote.rfind(any + ":0000", 0) != 0) continue;
      const auto port = std::to_string(std::stoul(local.substr(any.size() + 1), nullptr, 16));
      if (("," + ports + ",").find("," + port + ",") != std::string::npos) continue;
      if (!ports.empty()) ports += ",";
      ports += port;
    }
  }
  return ports;
}

}  // namespace

int run_host(const std::vector<std::string>& args) {
  ::signal(SIGPIPE, SIG_IGN);
  if (args.size() != 3) {
    std::printf("error usage: --host <secret hex> <owner group key hex> <port>\n");
    return 2;
  }
  const Bytes secret = unhex(args[0]);
  const Bytes owner_group = unhex(args[1]);
  const auto port = static_cast<std::uint16_t>(std::stoul(args[2]));

  std::shared_ptr<ambrel_core_bindings::AmbrelHost> host;
  try {
    host = call(ambrel_core_bindings::AmbrelHost::bind(secret));
  } catch (const std::exception& e) {
    std::printf("error bind %s\n", e.what());
    return 1;
  }
  try {
    host->set_owner_groups({owner_group});
  } catch (const std::exception& e) {
    std::printf("error owner groups %s\n", e.what());
    return 1;
  }
  auto serving = runtime::spawn<void>(engine_calls().executor(), host->serve({port}, std::nullopt, "Benchmark Host"));
  call(host->online());
  const auto id = host->id();
  std::printf("ready id=%s udp=%s\n", hex(id).c_str(), wildcard_udp_ports().c_str());
  std::fflush(stdout);

  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  call(host->close());
  call(serving.wait());
  return 0;
}

fixture_process::FixtureProcess start_host(const Bytes& owner_secret, std::uint16_t target_port) {
  return fixture_process::FixtureProcess(
      self_program(),
      {"--host", hex(random_bytes(32)), hex(ambrel_core_bindings::public_key(owner_secret)), std::to_string(target_port)},
      std::chrono::seconds(60));
}

int role_main(int argc, char** argv, const char* name, int (*bench)(int, char**)) {
  try {
    if (argc >= 2 && std::string(argv[1]) == "--target") return run_target();
    if (argc >= 2 && std::string(argv[1]) == "--host") return run_host(std::vector<std::string>(argv + 2, argv + argc));
    return bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

void fail(const std::string& why) {
  throw std::runtime_error(why);
}

Bytes random_bytes(std::size_t n) {
  std::random_device device;
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(device());
  return out;
}

}  // namespace bench_session
