// The two server programs as a user starts them: --help prints the usage and starts nothing, a
// mistake on the command line is named and ends with status 2, one that cannot start ends with
// status 1, and a server started without control lines (its standard input at its end at once)
// serves on the port it was given until SIGTERM, then ends with status 0; the discovery relay's
// descriptor limit and its bound on connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bus_fixture/bus_fixture.hpp"
#include "fixture_process/fixture_process.hpp"
#include "loopback_port/loopback_port.hpp"
#include "test_ca/test_ca.hpp"

namespace servers {
namespace {

using namespace std::chrono_literals;

// Quotes `word` for the shell.
std::string quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Starts `program` with `args`, its standard input at its end and its standard error merged
// into the standard output the test reads; `before` is shell commands run first (limits, say).
bus_fixture::Process start(const std::string& program, const std::vector<std::string>& args,
                           const std::string& before = "") {
  // Appended (docs/compiler-notes.md, "-Wrestrict on a string literal plus a temporary std::string").
  std::string command = before;
  command += before.empty() ? "" : " && ";
  command += "exec ";
  command += quoted(fixture_process::server_program(program));
  for (const auto& a : args) {
    command += ' ';
    command += quoted(a);
  }
  bus_fixture::Spawn spawn;
  spawn.argv = {"/bin/sh", "-c", command + " 2>&1"};
  spawn.pipe_stdout = true;
  spawn.stdin_text = "";
  return bus_fixture::spawn(spawn);
}

// The ready line of a server started with start(); the log lines before it (its start) are
// skipped. None when it ends or says nothing more.
std::optional<std::string> ready_line(bus_fixture::Process& p) {
  for (int i = 0; i < 100; ++i) {
    auto line = p.read_line(60s);
    if (!line || line->rfind("ready", 0) == 0) return line;
  }
  return std::nullopt;
}

// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool answers(std::uint16_t port) {
  const int fd = loopback_port::connect(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

struct Ended {
  int status = -1;  // the exit status; -1 when it did not end by itself
  std::string output;
};

// Reads the output until the process ends (bounded) and its exit status.
Ended run(const std::string& program, const std::vector<std::string>& args) {
  auto p = start(program, args);
  Ended out;
  for (int i = 0; i < 600; ++i) {
    if (auto line = p.read_line(100ms)) {
      out.output += *line + "\n";
    } else if (const auto status = p.wait_status_for(100ms)) {
      while (auto rest = p.read_line(100ms)) out.output += *rest + "\n";
      out.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
      return out;
    }
  }
  return out;
}

class ServerProgramsTest : public ::testing::Test {
 protected:
  ServerProgramsTest() {
    const auto issued = ca.issue({"localhost"}, {"127.0.0.1"});
    cert = dir.write("chain.pem", issued.chain_pem).string();
    key = dir.write("key.pem", issued.key_pem).string();
  }
  test_ca::TestCa ca;
  test_ca::TempDir dir;
  std::string cert;
  std::string key;
};

TEST_F(ServerProgramsTest, HelpAndMistakesOnTheCommandLine) {
  const struct {
    const char* program;
    std::vector<std::string> args;
    int status;
    std::string said;
  } cases[] = {
      {"relay_server", {"--help"}, 0, "Usage: relay_server [OPTION]..."},
      {"discovery_relay", {"--help"}, 0, "Usage: discovery_relay [OPTION]..."},
      {"relay_server", {"--port", "1", "--help"}, 0, "  --port PORT "},
      {"relay_server",
       {"--bogus"},
       2,
       "relay_server: unknown option \u201c--bogus\u201d (see relay_server --help)"},
      {"discovery_relay", {"bogus"}, 2, "discovery_relay: unknown option \u201cbogus\u201d"},
      {"discovery_relay", {"--port"}, 2, "discovery_relay: --port needs PORT"},
      {"relay_server",
       {"--port", "70000"},
       2,
       "--port takes a whole number from 0 to 65535, not \u201c70000\u201d"},
      // The tests' switches are the launcher's, not the program's.
      {"relay_server", {"--control"}, 2, "relay_server: unknown option \u201c--control\u201d"},
      {"relay_server",
       {"--per-address", "0"},
       2,
       "--per-address and --qad-connections take a number above 0"},
      {"relay_server", {"--step-seconds", "0"}, 2, "--step-seconds takes a number of seconds above 0"},
      {"relay_server",
       {"--address", "nowhere"},
       2,
       "--address takes an IPv4 or IPv6 address, not \u201cnowhere\u201d"},
      {"relay_server", {"--cert", "chain.pem"}, 2, "--cert and --key go together"},
      {"discovery_relay", {}, 2, "discovery_relay: needs --cert and --key"},
      {"discovery_relay", {"--path", "/beacon/"}, 2, "--path starts with \"/\" and does not end with one"},
      {"discovery_relay",
       {"--cert", "/nonexistent/chain.pem", "--key", "/nonexistent/key.pem"},
       1,
       "discovery_relay: cannot read /nonexistent/chain.pem: No such file or directory"},
      // Their bounds and their logs, said in their usage; their tests' switches are not their own.
      {"discovery_relay", {"--help"}, 0, "  --max-keys N "},
      {"discovery_relay", {"--help"}, 0, "  --keep-hours H "},
      {"discovery_relay", {"--help"}, 0, "  --log-level LEVEL "},
      {"discovery_relay", {"--help"}, 0, "journal when systemd runs it, else to standard error"},
      {"relay_server", {"--help"}, 0, "  --log-level LEVEL "},
      {"relay_server", {"--help"}, 0, "journal when systemd runs it, else to standard error"},
      {"discovery_relay", {"--control"}, 2, "discovery_relay: unknown option \u201c--control\u201d"},
      {"discovery_relay",
       {"--log-level", "loud"},
       2,
       "--log-level takes debug, info, notice, warning, error or fault"},
      {"discovery_relay",
       {"--max-keys", "0"},
       2,
       "--connections, --max-keys and --keep-hours take a number above 0"},
      {"discovery_relay",
       {"--connections", "0"},
       2,
       "--connections, --max-keys and --keep-hours take a number above 0"},
      {"discovery_relay",
       {"--connections", "1000001"},
       2,
       "--connections takes a whole number from 0 to 1000000"},
      {"discovery_relay", {"--help"}, 0, "  --connections N "},
      {"discovery_relay", {"--help"}, 0, "keep at most N connections open at once (default 4096;"},
      {"discovery_relay", {"--help"}, 0, "fewer when the descriptor limit allows fewer"},
      {"discovery_relay", {"--help"}, 0, "most 64 connections whose request has not been read"},
      {"discovery_relay", {"--help"}, 0, "closes a connection that sends nothing within 5.0 s."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + (c.args.empty() ? "" : c.args.front()));
    const auto ended = run(c.program, c.args);
    EXPECT_EQ(ended.status, c.status) << ended.output;
    EXPECT_NE(ended.output.find(c.said), std::string::npos) << ended.output;
    // --help starts nothing: it says nothing of listening.
    EXPECT_EQ(ended.output.find("ready"), std::string::npos) << ended.output;
  }
}

TEST_F(ServerProgramsTest, APortInUseIsSaidAndEndsWithStatusOne) {
  auto first = start("discovery_relay", {"--cert", cert, "--key", key, "--port", "0"});
  const auto ready = ready_line(first);
  ASSERT_TRUE(ready && ready->rfind("ready port=", 0) == 0) << ready.value_or("(nothing)");
  const auto port = ready->substr(std::string("ready port=").size());
  const struct {
    const char* program;
    std::vector<std::string> args;
  } cases[] = {
      {"relay_server", {"--cert", cert, "--key", key, "--port", port, "--qad-port", "0"}},
      {"discovery_relay", {"--cert", cert, "--key", key, "--port", port}},
  };
  for (const auto& [program, args] : cases) {
    SCOPED_TRACE(program);
    const auto ended = run(program, args);
    EXPECT_EQ(ended.status, 1) << ended.output;
    EXPECT_NE(ended.output.find("cannot listen"), std::string::npos) << ended.output;
    EXPECT_NE(ended.output.find("port " + port + ": Address already in use"), std::string::npos)
        << ended.output;
  }
}

// A second discovery relay on the store of one that runs ends with status 1, on another port as
// on the same one, and has written nothing there: the first goes on with the same file.
TEST_F(ServerProgramsTest, ASecondDiscoveryRelayOnTheSameStoreEndsAndWritesNothing) {
  const auto store = dir.path() / "store";
  auto first =
      start("discovery_relay", {"--cert", cert, "--key", key, "--port", "0", "--store", store.string()});
  const auto ready = ready_line(first);
  ASSERT_TRUE(ready && ready->rfind("ready port=", 0) == 0) << ready.value_or("(nothing)");
  const auto port = ready->substr(std::string("ready port=").size());
  struct stat before {};
  ASSERT_EQ(::stat((store / "records").c_str(), &before), 0);
  const struct {
    const char* what;
    std::string port;
    std::string said;
  } cases[] = {
      {"on another port", "0",
       "discovery_relay: " + store.string() +
           " is in use by another discovery relay: its records are kept by one relay at a time\n"},
      {"on the same port", port, "discovery_relay: cannot listen on 127.0.0.1 port " + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto ended =
        run("discovery_relay", {"--cert", cert, "--key", key, "--port", c.port, "--store", store.string()});
    EXPECT_EQ(ended.status, 1) << ended.output;
    EXPECT_NE(ended.output.find(c.said), std::string::npos) << ended.output;
    struct stat after {};
    ASSERT_EQ(::stat((store / "records").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(store), std::filesystem::directory_iterator()), 1);
  }
  EXPECT_FALSE(first.wait_status_for(100ms).has_value());
  ::kill(first.pid(), SIGTERM);
  EXPECT_TRUE(first.wait_status_for(60s).has_value());
}

TEST_F(ServerProgramsTest, WithoutControlLinesAServerRunsOnItsPortUntilSigterm) {
  const struct {
    const char* program;
    std::vector<std::string> extra;
    const char* ready_key;
  } cases[] = {
      {"relay_server", {"--qad-port", "0"}, "https"},
      {"discovery_relay", {}, "port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const auto port = loopback_port::unanswered();
    ASSERT_NE(port, 0);
    std::vector<std::string> args = {"--cert", cert, "--key", key, "--port", std::to_string(port)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto p = start(c.program, args);
    const auto ready = ready_line(p);
    ASSERT_TRUE(ready) << "no ready line";
    EXPECT_NE(ready->find(std::string(c.ready_key) + "=" + std::to_string(port)), std::string::npos)
        << *ready;
    // Its standard input ended long ago; it serves all the same.
    EXPECT_FALSE(p.wait_status_for(200ms).has_value());
    EXPECT_TRUE(answers(port));
    ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
    const auto status = p.wait_status_for(60s);
    ASSERT_TRUE(status.has_value());
    std::string rest;
    while (auto line = p.read_line(100ms)) rest += *line + "\n";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << rest;
    if (std::string(c.program) == "discovery_relay") {
      EXPECT_NE(rest.find("info    [com.brevanolt.kestrune:DiscoveryRelay] discovery_relay stopping on SIGTERM"), std::string::npos)
          << rest;
    }
  }
}

// The discovery relay raises its soft descriptor limit as far as its bound on connections needs
// and no further (it never lowers it); a hard limit lower than that bounds the connections
// instead, and its start says the bound in effect.
TEST_F(ServerProgramsTest, TheDiscoveryRelaysDescriptorLimitIsWhatItsBoundOnConnectionsNeeds) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 8000) GTEST_SKIP() << "a hard descriptor limit of " << limit.rlim_max;
  const struct {
    const char* what;
    const char* limits;  // soft and hard, for the shell's ulimit
    std::vector<std::string> args;
    const char* soft;  // the relay's soft limit once it runs
    std::string said;
  } cases[] = {
      {"the default",
       "ulimit -Sn 1024 && ulimit -Hn 8000",
       {},
       "4160",
       "limits: 4096 connections open at once, the next"},
      {"a hundred",
       "ulimit -Sn 100 && ulimit -Hn 8000",
       {"--connections", "100"},
       "164",
       "limits: 100 connections open at once, the next"},
      {"a soft limit above what they need",
       "ulimit -Sn 2000 && ulimit -Hn 8000",
       {"--connections", "100"},
       "2000",
       "limits: 100 connections open at once, the next"},
      {"a hard limit below what they need",
       "ulimit -Sn 500 && ulimit -Hn 1000",
       {},
       "1000",
       "limits: 936 connections open at once (not the 4096 asked for: its descriptor limit, 1000, allows no "
       "more), the next"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"--cert", cert, "--key", key, "--port", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto p = start("discovery_relay", args, c.limits);
    std::string said;
    std::optional<std::string> line;
    for (int i = 0; i < 100 && (line = p.read_line(60s)) && line->rfind("ready", 0) != 0; ++i)
      said += *line + "\n";
    ASSERT_TRUE(line && line->rfind("ready port=", 0) == 0) << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    std::ifstream limits("/proc/" + std::to_string(p.pid()) + "/limits");
    std::string soft;
    for (std::string row; std::getline(limits, row);) {
      if (row.rfind("Max open files", 0) == 0) std::istringstream(row.substr(14)) >> soft;
    }
    EXPECT_EQ(soft, c.soft);
    ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
    EXPECT_TRUE(p.wait_status_for(60s).has_value());
  }
}

TEST_F(ServerProgramsTest, TheDiscoveryRelayClosesAConnectionThatSaysNothingWithinItsStep) {
  auto p = start("discovery_relay", {"--cert", cert, "--key", key, "--port", "0", "--step-seconds", "1"});
  const auto ready = ready_line(p);
  ASSERT_TRUE(ready && ready->rfind("ready port=", 0) == 0) << ready.value_or("(nothing)");
  const auto port = static_cast<std::uint16_t>(std::stoi(ready->substr(std::string("ready port=").size())));
  const int fd = loopback_port::connect(port);
  ASSERT_GE(fd, 0) << errno;
  // Silent in its TLS handshake: the server ends the connection (the wait is bounded generously;
  // the step itself is checked on a manual clock in HttpServerTest).
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte = 0;
  const auto n = ::recv(fd, &byte, 1, 0);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << errno;
  ::close(fd);
}

}  // namespace
}  // namespace servers
