// The host process: binds an engine host, makes the owner group known, serves the target's port
// and says when it is online. Ends (closing the host) when its standard input closes.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "engine_calls.hpp"
#include "roles.hpp"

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

Bytes ports_arg(std::uint16_t port) {
  return Bytes{0, 0, 0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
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

  const auto bound = await_u64(ambrel_core_host_bind(counted_buffer(secret)), 30s);
  if (!bound.ok()) {
    std::printf("error bind %s\n", bound.what().c_str());
    return 1;
  }
  const std::uint64_t host = bound.u64;
  EngineCallStatus st{};
  Bytes groups{0, 0, 0, 1};
  const auto counted_group = Bytes{0, 0, 0, static_cast<std::uint8_t>(owner_group.size())};
  groups.insert(groups.end(), counted_group.begin(), counted_group.end());
  groups.insert(groups.end(), owner_group.begin(), owner_group.end());
  ambrel_core_host_set_owner_groups(clone_host(host), buffer_of(groups), &st);
  if (st.code != 0) {
    std::printf("error owner groups\n");
    return 1;
  }
  start_polling_void(ambrel_core_host_serve(clone_host(host), buffer_of(ports_arg(port)), buffer_of(Bytes{0}),
                                            text_buffer("Benchmark Host")));
  const auto online = await_void(ambrel_core_host_online(clone_host(host)), 60s);
  if (!online.ok()) {
    std::printf("error online %s\n", online.what().c_str());
    return 1;
  }
  const auto id = take(ambrel_core_host_id(clone_host(host), &st));
  std::printf("ready id=%s udp=%s\n", hex(Bytes(id.end() - 32, id.end())).c_str(), wildcard_udp_ports().c_str());
  std::fflush(stdout);

  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  await_void(ambrel_core_host_close(clone_host(host)), 20s);
  ambrel_core_host_free(host, &st);
  return 0;
}

}  // namespace bench_session
