/*
 * Tests `ThisMachine` against sources under the test's control: a private bus with a mocked
 * hostname1, a temporary tree for /sys and /etc, and listeners on a loopback address. In the
 * fixture, `sources()` points the reader at the bus and the tree; a test starts hostname1 and
 * writes its files before it calls `read()`, and whatever it leaves out is a missing source. The
 * battery and setup tests need no bus and build their own roots.
 */
#include "this_machine/this_machine.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>

#include "bus_fixture/bus_fixture.hpp"
#include "coroutine_harness/drive.hpp"
#include "test_ca/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using coroutine_harness::drive;
using this_machine::ThisMachine;
namespace fs = std::filesystem;

constexpr const char* kHostname1 = "org.freedesktop.hostname1";
constexpr const char* kPath = "/org/freedesktop/hostname1";

// A fake /sys and /etc for one test.
class FakeRoot {
 public:
  void write(const std::string& relative, const std::string& text) const {
    fs::create_directories((dir_.path() / relative).parent_path());
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the code under test opens it. Writing the same path again replaces its content.
    std::ofstream(dir_.path() / relative, std::ios::binary) << text;
  }
  std::string path(const std::string& relative = {}) const { return (dir_.path() / relative).string(); }

 private:
  test_ca::TempDir dir_;
};

class ThisMachineTest : public ::testing::Test {
 protected:
  // The probe host is left at its default, since `ThisMachine::read` does not use it.
  this_machine::Sources sources() const {
    this_machine::Sources s;
    s.system_bus = dbus::BusAddress::at(bus.address());
    s.sysfs_root = root.path("sys");
    s.machine_id_path = root.path("etc/machine-id");
    return s;
  }
  void start_hostname1(const std::vector<std::pair<std::string, std::string>>& properties) {
    // dbusmock takes a bus name, an object path and an interface; for hostname1 the name and the
    // interface are the same text.
    hostnamed = bus.start({bus_fixture::kDebianPython, "-m", "dbusmock", kHostname1, kPath, kHostname1}, kHostname1);
    for (const auto& [name, value] : properties) {
      bus.call(kHostname1, kPath, "org.freedesktop.DBus.Mock.AddProperty",
               {"string:" + std::string(kHostname1), "string:" + name, "variant:string:" + value});
    }
  }
  // Each call reads all sources anew, so a test can change a file and call it again.
  this_machine::Facts read() { return drive(io, ThisMachine::read(sources(), io.get_executor()), 30s); }

  bus_fixture::PrivateBus bus;
  // Declared after `bus`, so the process is destroyed first, while its bus is still there.
  bus_fixture::Process hostnamed;
  FakeRoot root;
  boost::asio::io_context io;
};

TEST_F(ThisMachineTest, NameAndModelComeFromHostnamedFirst) {
  start_hostname1({{"PrettyHostname", "Ann's Laptop"}, {"StaticHostname", "ann-laptop"},
                   {"HardwareModel", "Yoga Slim 7"}, {"Chassis", "laptop"}});
  // The static name and the firmware's product name are present too, so a wrong order of
  // preference would show in the results.
  root.write("sys/class/dmi/id/product_name", "82A3\n");
  auto facts = read();
  EXPECT_EQ(facts.name, "Ann's Laptop");
  EXPECT_EQ(facts.model, "Yoga Slim 7");
}

TEST_F(ThisMachineTest, EmptyValuesFallThroughToTheNextSource) {
  // One value is empty and one is a single space: both must count as absent.
  start_hostname1({{"PrettyHostname", ""}, {"StaticHostname", "ann-laptop"}, {"HardwareModel", " "}});
  // The firmware's product name, with a byte that is not UTF-8.
  root.write("sys/class/dmi/id/product_name", "Model\xff 9\n");
  auto facts = read();
  EXPECT_EQ(facts.name, "ann-laptop");
  // EF BF BD is U+FFFD in UTF-8, put in for the one bad byte; the text after it is kept.
  EXPECT_EQ(facts.model, "Model\xEF\xBF\xBD 9");
}

TEST_F(ThisMachineTest, WithoutHostnamedTheKernelsNameServesAndNoModelIsNothing) {
  std::array<char, 256> own{};
  ASSERT_EQ(::gethostname(own.data(), own.size() - 1), 0);
  auto facts = read();
  // The expected name is taken from the same system call, since it differs between computers; a
  // computer without a name gets the fallback.
  EXPECT_EQ(facts.name, own[0] ? std::string(own.data()) : std::string(this_machine::kFallbackName));
  EXPECT_FALSE(facts.model);
  EXPECT_FALSE(facts.directory_mark);
  // The file is now there but its first line is blank, which must give no model rather than an
  // empty one.
  root.write("sys/class/dmi/id/product_name", "\n");
  EXPECT_FALSE(read().model);
}

TEST_F(ThisMachineTest, TheMarkHashesTheMachineIdAndNeverShowsIt) {
  constexpr const char* kId = "4f1c2a9e0b7d4c3e8a6f5b2d1e0c9a87";
  root.write("etc/machine-id", std::string(kId) + "\n");
  auto facts = read();
  ASSERT_TRUE(facts.directory_mark);
  // A literal value, so that a change to the prefix, the hash or its 16-byte cut fails here; such
  // a change would give the same computer a different mark.
  EXPECT_EQ(*facts.directory_mark, "55fb624a98752fc135b49b660bc02789");
  EXPECT_EQ(read().directory_mark, facts.directory_mark);
  // The id without its newline must give the same mark as the file's text.
  EXPECT_EQ(ThisMachine::directory_mark(kId), facts.directory_mark);
  EXPECT_FALSE(ThisMachine::directory_mark(""));
  EXPECT_FALSE(ThisMachine::directory_mark(" \n"));
}

TEST(ThisMachineBattery, OnlyASystemBatteryMakesTheComputerPortable) {
  struct Supply {
    std::string name, type, scope;  // scope "" = no scope file
  };
  struct Case {
    const char* what;
    std::vector<Supply> supplies;
    bool portable;
  };
  // Directory order is not specified, so with two batteries the mouse's may come first: it has to
  // be passed over without ending the search.
  const std::vector<Case> cases = {
      {"no power supplies", {}, false},
      {"mains only", {{"AC", "Mains", ""}}, false},
      {"a laptop battery", {{"AC", "Mains", ""}, {"BAT0", "Battery", ""}}, true},
      {"a battery that says it is the system's", {{"BAT1", "Battery", "System"}}, true},
      {"a mouse's battery", {{"hidpp_battery_0", "Battery", "Device"}}, false},
      {"a mouse beside the laptop battery", {{"hidpp_battery_0", "Battery", "Device"}, {"BAT0", "Battery", ""}}, true},
      {"a USB charger", {{"ucsi-source-psy", "USB", ""}}, false},
  };
  for (const auto& c : cases) {
    FakeRoot root;
    // Made even for a case without supplies, so that case covers an empty directory; the check
    // after the loop covers a missing one.
    fs::create_directories(root.path("sys/class/power_supply"));
    for (const auto& s : c.supplies) {
      root.write("sys/class/power_supply/" + s.name + "/type", s.type + "\n");
      if (!s.scope.empty()) root.write("sys/class/power_supply/" + s.name + "/scope", s.scope + "\n");
    }
    EXPECT_EQ(ThisMachine::has_internal_battery(root.path("sys")), c.portable) << c.what;
  }
  EXPECT_FALSE(ThisMachine::has_internal_battery("/nonexistent/kestrune-sys"));
}

// A listener of our own on a loopback address where nothing else listens.
int listen_on(const char* address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  // On failure the caller gets -1 and no open descriptor, so it can tell that the port is not to
  // be had and skip.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ThisMachineSetup, ReportsTheServicesThatAnswerAndTheBattery) {
  constexpr const char* kHost = "127.0.0.77";
  int ssh = listen_on(kHost, 22);
  int screen = listen_on(kHost, 5900);
  // Both ports are needed, so whichever socket did open is closed before the test is skipped.
  if (ssh < 0 || screen < 0) {
    if (ssh >= 0) ::close(ssh);
    if (screen >= 0) ::close(screen);
    GTEST_SKIP() << "ports 22 and 5900 cannot be bound on " << kHost << " (not permitted, or already served)";
  }
  ::close(ssh);  // only screen sharing answers
  FakeRoot root;
  root.write("sys/class/power_supply/BAT0/type", "Battery\n");
  // Only the two sources that `setup` uses are filled in; it touches neither the bus nor the
  // machine id.
  this_machine::Sources sources;
  sources.probe_host = kHost;
  sources.sysfs_root = root.path("sys");
  boost::asio::io_context io;
  auto setup = drive(io, ThisMachine::setup(sources, io.get_executor()), 30s);
  ::close(screen);
  // Port 5900 counts as answering although nothing calls accept: the kernel completes the
  // handshake for a listening socket. Port 22 was bound here and then closed, so it has no
  // listener and must not appear.
  EXPECT_EQ(setup, (this_machine::MachineSetup{{5900}, true}));
}

}  // namespace
