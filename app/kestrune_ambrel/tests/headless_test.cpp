// kestrune-ambrel --headless as a process: one copy per user, the stale
// published host cleared at start, and SIGTERM ending it with status 0 after
// it announced its leaving. Every run has a home, settings, data and runtime
// folder of its own and a private session bus (also standing in for the
// system bus), so nothing of the machine's own is touched.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "bus_fixture/bus_fixture.hpp"
#include "kr_test_paths.h"
#include "test_ca/test_ca.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBusName = "com.brevanolt.kestrune.Ambrel";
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
  HeadlessTest() {
    for (const char* d : {"home", "config/kestrune-ambrel", "data", "run"}) fs::create_directories(dir_.path() / d);
    ::chmod((dir_.path() / "run").c_str(), 0700);
  }

  fs::path settings() const { return dir_.path() / "config/kestrune-ambrel/com.brevanolt.kestrune.Ambrel.json"; }

  // Starts the program with its standard error on the pipe it reads.
  bus_fixture::Process start(const bus_fixture::PrivateBus& bus, const fs::path& runtime_dir) {
    bus_fixture::Spawn s;
    s.argv = {"/bin/sh", "-c", std::string("exec '") + KR_AMBREL_PROGRAM + "' --headless 2>&1"};
    s.env = {{"HOME", (dir_.path() / "home").string()},
             {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
             {"XDG_DATA_HOME", (dir_.path() / "data").string()},
             {"XDG_RUNTIME_DIR", runtime_dir.string()},
             {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
             {"DBUS_SYSTEM_BUS_ADDRESS", bus.address()},
             {"KR_LOG_LEVEL", "info"}};
    s.pipe_stdout = true;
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

// Reads the output until the process has ended (at most `limit`); its exit status, 128 + the
// signal that ended it, or -1 when it did not end in time.
int exit_status(bus_fixture::Process& p, std::string& out, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (auto line = p.read_line(100ms)) {
      out += *line + "\n";
      continue;
    }
    if (auto status = p.wait_status_for(0ms)) {
      while (auto rest = p.read_line(100ms)) out += *rest + "\n";
      return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    }
  }
  return -1;
}

TEST_F(HeadlessTest, ASecondCopyExitsWithOneAndTouchesNothing) {
  // Switched off, the first copy settles once it has made the account's group keys and its engine
  // client key: nothing else is written until the switch turns on.
  std::ofstream(settings()) << R"({"ambrelPaused":true})";
  bus_fixture::PrivateBus bus;
  bus_fixture::PrivateBus other_bus;
  auto first = start(bus, dir_.path() / "run");
  ASSERT_TRUE(bus.wait_for_owner(kBusName));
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
  ASSERT_TRUE(bus.wait_for_owner(kBusName));
  bool cleared = false;
  for (int i = 0; i < 200 && !cleared; ++i) {
    cleared = read_file(settings()).find("ambrelHelperHost") == std::string::npos;
    if (!cleared) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(cleared) << read_file(settings());

  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  std::string out;
  EXPECT_EQ(exit_status(p, out, 60s), 0) << out;
  EXPECT_NE(out.find("left on signal 15 after announcing its leaving in"), std::string::npos) << out;
}

}  // namespace
