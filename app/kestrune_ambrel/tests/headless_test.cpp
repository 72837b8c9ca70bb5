// kestrune-ambrel --headless as a process: one copy per user, the stale
// published host cleared at start, and SIGTERM ending it with status 0 after
// it announced its leaving. Every run has a home, settings, data and runtime
// folder of its own and a private session bus (also standing in for the
// system bus), so nothing of the machine's own is touched.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ambrel_address/ambrel_address.hpp"
#include "ambrel_address/ambrel_invitation.hpp"
#include "ambrel_core_bindings/objects.hpp"
#include "ambrel_hosting/ambrel_keys.hpp"
#include "ambrel_hosting/helper_host.hpp"
#include "ambrel_program/ambrel_program.hpp"
#include "bus_fixture/bus_fixture.hpp"
#include "kr_test_paths.h"
#include "test_ca/test_ca.hpp"
#include "user_defaults/user_defaults.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ambrel_program::kBusName;
// The stand-alone account of this computer and a host address nobody serves.
constexpr const char* kAccount = "a2VzdHJ1bmUuYW1icmVsLnRoaXMtbWFj";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class HeadlessTest : public ::testing::Test {
 protected:
  HeadlessTest() { ambrel_program::make_folders(dir_.path()); }

  fs::path settings() const { return dir_.path() / "config/kestrune-ambrel/com.brevanolt.kestrune.Ambrel.json"; }

  // Starts the program with its standard error on the pipe it reads.
  bus_fixture::Process start(const bus_fixture::PrivateBus& bus, const fs::path& runtime_dir) {
    auto s =
        ambrel_program::spawn_of(KR_AMBREL_PROGRAM, "--headless", dir_.path(), bus.address(), bus.address());
    s.env["XDG_RUNTIME_DIR"] = runtime_dir.string();
    return bus_fixture::spawn(s);
  }

  test_ca::TempDir dir_;
};

// The key files in `folder` with their contents, by name; not the hidden files a write goes
// through before it is renamed into place.
std::map<std::string, std::string> key_files(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const auto name = e.path().filename().string();
    if (!name.starts_with(".")) files[name] = read_file(e.path());
  }
  return files;
}

using ambrel_program::exit_status;
using ambrel_program::wait_for_line;

// Ends the program with SIGTERM; its exit status. What it said (with its threads' stacks when it
// did not end) goes to standard error unless it ended with 0.
int terminate(bus_fixture::Process& p) {
  std::string out;
  const int status = ambrel_program::terminate(p, out);
  if (status != 0) std::fprintf(stderr, "kestrune-ambrel said:\n%s", out.c_str());
  return status;
}

TEST_F(HeadlessTest, ASecondCopyExitsWithOneAndTouchesNothing) {
  // Switched off, the first copy settles once it has made the account's group keys and its engine
  // client key: nothing else is written until the switch turns on.
  std::ofstream(settings()) << R"({"ambrelPaused":true})";
  bus_fixture::PrivateBus bus;
  bus_fixture::PrivateBus other_bus;
  auto first = start(bus, dir_.path() / "run");
  ASSERT_TRUE(ambrel_program::wait_until_running(bus));
  const auto keys = dir_.path() / "data/kestrune-ambrel/keys";
  bool settled = false;
  for (int i = 0; i < 600 && !settled; ++i) {
    settled = read_file(settings()).find("ambrelConfirmedAccount") != std::string::npos && key_files(keys).size() == 3;
    if (!settled) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(settled) << read_file(settings()) << key_files(keys).size();
  const auto settings_before = read_file(settings());
  const auto keys_before = key_files(keys);

  const struct {
    const char* name;
    const bus_fixture::PrivateBus* bus;
    fs::path runtime_dir;
  } seconds[] = {
      {"same bus, same runtime folder", &bus, dir_.path() / "run"},
      {"another bus, same runtime folder", &other_bus, dir_.path() / "run"},
      {"same bus, another runtime folder", &bus, dir_.path() / "home"},
  };
  for (const auto& c : seconds) {
    SCOPED_TRACE(c.name);
    auto second = start(*c.bus, c.runtime_dir);
    std::string out;
    EXPECT_EQ(exit_status(second, out, 60s), 1) << out;
    EXPECT_NE(out.find("Kestrune Ambrel is already running."), std::string::npos) << out;
    EXPECT_EQ(read_file(settings()), settings_before);
    EXPECT_EQ(key_files(keys), keys_before);
    EXPECT_FALSE(other_bus.has_owner(kBusName));
  }
  EXPECT_TRUE(bus.has_owner(kBusName));  // the first copy runs on
  EXPECT_TRUE(first.wait_status_for(0ms) == std::nullopt);
}

TEST_F(HeadlessTest, APlantedStaleHostValueIsClearedAndSigtermLeavesWithZero) {
  // A value of this computer's account at an address no stored key serves.
  const std::string stale = std::string(R"({"account":")") + kAccount +
                            R"(","host":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})";
  {
    std::string base64;
    // The settings file keeps data as Base64; a tiny encoder keeps this test apart from the kit.
    static const char* const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    for (; i + 2 < stale.size(); i += 3) {
      const unsigned v = (static_cast<unsigned char>(stale[i]) << 16) | (static_cast<unsigned char>(stale[i + 1]) << 8) |
                         static_cast<unsigned char>(stale[i + 2]);
      for (int k = 18; k >= 0; k -= 6) base64 += digits[(v >> k) & 63];
    }
    if (const auto rest = stale.size() - i) {
      unsigned v = static_cast<unsigned char>(stale[i]) << 16;
      if (rest == 2) v |= static_cast<unsigned char>(stale[i + 1]) << 8;
      base64 += digits[(v >> 18) & 63];
      base64 += digits[(v >> 12) & 63];
      base64 += rest == 2 ? digits[(v >> 6) & 63] : '=';
      base64 += '=';
    }
    // Switched off, so no host of its own replaces the value once it is cleared.
    std::ofstream(settings()) << R"({"ambrelPaused":true,"ambrelHelperHost":{"$data":")" << base64 << R"("}})";
  }
  ASSERT_NE(read_file(settings()).find("ambrelHelperHost"), std::string::npos);

  bus_fixture::PrivateBus bus;
  auto p = start(bus, dir_.path() / "run");
  ASSERT_TRUE(ambrel_program::wait_until_running(bus));
  bool cleared = false;
  for (int i = 0; i < 200 && !cleared; ++i) {
    cleared = read_file(settings()).find("ambrelHelperHost") == std::string::npos;
    if (!cleared) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(cleared) << read_file(settings());

  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  std::string out;
  EXPECT_EQ(exit_status(p, out, 60s), 0) << out;
  // Switched off, it hosted nothing and says so rather than claiming an announcement.
  EXPECT_NE(out.find("left on signal 15; it hosted nothing"), std::string::npos) << out;
}

TEST_F(HeadlessTest, SigintAndSigtermLeaveAlikeAndSayWhetherTheLeavingWasAnnounced) {
  const struct {
    const char* name;
    int signal;
    bool paused;
    const char* said;
  } cases[] = {
      {"SIGTERM, switched off", SIGTERM, true, "left on signal 15; it hosted nothing"},
      {"SIGINT, switched off", SIGINT, true, "left on signal 2; it hosted nothing"},
      // Hosting with no discovery relay, so the announcement cannot get through.
      {"SIGINT, hosting", SIGINT, false, "left on signal 2; announcing its leaving "},
      {"SIGTERM, hosting", SIGTERM, false, "left on signal 15; announcing its leaving "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(settings()) << (c.paused ? R"({"ambrelPaused":true})" : R"({"ambrelPaused":false})");
    bus_fixture::PrivateBus bus;
    auto p = start(bus, dir_.path() / "run");
    std::string out;
    if (c.paused) {
      ASSERT_TRUE(ambrel_program::wait_until_running(bus));
    } else {
      ASSERT_TRUE(wait_for_line(p, "Ambrel hosts this computer", out)) << out;
    }
    ASSERT_EQ(::kill(p.pid(), c.signal), 0);
    EXPECT_EQ(exit_status(p, out, 60s), 0) << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    EXPECT_EQ(out.find("after announcing its leaving"), std::string::npos) << out;
  }
}

TEST_F(HeadlessTest, WithOnlyAHomeASecondCopyIsStillKeptOut) {
  // No runtime folder, no session bus, no XDG folders: a login without a user session.
  bus_fixture::PrivateBus system_bus;
  const auto only_home = [&] {
    auto s = ambrel_program::spawn_of(KR_AMBREL_PROGRAM, "--headless", dir_.path(), "", system_bus.address());
    s.argv.insert(s.argv.begin(), {"/usr/bin/env", "-u", "XDG_RUNTIME_DIR", "-u", "DBUS_SESSION_BUS_ADDRESS", "-u",
                                   "XDG_CONFIG_HOME", "-u", "XDG_DATA_HOME", "-u", "DISPLAY", "-u",
                                   "WAYLAND_DISPLAY"});
    return bus_fixture::spawn(s);
  };
  auto first = only_home();
  std::string out;
  ASSERT_TRUE(wait_for_line(first, "Ambrel hosts this computer", out)) << out;
  EXPECT_TRUE(fs::exists(dir_.path() / "home/.local/share/kestrune-ambrel/instance.lock"));

  auto second = only_home();
  std::string second_out;
  EXPECT_EQ(exit_status(second, second_out, 60s), 1) << second_out;
  EXPECT_NE(second_out.find("Kestrune Ambrel is already running."), std::string::npos) << second_out;
  EXPECT_TRUE(first.wait_status_for(0ms) == std::nullopt);
  EXPECT_EQ(terminate(first), 0);
}

TEST_F(HeadlessTest, AStartWithADisplayWhileAHeadlessCopyRunsEndsWithASentence) {
  bus_fixture::PrivateBus bus;
  auto first = start(bus, dir_.path() / "run");
  ASSERT_TRUE(ambrel_program::wait_until_running(bus));
  const std::string link = ambrel_address::AmbrelInvitation::fromRandomBytes(std::vector<std::uint8_t>(10, 6))->url();
  const std::string code = link.substr(link.find('#') + 1);
  const struct {
    const char* name;
    std::string args;
    std::string said;
  } cases[] = {
      {"with a link", "--redeem '" + link + "'",
       "Kestrune Ambrel already runs without windows (--headless or without a display), so it cannot open the "
       "invitation."},
      {"plain", "",
       "Kestrune Ambrel is already running. It runs without windows (--headless or without a display), so it shows "
       "none."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A display is only named: the second start asks the running copy and never opens a window.
    auto s = ambrel_program::spawn_of(KR_AMBREL_PROGRAM, c.args, dir_.path(), bus.address(), bus.address());
    s.env["XDG_RUNTIME_DIR"] = (dir_.path() / "run").string();
    s.env["DISPLAY"] = ":97";
    auto second = bus_fixture::spawn(s);
    std::string out;
    EXPECT_EQ(exit_status(second, out, 60s), 1) << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    EXPECT_EQ(out.find("org.freedesktop.DBus"), std::string::npos) << out;
    EXPECT_EQ(out.find(code), std::string::npos) << out;  // the link is a secret
  }
  EXPECT_EQ(terminate(first), 0);
}

TEST_F(HeadlessTest, ASecondStartWithoutWindowsSaysWhyItAskedTheRunningCopyNothing) {
  bus_fixture::PrivateBus bus;
  auto first = start(bus, dir_.path() / "run");
  ASSERT_TRUE(ambrel_program::wait_until_running(bus));
  const struct {
    const char* name;
    std::vector<std::string> env;  ///< put before the program
    std::string args;
    std::string said;
  } cases[] = {
      {"--headless beside a display",
       {"/usr/bin/env", "DISPLAY=:97"},
       "--headless",
       "Kestrune Ambrel is already running. This start (--headless) shows no windows, so it does not ask the "
       "running copy to show its tray icon or window. One copy runs per user: quit that one first to start "
       "another."},
      {"no display",
       {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"},
       "",
       "Kestrune Ambrel is already running. This start has no display (neither DISPLAY nor WAYLAND_DISPLAY "
       "is set), so it does not ask the running copy to show its tray icon or window. One copy runs per "
       "user: quit that one first to start another."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ambrel_program::spawn_of(KR_AMBREL_PROGRAM, c.args, dir_.path(), bus.address(), bus.address());
    s.argv.insert(s.argv.begin(), c.env.begin(), c.env.end());
    auto second = bus_fixture::spawn(s);
    std::string out;
    EXPECT_EQ(exit_status(second, out, 60s), 1) << out;
    EXPECT_NE(out.find(c.said + "\n"), std::string::npos) << out;
  }
  EXPECT_EQ(terminate(first), 0);
}

TEST_F(HeadlessTest, AtStartItSaysWhyNoOneCanReachThisComputerAndNamesEachBadValue) {
  std::ofstream(settings()) << R"({"ambrelPaused":true})";
  const auto missing = (dir_.path() / "missing.pem").string();
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> said;
  } cases[] = {
      {"the defaults",
       {},
       {"Other computers cannot reach this one until KR_RELAYS and KR_DISCOVERY_RELAY name servers of your own"}},
      {"bad values",
       {{"KR_RELAYS", "relay.example.net"}, {"KR_DISCOVERY_RELAY", "discovery"}, {"KR_EXTRA_ROOTS", missing}},
       {"KR_RELAYS: \u201crelay.example.net\u201d has no scheme; write it as https://relay.example.net/.",
        "KR_DISCOVERY_RELAY: \u201cdiscovery\u201d has no scheme; write it as https://discovery/beacon.",
        "KR_EXTRA_ROOTS: " + missing + " cannot be read (No such file or directory).",
        "Other computers cannot reach this one until KR_RELAYS and KR_DISCOVERY_RELAY name servers of your own"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus_fixture::PrivateBus bus;
    auto s = ambrel_program::spawn_of(KR_AMBREL_PROGRAM, "--headless", dir_.path(), bus.address(), bus.address());
    s.env["XDG_RUNTIME_DIR"] = (dir_.path() / "run").string();
    for (const char* name : {"KR_RELAYS", "KR_DISCOVERY_RELAY", "KR_EXTRA_ROOTS"}) s.env[name] = "";
    for (const auto& [name, value] : c.env) s.env[name] = value;
    auto p = bus_fixture::spawn(s);
    std::string out;
    ASSERT_TRUE(wait_for_line(p, "Other computers cannot reach this one", out)) << out;
    for (const auto& line : c.said) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(terminate(p), 0);
  }
}

TEST(ProgramHelp, NamesTheOptionsTheEnvironmentTheFilesAndTheLog) {
  bus_fixture::Spawn s;
  s.argv = {"/bin/sh", "-c", std::string("exec '") + KR_AMBREL_PROGRAM + "' --help 2>&1"};
  s.pipe_stdout = true;
  auto p = bus_fixture::spawn(s);
  std::string out;
  EXPECT_EQ(exit_status(p, out, 60s), 0) << out;
  for (const char* needed :
       {"--headless", "--redeem <link>", "--version", "KR_RELAYS", "KR_DISCOVERY_RELAY", "KR_STAGING_DISCOVERY_RELAY",
        "KR_EXTRA_ROOTS", "KR_LOG_LEVEL", "KR_ERROR_LOCATIONS", "PELLOK_FORCE_STAGING_RELAYS",
        "com.brevanolt.kestrune.Ambrel.json", "kestrune-ambrel/keys/", "kestrune-ambrel/directory/",
        "instance.lock", "journal", "standard error", "SIGINT", "It opens no session and",
        "connecting takes Kestrune, the product's client", "part of Kestrune Ambrel.",
        "scripts/setup.sh servers", "--redeem -", "SSH server on TCP port 22", "5900", "not as root",
        "KR_RUN_AS_ROOT", "lists no computer shared with this one", "Exit status:", "  2  the command line"}) {
    EXPECT_NE(out.find(needed), std::string::npos) << needed << "\n" << out;
  }
  // No client of this system connects a guest.
  EXPECT_EQ(out.find("Kestrune on this computer"), std::string::npos) << out;
}


TEST_F(HeadlessTest, ACommandLineItCannotFollowIsNamedAndEndsWithTwo) {
  const std::string link = ambrel_address::AmbrelInvitation::fromRandomBytes(std::vector<std::uint8_t>(10, 8))->url();
  const struct {
    const char* name;
    std::string args;
    std::optional<std::string> input;
    bool display;
    std::string said;
    std::string unsaid;
  } cases[] = {
      {"an unknown option", "--frobnicate", std::nullopt, false, "unknown option \u201c--frobnicate\u201d", ""},
      {"no link", "--redeem", std::nullopt, true, "--redeem needs an invitation link, or - to read it", ""},
      {"no link but a word", "--redeem hello", std::nullopt, true,
       "what --redeem was given is not an invitation link (https://kestrune.net/ambrel/invite#xxxx-xxxx-xxxx-xxxx)",
       "hello"},
      {"a word on standard input", "--redeem -", "hello there\n", true, "is not an invitation link", "hello"},
      {"a link without a display", "--redeem '" + link + "'", std::nullopt, false,
       "--redeem needs a display (DISPLAY or WAYLAND_DISPLAY)", ""},
      {"with --headless", "--headless --redeem -", std::nullopt, true, "--redeem cannot go with --headless", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus_fixture::PrivateBus bus;
    auto s = ambrel_program::spawn_of(KR_AMBREL_PROGRAM, c.args, dir_.path(), bus.address(), bus.address());
    if (c.display) s.env["DISPLAY"] = ":97";
    s.stdin_text = c.input.value_or("");
    auto p = bus_fixture::spawn(s);
    std::string out;
    EXPECT_EQ(exit_status(p, out, 60s), 2) << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    EXPECT_NE(out.find("usage: kestrune-ambrel"), std::string::npos) << out;
    if (!c.unsaid.empty()) {
      EXPECT_EQ(out.find(c.unsaid), std::string::npos) << out;
    }
    EXPECT_FALSE(bus.has_owner(kBusName));
    EXPECT_FALSE(fs::exists(settings()));  // nothing started
  }
}

// The level of a line the program wrote to standard error ("2025-01-05 15:04:00.123 notice  [...] ..."),
// empty for any other line.
std::string level_of(const std::string& line) {
  const auto bracket = line.find(" [");
  if (bracket == std::string::npos) return {};
  std::istringstream words(line.substr(0, bracket));
  std::string word, last;
  while (words >> word) last = word;
  return last;
}

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int count_of(const std::string& out, const std::string& text) {
  int n = 0;
  for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

TEST_F(HeadlessTest, APlainStartOnAServerSaysWhatItGoesWithoutOnceEachAndNoError) {
  // No session bus, a system bus without logind: as on a server.
  bus_fixture::PrivateBus system_bus;
  auto s = ambrel_program::spawn_of(KR_AMBREL_PROGRAM, "--headless", dir_.path(), "", system_bus.address());
  s.argv.insert(s.argv.begin(), {"/usr/bin/env", "-u", "DBUS_SESSION_BUS_ADDRESS"});
  auto p = bus_fixture::spawn(s);
  std::string out;
  ASSERT_TRUE(wait_for_line(p, "Ambrel hosts this computer", out)) << out;
  // What follows the start at once: the services asked, the sleep duty started.
  ASSERT_TRUE(wait_for_line(p, "Ambrel cannot follow sleep and wake", out)) << out;
  EXPECT_EQ(terminate(p), 0);
  for (const auto& line : lines_of(out)) {
    const auto level = level_of(line);
    EXPECT_TRUE(level != "error" && level != "fault") << line;
  }
  const struct {
    const char* text;
    const char* level;
  } once[] = {
      {"Kestrune Ambrel runs without a session bus (", "notice"},
      {"Ambrel cannot follow sleep and wake, so guests are not told when this computer goes to sleep: logind "
       "is not running on this computer.",
       "notice"},
  };
  for (const auto& c : once) {
    EXPECT_EQ(count_of(out, c.text), 1) << c.text << "\n" << out;
    for (const auto& line : lines_of(out)) {
      if (line.find(c.text) != std::string::npos) {
        EXPECT_EQ(level_of(line), c.level) << line;
      }
    }
  }
  // Said in words: the bus's names for what is missing are for debugging.
  for (const auto& line : lines_of(out)) {
    if (line.find("sleep and wake") != std::string::npos) {
      EXPECT_EQ(line.find("org.freedesktop"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(out.find("hears the switch in this process only"), std::string::npos) << out;
  EXPECT_EQ(out.find("No tray is running yet"), std::string::npos) << out;
}

TEST_F(HeadlessTest, AFaultIsSaidOnceAndNamesNoSourceFileUnlessAskedTo) {
  // Neither the settings nor the keys can be written: a file stands where each folder should.
  const auto blocked = dir_.path() / "blocked";
  std::ofstream(blocked) << "not a folder";
  const struct {
    const char* name;
    bool locations;
  } cases[] = {{"plain", false}, {"KR_ERROR_LOCATIONS=1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus_fixture::PrivateBus bus;
    auto s = ambrel_program::spawn_of(KR_AMBREL_PROGRAM, "--headless", dir_.path(), bus.address(), bus.address());
    s.env["XDG_CONFIG_HOME"] = blocked.string();
    s.env["XDG_DATA_HOME"] = blocked.string();
    if (c.locations) s.env["KR_ERROR_LOCATIONS"] = "1";
    auto p = bus_fixture::spawn(s);
    std::string out;
    ASSERT_TRUE(wait_for_line(p, "Ambrel could not host", out)) << out;
    EXPECT_EQ(terminate(p), 0);
    EXPECT_EQ(count_of(out, "cannot write the settings"), 1) << out;
    std::map<std::string, int> faults;
    for (const auto& line : lines_of(out)) {
      if (level_of(line) == "fault") ++faults[line.substr(line.find(" [") + 2)];
    }
    EXPECT_FALSE(faults.empty()) << out;
    for (const auto& [fault, times] : faults) EXPECT_EQ(times, 1) << fault;
    EXPECT_EQ(out.find(".cpp:") != std::string::npos, c.locations) << out;
  }
}

// Whether this test runs as root, as the program's refusal needs.
bool as_root() { return ::geteuid() == 0; }

TEST_F(HeadlessTest, StartedByRootItselfItSaysWhyAndStartsNothing) {
  if (!as_root()) GTEST_SKIP() << "not root here";
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"root", {}},
      {"sudo by root", {{"SUDO_USER", "root"}, {"SUDO_UID", "0"}}},
      {"sudo by a user nobody knows", {{"SUDO_USER", "kr-nobody-knows-me"}, {"SUDO_UID", "64999"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus_fixture::PrivateBus bus;
    auto s = ambrel_program::spawn_of(KR_AMBREL_PROGRAM, "--headless", dir_.path(), bus.address(), bus.address());
    s.env["KR_RUN_AS_ROOT"] = "";
    for (const auto& [name, value] : c.env) s.env[name] = value;
    auto p = bus_fixture::spawn(s);
    std::string out;
    EXPECT_EQ(exit_status(p, out, 60s), 1) << out;
    EXPECT_NE(out.find("Kestrune Ambrel does not run as root: it would share root\u2019s account with the people you "
                       "invite"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Start it as the desktop user whose computer it shares"), std::string::npos) << out;
    EXPECT_FALSE(bus.has_owner(kBusName));
    EXPECT_FALSE(fs::exists(settings()));
    EXPECT_FALSE(fs::exists(dir_.path() / "data/kestrune-ambrel"));
  }
}

TEST_F(HeadlessTest, StartedThroughSudoItRunsAsTheUserWhoCalledSudo) {
  if (!as_root()) GTEST_SKIP() << "not root here";
  if (!bus_fixture::have_program("unshare")) GTEST_SKIP() << "no unshare here";
  // A desktop user of the test's own: in a mount namespace of the program's, the user database
  // names them, with a home in this test's folder.
  constexpr uid_t kUid = 64123;
  const std::string user = "kr-desktop";
  ASSERT_EQ(::getpwuid(kUid), nullptr) << "the test's user id is taken on this machine";
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    ASSERT_EQ(::lchown(e.path().c_str(), kUid, kUid), 0) << e.path();
  }
  const auto passwd = dir_.path() / "passwd";
  {
    std::ofstream out(passwd);
    out << read_file("/etc/passwd") << user << ":x:" << kUid << ":" << kUid << "::" << (dir_.path() / "home").string()
        << ":/bin/sh\n";
  }
  const auto group = dir_.path() / "group";
  std::ofstream(group) << read_file("/etc/group") << user << ":x:" << kUid << ":\n";
  // The program starts again from its own file as that user, who must reach it: the build may
  // lie in a folder that is the caller's alone (a checkout under mktemp -d, or under root's home).
  // So the program and the engine's library it loads are copied into this test's folder.
  const auto program_dir = dir_.path() / "program";
  fs::create_directory(program_dir);
  fs::permissions(program_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  const auto program = program_dir / "kestrune-ambrel";
  for (const char* file : {KR_AMBREL_PROGRAM, KR_AMBREL_ENGINE_LIBRARY}) {
    const fs::path from(file);
    fs::copy_file(from, program_dir / from.filename());
    fs::permissions(program_dir / from.filename(), fs::perms::owner_all | fs::perms::group_read |
                                                       fs::perms::group_exec | fs::perms::others_read |
                                                       fs::perms::others_exec);
  }
  auto s = ambrel_program::spawn_of(program.string(), "--headless", dir_.path(), "", "");
  const std::string mounts = "mount --bind '" + passwd.string() + "' /etc/passwd && mount --bind '" + group.string() +
                             "' /etc/group && exec '" + program.string() + "' --headless 2>&1";
  s.argv = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", mounts};
  s.env["LD_LIBRARY_PATH"] = program_dir.string();
  s.env["KR_RUN_AS_ROOT"] = "";
  s.env["SUDO_USER"] = user;
  s.env["SUDO_UID"] = std::to_string(kUid);
  s.env["SUDO_GID"] = std::to_string(kUid);
  s.env["HOME"] = "/root";  // as sudo leaves it
  s.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/run/user/0/bus";  // root's, which is not theirs
  auto p = bus_fixture::spawn(s);
  std::string out;
  ASSERT_TRUE(wait_for_line(p, "Ambrel hosts this computer", out)) << out;
  EXPECT_NE(out.find("Kestrune Ambrel was started through sudo; it runs as kr-desktop, who called sudo"),
            std::string::npos)
      << out;
  // The process is the user's, and so is everything it made, in the user's folders.
  const auto status = read_file("/proc/" + std::to_string(p.pid()) + "/status");
  EXPECT_NE(status.find("Uid:\t" + std::to_string(kUid) + "\t" + std::to_string(kUid) + "\t" + std::to_string(kUid)),
            std::string::npos)
      << status;
  const auto environment = read_file("/proc/" + std::to_string(p.pid()) + "/environ");
  EXPECT_NE(environment.find("HOME=" + (dir_.path() / "home").string() + std::string(1, '\0')), std::string::npos);
  EXPECT_EQ(environment.find("SUDO_USER="), std::string::npos);
  EXPECT_EQ(environment.find("/run/user/0/bus"), std::string::npos);
  struct stat keys {};
  ASSERT_EQ(::stat((dir_.path() / "data/kestrune-ambrel/keys").c_str(), &keys), 0);
  EXPECT_EQ(keys.st_uid, kUid);
  struct stat config {};
  ASSERT_EQ(::stat(settings().c_str(), &config), 0);
  EXPECT_EQ(config.st_uid, kUid);
  EXPECT_EQ(terminate(p), 0);
}

TEST(ProgramInstall, InstalledItStartsAndPolkitFindsItsActions) {
  test_ca::TempDir dir;
  const auto root = dir.path() / "root";
  bus_fixture::Spawn install;
  // Staged under DESTDIR: nothing of this machine's own is touched.
  install.argv = {"/bin/sh", "-c",
                  std::string("DESTDIR='") + root.string() + "' exec '" + KR_CMAKE + "' --install '" + KR_BUILD_ROOT +
                      "' --prefix /usr/local 2>&1"};
  install.pipe_stdout = true;
  auto installing = bus_fixture::spawn(install);
  std::string out;
  ASSERT_EQ(exit_status(installing, out, 300s), 0) << out;
  EXPECT_TRUE(fs::exists(root / "usr/share/polkit-1/actions/com.brevanolt.kestrune.ambrel.policy")) << out;
  EXPECT_FALSE(fs::exists(root / "usr/local/share/polkit-1")) << out;
  const auto program = root / "usr/local/bin/kestrune-ambrel";
  ASSERT_TRUE(fs::exists(program)) << out;

  bus_fixture::Spawn run;
  run.argv = {"/bin/sh", "-c", "exec '" + program.string() + "' --version 2>&1"};
  run.pipe_stdout = true;
  // Only what it was installed with: nothing of the build's own folders.
  run.env["LD_LIBRARY_PATH"] = "";
  auto version = bus_fixture::spawn(run);
  std::string said;
  EXPECT_EQ(exit_status(version, said, 60s), 0) << said;
  EXPECT_NE(said.find("Kestrune Ambrel "), std::string::npos) << said;
  EXPECT_EQ(said.find("error while loading shared libraries"), std::string::npos) << said;
}

// The program's keys seen through a store of our own on the same bus and in the same files.
class KeysTest : public HeadlessTest {
 protected:
  // Every test case runs in a process of its own (ctest), so the store's one session-bus
  // connection is made on this test's bus.
  void use_bus(const bus_fixture::PrivateBus& bus) { ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1); }
  ~KeysTest() override { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }

  fs::path key_folder() const { return dir_.path() / "data/kestrune-ambrel/keys"; }
  std::optional<ambrel_hosting::Bytes> stored(ambrel_hosting::AmbrelKeyItem item) {
    for (auto& e : keychain_.entries(item)) {
      if (e.account == kAccount) return std::move(e.data);
    }
    return std::nullopt;
  }

  // Runs the program on `bus` until it says it could not host, then ends it: all it wrote (nothing,
  // a failure reported, when it never said so).
  std::optional<std::string> output_until_it_cannot_host(bus_fixture::PrivateBus& bus) {
    auto p = start(bus, dir_.path() / "run");
    std::string out;
    if (!wait_for_line(p, "Ambrel could not host", out)) {
      ADD_FAILURE() << out;
      return std::nullopt;
    }
    std::string ended;
    EXPECT_EQ(ambrel_program::terminate(p, ended), 0) << ended;
    return out + ended;
  }

  // That `out` tells of the locked keyring in one line, `line`, and in no fault line.
  static void expect_said_once(const std::string& out, const std::string& line) {
    EXPECT_NE(out.find(line), std::string::npos) << out;
    const auto first = out.find("the keyring is locked");
    EXPECT_EQ(out.find("the keyring is locked", first + 1), std::string::npos) << out;
    EXPECT_EQ(out.find(" fault "), std::string::npos) << out;
  }

  ambrel_hosting::AmbrelKeychainClient keychain_ = ambrel_hosting::AmbrelKeychainClient::secret_store(key_folder());
};

class KeysSurviveARestart : public KeysTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KeysSurviveARestart, TheGroupKeyAndTheHostsAddressAreReadBack) {
  using ambrel_hosting::AmbrelKeyItem;
  const bool keyring = GetParam();
  const auto keyring_home = dir_.path() / "keyring";
  fs::create_directories(keyring_home);
  bus_fixture::PrivateBus bus;
  use_bus(bus);
  bus_fixture::Process keyring_daemon;
  if (keyring) keyring_daemon = bus.start_keyring(keyring_home);

  // The first run makes the keys: the group's at start, the host's at its first host attempt
  // (its engine hosts on the default relays, whose names resolve nowhere).
  auto first = start(bus, dir_.path() / "run");
  std::string out;
  ASSERT_TRUE(wait_for_line(first, "Ambrel hosts this computer", out)) << out;
  const auto group = stored(AmbrelKeyItem::Group);
  const auto group_public = stored(AmbrelKeyItem::GroupPublic);
  const auto host = stored(AmbrelKeyItem::Host);
  ASSERT_TRUE(group && group_public && host);
  EXPECT_EQ(*group_public, ambrel_core_bindings::public_key(*group));
  EXPECT_EQ(terminate(first), 0);

  if (keyring) {
    // The keyring's own restart too: the keys come back from its files.
    keyring_daemon.stop();
    ASSERT_TRUE(bus.wait_for_owner("org.freedesktop.secrets", false));
    keyring_daemon = bus.start_keyring(keyring_home);
    EXPECT_FALSE(fs::exists(key_folder()));
  } else {
    EXPECT_EQ(fs::status(key_folder()).permissions(), fs::perms::owner_all);
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(key_folder())) {
      ++files;
      EXPECT_EQ(e.status().permissions(), fs::perms::owner_read | fs::perms::owner_write) << e.path();
    }
    EXPECT_GE(files, 3u);
  }

  // The address of the stored host key, published as if by the first run: the second run keeps it
  // only when it reads that key back.
  const auto address = ambrel_address::AmbrelAddress::fromHostKey(ambrel_core_bindings::public_key(*host));
  ASSERT_TRUE(address);
  const ambrel_hosting::AmbrelHelperHost published{kAccount, address->host()};
  {
    user_defaults::UserDefaults defaults(settings());
    ambrel_hosting::publish_helper_host(defaults, published);
  }

  auto second = start(bus, dir_.path() / "run");
  out.clear();
  ASSERT_TRUE(wait_for_line(second, "Ambrel hosts this computer", out)) << out;
  EXPECT_EQ(stored(AmbrelKeyItem::Group), group);
  EXPECT_EQ(stored(AmbrelKeyItem::GroupPublic), group_public);
  EXPECT_EQ(stored(AmbrelKeyItem::Host), host);
  {
    user_defaults::UserDefaults defaults(settings());
    EXPECT_EQ(ambrel_hosting::helper_host(defaults), published);
  }
  EXPECT_EQ(terminate(second), 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, KeysSurviveARestart, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "Keyring" : "Files"; });

TEST_F(KeysTest, AKeyringStartedOnDemandWithoutADefaultCollectionHostsWithTheKeyFiles) {
  const auto keyring_home = dir_.path() / "keyring";
  fs::create_directories(keyring_home);
  bus_fixture::PrivateBus bus;
  use_bus(bus);
  auto keyring_daemon = bus.start_keyring(keyring_home, false);

  auto p = start(bus, dir_.path() / "run");
  std::string out;
  ASSERT_TRUE(wait_for_line(p, "Ambrel hosts this computer", out)) << out;
  EXPECT_EQ(out.find("Ambrel could not host"), std::string::npos) << out;
  EXPECT_TRUE(stored(ambrel_hosting::AmbrelKeyItem::Host).has_value());
  EXPECT_GE(key_files(key_folder()).size(), 3u);
  EXPECT_EQ(terminate(p), 0);
}

TEST_F(KeysTest, ALockedKeyringHostsNothingAndMintsNoKey) {
  const auto keyring_home = dir_.path() / "keyring";
  fs::create_directories(keyring_home);
  bus_fixture::PrivateBus bus;
  use_bus(bus);
  auto keyring_daemon = bus.start_keyring(keyring_home);
  bus.lock_login_keyring();

  const auto out = output_until_it_cannot_host(bus);
  ASSERT_TRUE(out);
  // One line for the one fault, saying what failed: saving the keys it had to make.
  expect_said_once(*out, "Ambrel could not host: The keyring couldn\u2019t save Ambrel\u2019s key: the keyring is locked");
  EXPECT_FALSE(fs::exists(key_folder()));
  // Nothing of ours in the keyring, locked or not.
  for (const char* item : {"group-key", "group-public-key", "host-key", "client-key"}) {
    const auto found = bus.call("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                "org.freedesktop.Secret.Service.SearchItems",
                                {std::string("dict:string:string:service,kestrune.ambrel.") + item});
    EXPECT_EQ(found.find("objectpath"), std::string::npos) << item << ": " << found;
  }
}

TEST_F(KeysTest, KeysKeptInAKeyringLockedAtStartAreSaidUnreadableInOneLine) {
  using ambrel_hosting::AmbrelKeyItem;
  const auto keyring_home = dir_.path() / "keyring";
  fs::create_directories(keyring_home);
  bus_fixture::PrivateBus bus;
  use_bus(bus);
  auto keyring_daemon = bus.start_keyring(keyring_home);
  // The keys of an earlier run, then a keyring locked before this one starts.
  for (const auto item : {AmbrelKeyItem::Group, AmbrelKeyItem::Host}) {
    keychain_.add(item, kAccount, ambrel_hosting::Bytes(32, static_cast<std::uint8_t>(item == AmbrelKeyItem::Host)));
  }
  keychain_.add(AmbrelKeyItem::GroupPublic, kAccount, ambrel_core_bindings::public_key(ambrel_hosting::Bytes(32, 0)));
  bus.lock_login_keyring();

  const auto out = output_until_it_cannot_host(bus);
  ASSERT_TRUE(out);
  // Reading them is what failed, and it is said once.
  expect_said_once(*out, "Ambrel could not host: The keyring couldn\u2019t read Ambrel\u2019s key: the keyring is locked");
  EXPECT_EQ(out->find("couldn\u2019t save"), std::string::npos) << *out;
}

}  // namespace
