// scripts/servers.sh as a user runs it, in a network namespace of the test's own (the servers
// listen on their fixed ports there) with a data folder of its own: the keys are private and the
// authority's certificate is for every account (the script names each folder on the way to it
// that keeps other accounts out), the three lines it prints point a relay client and a discovery
// client at servers that take them, it says where the logs are, a second run
// replaces the servers of the first and keeps the authority and the records, and a port that
// another program holds stops the run, with the server started before it, and names the
// variable that moves it.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "coroutine_harness/drive.hpp"
#include "fixture_process/fixture_process.hpp"
#include "kr_test_paths.h"
#include "loopback_port/loopback_port.hpp"
#include "netns_lab/netns_lab.hpp"
#include "pellok/beacon_relay_client.hpp"
#include "pellok/deployment.hpp"
#include "pellok_dns/endpoint_info.hpp"
#include "pellok_http/ca_roots.hpp"
#include "relay_dial.hpp"
#include "test_ca/test_ca.hpp"

namespace servers {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Run {
  int status = -1;
  std::string output;
  std::map<std::string, std::string> exported;  // the "export NAME=VALUE" lines
};

// Runs the script in namespace `ns` with `data` as the data folder.
Run run_script(const netns_lab::Lab& lab, const fs::path& data) {
  const auto bin = fs::path(fixture_process::server_program("relay_server")).parent_path();
  const std::string command = "ip netns exec " + lab.ns("s") + " env XDG_DATA_HOME=" + data.string() + " " +
                              KR_SERVERS_SCRIPT + " " + bin.string() + " 2>&1";
  Run run;
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return run;
  char buf[4096];
  while (const auto n = std::fread(buf, 1, sizeof buf, out)) run.output.append(buf, n);
  const int status = ::pclose(out);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("export ", 0) != 0) continue;
    const auto eq = line.find('=');
    run.exported[line.substr(7, eq - 7)] = line.substr(eq + 1);
  }
  return run;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Ends a server the script started (not a child of this process) and waits, bounded, until it
// is gone.
void end_server(const fs::path& pid_file) {
  const auto text = read_file(pid_file);
  if (text.empty()) return;
  const pid_t pid = std::stoi(text);
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 600 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(100ms);
}

// Ends, as it goes out of scope, both servers the script started that keep their ids in `folder`.
struct ServersEnder {
  fs::path folder;
  ~ServersEnder() {
    end_server(folder / "relay_server.pid");
    end_server(folder / "discovery_relay.pid");
  }
};

bool running(const fs::path& pid_file) {
  const auto text = read_file(pid_file);
  return !text.empty() && ::kill(std::stoi(text), 0) == 0;
}

// The record of `key` published through the discovery relay at `url` and read back; "ok" or
// what failed. With `publish` false, only read back.
std::string published(const std::string& url, std::shared_ptr<const pellok_http::TlsClientConfig> tls,
                      const pellok_base::SecretKey& key, bool publish) {
  boost::asio::io_context io;
  pellok::BeaconRelayClient client(io.get_executor(), url, std::move(tls), pellok_dns::DnsResolver::create(),
                                   std::nullopt);
  const pellok_dns::EndpointInfo info{
      key.public_key(),
      pellok_dns::EndpointData{{*pellok_base::RelayUrl::parse("https://relay.example/")}, std::nullopt}};
  const auto packet = *info.to_signed_packet(key, 30);
  return coroutine_harness::drive(
      io,
      [](pellok::BeaconRelayClient* c, pellok_dns::SignedPacket p, pellok_base::PublicKey k,
         bool put) -> runtime::Awaitable<std::string> {
        if (put) {
          auto sent = co_await c->publish(p);
          if (!sent) co_return "publish: " + sent.error().report();
        }
        auto resolved = co_await c->resolve(k);
        if (!resolved) co_return "resolve: " + resolved.error().report();
        const auto got = pellok_dns::EndpointInfo::from_signed_packet(*resolved);
        const auto sent = pellok_dns::EndpointInfo::from_signed_packet(p);
        co_return got&& sent&&* got == *sent ? "ok" : "another record";
      }(&client, packet, key.public_key(), publish),
      std::chrono::seconds(60));
}

TEST(ServersScript, StartsBothServersWhereTheLinesItPrintsPoint) {
  netns_lab::Lab lab("srv" + std::to_string(::getpid()));
  if (!lab.add("s")) GTEST_SKIP() << lab.why_unavailable();
  test_ca::TempDir data;
  const auto folder = data.path() / "kestrune-ambrel" / "servers";
  const auto first = run_script(lab, data.path());
  ASSERT_EQ(first.status, 0) << first.output;
  const ServersEnder ender{folder};

  // In a namespace with no route out, the URLs name 127.0.0.1.
  EXPECT_EQ(first.exported.at("KR_RELAYS"), "https://127.0.0.1:7842/") << first.output;
  EXPECT_EQ(first.exported.at("KR_DISCOVERY_RELAY"), "https://127.0.0.1:7843/beacon") << first.output;
  EXPECT_EQ(first.exported.at("KR_EXTRA_ROOTS"), (folder / "ca.pem").string()) << first.output;
  EXPECT_NE(first.output.find("not built to be a public service"), std::string::npos) << first.output;
  // Another account reaches ca.pem by its name, and nothing else; the folder above, which the
  // script made, lets it pass too.
  EXPECT_EQ(mode_of(folder.parent_path()), 0711u);
  EXPECT_EQ(mode_of(folder), 0711u);
  EXPECT_EQ(mode_of(folder / "ca.pem"), 0644u);
  EXPECT_EQ(mode_of(folder / "ca.key"), 0600u);
  EXPECT_EQ(mode_of(folder / "server.key"), 0600u);
  EXPECT_EQ(mode_of(folder / "records"), 0700u);
  EXPECT_EQ(mode_of(folder / "relay_server.log"), 0600u);
  EXPECT_EQ(mode_of(folder / "discovery_relay.log"), 0600u);
  EXPECT_NE(first.output.find("Their logs: " + (folder / "relay_server.log").string() + "\n"), std::string::npos)
      << first.output;
  EXPECT_NE(first.output.find((folder / "discovery_relay.log").string() + "\n"), std::string::npos) << first.output;

  // What a computer given those lines does with them.
  const auto roots = pellok::certificates_of_pem(read_file(first.exported.at("KR_EXTRA_ROOTS")));
  ASSERT_EQ(roots.size(), 1u);
  const auto tls = *pellok_http::CaRootsConfig::custom_roots(roots).client_config();
  const auto key = pellok_base::SecretKey::generate();
  lab.inside("s", [&] {
    EXPECT_EQ(published(first.exported.at("KR_DISCOVERY_RELAY"), tls, key, true), "ok");
    EXPECT_EQ(relay_dial(first.exported.at("KR_RELAYS"), tls), "ok");
  });

  // Again: the servers of the first run give way to new ones; the authority and the records stay.
  const auto ca = read_file(folder / "ca.pem");
  const auto relay_pid = read_file(folder / "relay_server.pid");
  const auto second = run_script(lab, data.path());
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(read_file(folder / "ca.pem"), ca);
  EXPECT_NE(read_file(folder / "relay_server.pid"), relay_pid);
  EXPECT_NE(::kill(std::stoi(relay_pid), 0), 0);
  EXPECT_TRUE(running(folder / "relay_server.pid"));
  EXPECT_TRUE(running(folder / "discovery_relay.pid"));
  lab.inside("s", [&] {
    EXPECT_EQ(relay_dial(second.exported.at("KR_RELAYS"), tls), "ok");
    EXPECT_EQ(published(second.exported.at("KR_DISCOVERY_RELAY"), tls, key, false), "ok");
  });
  // The logs keep what the first servers said, their leaving included.
  const auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const auto relay_log = read_file(folder / "relay_server.log");
  EXPECT_EQ(count(relay_log, "relay_server started"), 2u) << relay_log;
  EXPECT_EQ(count(relay_log, "relay_server stopping on SIGTERM"), 1u) << relay_log;
  const auto discovery_log = read_file(folder / "discovery_relay.log");
  EXPECT_EQ(count(discovery_log, "discovery_relay stopping on SIGTERM"), 1u) << discovery_log;
}

TEST(ServersScript, SaysWhichFoldersKeepOtherAccountsFromTheAuthority) {
  netns_lab::Lab lab("sro" + std::to_string(::getpid()));
  if (!lab.add("s")) GTEST_SKIP() << lab.why_unavailable();
  for (auto dir = fs::temp_directory_path(); dir != dir.root_path(); dir = dir.parent_path()) {
    if ((mode_of(dir) & 01) == 0) GTEST_SKIP() << dir << " above the test's folders is closed to others";
  }
  // The data folder is top/local/share, each of the three made with its mode: on a desktop the
  // keyring makes ~/.local and ~/.local/share 0700.
  const struct {
    const char* name;
    unsigned top, local, share;
    std::vector<std::string> closed;  // named in the note, with their modes, from the top
  } cases[] = {
      {"every folder lets others pass", 0711, 0755, 0711, {}},
      {"a home folder closed", 0750, 0755, 0755, {" (mode 0750) is closed to others."}},
      {"two folders closed",
       0755,
       0700,
       0700,
       {"/local (mode 0700) and ", "/local/share (mode 0700) are closed to others."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_ca::TempDir top;
    const auto data = top.path() / "local" / "share";
    fs::create_directories(data);
    fs::permissions(top.path(), static_cast<fs::perms>(c.top));
    fs::permissions(top.path() / "local", static_cast<fs::perms>(c.local));
    fs::permissions(data, static_cast<fs::perms>(c.share));
    const auto folder = data / "kestrune-ambrel" / "servers";
    const auto run = run_script(lab, data);
    const ServersEnder ender{folder};
    ASSERT_EQ(run.status, 0) << run.output;
    if (c.closed.empty()) {
      EXPECT_NE(run.output.find("\nAnother account on this computer sets the same three lines.\n"),
                std::string::npos)
          << run.output;
      continue;
    }
    std::string note =
        "\nAnother account on this computer cannot reach " + (folder / "ca.pem").string() + ":\n";
    for (const auto& closed : c.closed) note += top.path().string() + closed;
    note +=
        "\nCopy ca.pem into that account's own files (it holds no key) and point its KR_EXTRA_ROOTS there.\n";
    EXPECT_NE(run.output.find(note), std::string::npos) << note << "\n" << run.output;
  }
}

// A TCP listener on `port` of every address of namespace `ns`, held until it is closed.
int hold_port(const netns_lab::Lab& lab, std::uint16_t port) {
  return lab.inside("s", [port] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 || ::listen(fd, 4) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  });
}

TEST(ServersScript, APortInUseStopsTheRunAndNamesTheVariableThatMovesIt) {
  netns_lab::Lab lab("srp" + std::to_string(::getpid()));
  if (!lab.add("s")) GTEST_SKIP() << lab.why_unavailable();
  const struct {
    std::uint16_t held;
    const char* server;    // the one that cannot start
    const char* variable;  // what moves its port
    const char* stopped;   // the one started before it, stopped again (or none)
  } cases[] = {
      {7843, "discovery_relay", "KR_DISCOVERY_PORT", "relay_server"},
      {7842, "relay_server", "KR_RELAY_PORT", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    test_ca::TempDir data;
    const auto folder = data.path() / "kestrune-ambrel" / "servers";
    const int held = hold_port(lab, c.held);
    ASSERT_GE(held, 0) << errno;
    const auto run = run_script(lab, data.path());
    const ServersEnder ender{folder};
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(run.exported.empty()) << run.output;
    EXPECT_NE(run.output.find(std::string("servers: ") + c.server + " did not start (its log: " +
                              (folder / (std::string(c.server) + ".log")).string() + "):"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Address already in use"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(std::string("choose a free one with ") + c.variable + "=PORT"), std::string::npos)
        << run.output;
    if (c.stopped != nullptr) {
      EXPECT_NE(run.output.find(std::string("servers: stopping ") + c.stopped + " again"), std::string::npos)
          << run.output;
    }
    // Neither runs: no process ids kept, and nothing but the held port answers.
    EXPECT_FALSE(fs::exists(folder / "relay_server.pid"));
    EXPECT_FALSE(fs::exists(folder / "discovery_relay.pid"));
    for (const std::uint16_t port : {std::uint16_t{7842}, std::uint16_t{7843}}) {
      if (port == c.held) continue;
      const int fd = lab.inside("s", [port] { return loopback_port::connect(port); });
      if (fd >= 0) ::close(fd);
      EXPECT_LT(fd, 0) << "something still listens on " << port;
    }
    ::close(held);
  }
}

}  // namespace
}  // namespace servers
