// kestrune-ambrel --headless hosting this computer from end to end, in one environment the test
// makes: a home and folders of its own; a private session bus with a keyring (gnome-keyring)
// and a notification server (dbusmock); a private system bus with logind and hostname1
// (dbusmock); the project's relay server and discovery relay; and echo services on 127.0.0.1:22 and
// 127.0.0.1:5900. Everything runs in a network namespace the test makes (loopback, and a link
// holding the default route to a second, empty namespace), so nothing leaves it. The other
// computers are ambrel_peer processes: an owner device with this computer's group key, and
// guests that redeem an invite. The whole process moves into the namespace, so each test runs
// in a process of its own (as CTest runs them); skipped, saying why, where namespaces cannot
// be made.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ambrel_address/ambrel_address.hpp"
#include "ambrel_hosting/ambrel_installation.hpp"
#include "ambrel_hosting/ambrel_keys.hpp"
#include "ambrel_hosting/helper_host.hpp"
#include "ambrel_program/ambrel_program.hpp"
#include "bus_fixture/bus_fixture.hpp"
#include "deployment/deployment.hpp"
#include "encoding/text.hpp"
#include "fixture_process/fixture_process.hpp"
#include "kr_test_paths.h"
#include "loopback_port/loopback_port.hpp"
#include "netns_lab/tests_inside.hpp"
#include "test_ca/test_ca.hpp"
#include "user_defaults/user_defaults.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixture_process::FixtureProcess;

constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kLogin1Path = "/org/freedesktop/login1";
constexpr const char* kHostname1 = "org.freedesktop.hostname1";
constexpr const char* kComputerName = "Ann's Studio";
constexpr auto kPeerLimit = 90s;

using netns_lab::unavailable;

// One notification the program posted: its summary and body, and whether it asked for a sound.
struct Notice {
  std::string summary;
  std::string body;
  bool sound = false;
  bool silent = false;  // asked for no sound
  bool operator==(const Notice&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Notice& n) {
  return os << "{" << n.summary << " | " << n.body << (n.sound ? " | sound" : "")
            << (n.silent ? " | silent" : "") << "}";
}

// The quoted strings of dbus-send's print of one value list, in order.
std::vector<std::string> quoted_strings(const std::string& text) {
  std::vector<std::string> out;
  const std::string mark = "string \"";
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
    at += mark.size();
    const auto end = text.find("\"\n", at);
    const auto stop = end == std::string::npos ? text.find('"', at) : end;
    out.push_back(text.substr(at, stop - at));
    at = stop;
  }
  return out;
}

class HostingEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!unavailable().empty()) GTEST_SKIP() << unavailable();
    // Run in one process (as the program runs them when started by hand), every test starts
    // without the switches another one set.
    for (const char* name : kTestSwitches) ASSERT_EQ(::getenv(name), nullptr) << name << " is set";
    ambrel_program::make_folders(dir_.path());
    fs::create_directories(dir_.path() / "keyring");

    // The deployment: the project's relay server and discovery relay, reached through the settings the
    // README documents; the program and every peer inherit them.
    deployed_.emplace(dir_, std::vector<std::string>{});

    // This computer's services: a terminal and a screen that echo.
    for (const char* port : {"22", "5900"}) {
      services_.push_back(std::make_unique<FixtureProcess>(
          fixture_process::fixture_program("media_echo"),
          std::vector<std::string>{"--address", "127.0.0.1", "--port", port, "--flows", "0"}));
    }

    // The desktop session: the keyring, the notification server.
    keyring_ = session_.start_keyring(dir_.path() / "keyring");
    notifications_ = session_.start({bus_fixture::kDebianPython, "-m", "dbusmock", "--logfile", "/dev/null",
                                     "--template", "notification_daemon"},
                                    kNotifications);
    // The system: logind, and hostname1 with this computer's name.
    logind_ = system_.start(
        {bus_fixture::kDebianPython, "-m", "dbusmock", "--logfile", "/dev/null", "--template", "logind"},
        kLogin1);
    hostnamed_ = system_.start({bus_fixture::kDebianPython, "-m", "dbusmock", "--logfile", "/dev/null",
                                kHostname1, "/org/freedesktop/hostname1", kHostname1},
                               kHostname1);
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"PrettyHostname", kComputerName},
                                      {"StaticHostname", "ann-studio"}}) {
      system_.call(kHostname1, "/org/freedesktop/hostname1", "org.freedesktop.DBus.Mock.AddProperty",
                   {std::string("string:") + kHostname1, "string:" + name, "variant:string:" + value});
    }
    // The keys are read through a store of the test's own on the same bus: its one connection is
    // made on first use, in this test's process.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session_.address().c_str(), 1);
  }

  void TearDown() override {
    peers_.clear();
    if (program_.pid() > 0) {
      std::string out;
      ambrel_program::terminate(program_, out);
      out_ += out;
    }
    // What the program said, for whoever reads a failure.
    if (HasFailure()) std::fprintf(stderr, "kestrune-ambrel said:\n%s", out_.c_str());
    for (const char* name : kTestSwitches) ::unsetenv(name);
  }

  // The program's test switches some tests set, for themselves alone.
  static constexpr const char* kTestSwitches[] = {"KR_TEST_RETRY_MS", "KR_TEST_RELAY_WAIT_MS"};

  fs::path settings() const {
    return dir_.path() / "config/kestrune-ambrel/com.brevanolt.kestrune.Ambrel.json";
  }

  // Starts the program as the README says, on this environment, and waits until its engine serves
  // and it has asked which services answer (a connection to each, counted as one stream).
  void start_program() {
    std::vector<int> before;
    for (std::size_t i = 0; i < services_.size(); ++i) before.push_back(services_[i] ? streams(i) : 0);
    program_ = bus_fixture::spawn(ambrel_program::spawn_of(KR_AMBREL_PROGRAM, "--headless", dir_.path(),
                                                           session_.address(), system_.address()));
    ASSERT_TRUE(ambrel_program::wait_until_running(session_));
    ASSERT_TRUE(ambrel_program::wait_for_line(program_, "Ambrel hosts this computer", out_)) << out_;
    for (std::size_t i = 0; i < services_.size(); ++i) {
      bool asked = services_[i] == nullptr;
      for (int k = 0; k < 1200 && !asked; ++k) {
        asked = streams(i) > before[i];
        if (!asked) std::this_thread::sleep_for(50ms);
      }
      ASSERT_TRUE(asked) << "service " << i << " was never asked";
    }
  }

  // What the program published about its host, as the share window reads it.
  std::optional<ambrel_hosting::AmbrelHelperHost> published() const {
    user_defaults::UserDefaults defaults(settings());
    return ambrel_hosting::helper_host(defaults);
  }
  std::string address() const {
    const auto host = published();
    return host ? host->host : std::string();
  }
  std::string host_key_text() const {
    const auto a = ambrel_address::AmbrelAddress::fromHost(address());
    return a ? a->description().substr(0, a->description().find('.')) : std::string();
  }

  // The group key this computer's owner devices share, from the keyring. The first owner-group
  // pass makes it just after the host serves, so this waits (at most a minute) for it.
  std::string group_key() {
    auto keychain =
        ambrel_hosting::AmbrelKeychainClient::secret_store(dir_.path() / "data/kestrune-ambrel/keys");
    for (int i = 0; i < 600; ++i) {
      for (auto& e : keychain.entries(ambrel_hosting::AmbrelKeyItem::Group)) {
        if (e.account == ambrel_hosting::AmbrelInstallation::standalone_account())
          return encoding::hex_encode(e.data);
      }
      drain();
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }

  // Another computer's device: an owner device with `group` (hex), else a guest with a group key
  // of its own.
  FixtureProcess& peer(const std::string& group = {}) {
    std::vector<std::string> args = {"--host", address()};
    if (!group.empty()) args.insert(args.end(), {"--group-key", group});
    return *peers_.emplace_back(
        std::make_unique<FixtureProcess>(fixture_process::fixture_program("ambrel_peer"), args, kPeerLimit));
  }

  // Reads what the program wrote meanwhile, so that its output never fills the pipe.
  void drain() {
    if (program_.pid() <= 0) return;
    for (int i = 0; i < 10'000; ++i) {
      auto line = program_.read_line(0ms);
      if (!line) break;
      out_ += *line + "\n";
    }
  }

  // A control line's answer: "ok ...", or "error ..." (also when the peer did not answer).
  std::string ask(FixtureProcess& p, const std::string& line) {
    drain();
    std::string answer;
    try {
      const auto rest = p.command(line, kPeerLimit);
      answer = rest.empty() ? "ok" : "ok " + rest;
    } catch (const std::exception& e) {
      const std::string what = e.what();
      const auto at = what.find(": error");
      answer = at == std::string::npos ? what : what.substr(at + 2);
    }
    drain();
    return answer;
  }

  // Whether `p` reads the host as online (`online` true) or not within a minute.
  bool reads_online(FixtureProcess& p, bool online) {
    const std::string want = online ? "ok online=yes" : "ok online=no";
    for (int i = 0; i < 60; ++i) {
      if (ask(p, "online") == want) return true;
      std::this_thread::sleep_for(1s);
    }
    return false;
  }

  // Whether the discovery relay holds a record of the host that says it is leaving (true), one
  // that names a relay (false), or none.
  std::optional<bool> leaving_recorded() {
    const auto hex = FixtureProcess::field(deployed_->discovery().command("stored " + host_key_text()), "hex");
    if (hex == "-") return std::nullopt;
    const auto payload = encoding::hex_decode(hex);
    // The signature (64 bytes) and the time (8), then the DNS message, whose answer count is the
    // 16-bit number at its byte 6: a leaving record has no answers.
    if (!payload || payload->size() < 72 + 12) return std::nullopt;
    return (*payload)[72 + 6] == 0 && (*payload)[72 + 7] == 0;
  }
  // Waits (at most a minute) until the host's record says it is leaving (`leaving`), or not.
  bool becomes_recorded(bool leaving) {
    for (int i = 0; i < 600; ++i) {
      drain();
      if (leaving_recorded() == leaving) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Sets the reach switch in the settings file, then posts the switch signal, as the README says.
  void reach_switch(bool on) {
    {
      user_defaults::UserDefaults defaults(settings());
      ASSERT_TRUE(defaults.set("ambrelPaused", !on));
    }
    bus_fixture::Spawn s;
    s.argv = {"dbus-send", "--session", "--type=signal", "/com/brevanolt/kestrune/ambrel",
              "Q4W7N2H8D5.com.brevanolt.kestrune.ambrel.switch"};
    s.env = {{"DBUS_SESSION_BUS_ADDRESS", session_.address()}};
    auto sent = bus_fixture::spawn(s);
    const auto status = sent.wait_status_for(20s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }

  // logind announcing a sleep (true) or the wake after it (false).
  void prepare_for_sleep(bool sleeping) {
    bus_fixture::Spawn s;
    s.argv = {bus_fixture::kDebianPython, "-c",
              "import dbus, sys\n"
              "bus = dbus.bus.BusConnection(sys.argv[1])\n"
              "logind = bus.get_object('org.freedesktop.login1', '/org/freedesktop/login1')\n"
              "logind.EmitSignal('org.freedesktop.login1.Manager', 'PrepareForSleep', 'b',\n"
              "                  [dbus.Boolean(sys.argv[2] == 'true')], "
              "dbus_interface='org.freedesktop.DBus.Mock')\n",
              system_.address(), sleeping ? "true" : "false"};
    auto sent = bus_fixture::spawn(s);
    const auto status = sent.wait_status_for(20s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  // The sleep inhibitors logind holds now.
  int sleep_inhibitors() const {
    const auto listing = system_.call(kLogin1, kLogin1Path, "org.freedesktop.login1.Manager.ListInhibitors");
    int n = 0;
    for (auto at = listing.find("\"sleep\""); at != std::string::npos; at = listing.find("\"sleep\"", at + 1))
      ++n;
    return n;
  }
  // logind notices a closed inhibitor on its own time: asked again for a bounded while.
  bool inhibitors_become(int n) {
    for (int i = 0; i < 600; ++i) {
      drain();
      if (sleep_inhibitors() == n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The streams a service accepted so far.
  int streams(std::size_t service) {
    return std::stoi(FixtureProcess::field(services_.at(service)->command("counts"), "streams"));
  }

  // Every notification posted so far, in order.
  std::vector<Notice> notices() const {
    const auto calls = session_.call(kNotifications, "/org/freedesktop/Notifications",
                                     "org.freedesktop.DBus.Mock.GetMethodCalls", {"string:Notify"});
    std::vector<Notice> out;
    // One call is its time, then its arguments: application, replaced id, icon, summary, body,
    // actions, hints, timeout.
    const std::string call_mark = "struct {";
    std::vector<std::size_t> starts;
    for (auto at = calls.find(call_mark); at != std::string::npos; at = calls.find(call_mark, at + 1)) {
      starts.push_back(at + call_mark.size());
    }
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const auto end = i + 1 < starts.size() ? starts[i + 1] : calls.size();
      const auto strings = quoted_strings(calls.substr(starts[i], end - starts[i]));
      if (strings.size() < 4) continue;
      Notice n{strings[2], strings[3]};
      for (std::size_t k = 4; k < strings.size(); ++k) {
        n.sound = n.sound || strings[k] == "sound-name";
        n.silent = n.silent || strings[k] == "suppress-sound";
      }
      out.push_back(n);
    }
    return out;
  }
  // What the program said so far in the lines that hold `text`, from `text` on, in order.
  std::vector<std::string> said(const std::string& text) {
    drain();
    std::vector<std::string> out;
    for (auto at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) {
      out.push_back(out_.substr(at, out_.find('\n', at) - at));
    }
    return out;
  }

  // Waits (at most a minute) until `n` has been posted `times` times.
  bool posted(const Notice& n, int times = 1) {
    for (int i = 0; i < 600; ++i) {
      drain();
      int seen = 0;
      for (const auto& each : notices()) seen += each == n ? 1 : 0;
      if (seen == times) return true;
      if (seen > times) return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  test_ca::TempDir dir_;
  std::optional<deployment::Deployment> deployed_;
  std::vector<std::unique_ptr<FixtureProcess>> services_;  // 22, then 5900
  bus_fixture::PrivateBus session_;
  bus_fixture::PrivateBus system_;
  bus_fixture::Process keyring_;
  bus_fixture::Process notifications_;
  bus_fixture::Process logind_;
  bus_fixture::Process hostnamed_;
  bus_fixture::Process program_;
  std::string out_;  // the program's output so far
  std::vector<std::unique_ptr<FixtureProcess>> peers_;
};

const Notice kOwnerSsh{"One of your devices", "is connected with Remote Login", true, false};
const Notice kOwnerScreen{"One of your devices", "is viewing your screen", true, false};
const Notice kOwnerLeft{"One of your devices", "has disconnected", false, true};

TEST_F(HostingEndToEnd, AnOwnerDeviceAndAGuestReachBothServicesAndTheOwnerIsToldOfEachSession) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_FALSE(address().empty());
  const auto group = group_key();
  ASSERT_EQ(group.size(), 64u);

  // The owner's other computer, with the group key: both services, each told with a sound.
  auto& owner = peer(group);
  ASSERT_TRUE(reads_online(owner, true));
  ASSERT_EQ(ask(owner, "open ssh 22"), "ok");
  EXPECT_EQ(ask(owner, "echo ssh hello terminal"), "ok");
  EXPECT_TRUE(posted(kOwnerSsh)) << ::testing::PrintToString(notices());
  ASSERT_EQ(ask(owner, "open screen 5900"), "ok");
  EXPECT_EQ(ask(owner, "echo screen hello screen"), "ok");
  EXPECT_TRUE(posted(kOwnerScreen)) << ::testing::PrintToString(notices());
  EXPECT_EQ(streams(0), 2);  // the probe at start, then the session
  EXPECT_EQ(streams(1), 2);

  // A guest redeems the owner's invite: offered under this computer's name, then both services,
  // each told under the guest's name.
  const auto invited = ask(owner, "invite 22,5900 week");
  ASSERT_EQ(invited.rfind("ok code=", 0), 0u) << invited;
  auto& guest = peer();
  const auto redeemed = ask(guest, "redeem " + FixtureProcess::field(invited, "code") + " Bea");
  EXPECT_EQ(redeemed, std::string("ok ports=22,5900 host_name=") + kComputerName);
  ASSERT_EQ(ask(guest, "open ssh 22"), "ok");
  EXPECT_EQ(ask(guest, "echo ssh guest terminal"), "ok");
  EXPECT_TRUE(posted({"Bea", "is connected with Remote Login", true, false}))
      << ::testing::PrintToString(notices());
  // A second login of the same guest is a connection more of the session she has open: not told.
  ASSERT_EQ(ask(guest, "open again 22"), "ok");
  EXPECT_EQ(ask(guest, "echo again a second login"), "ok");
  ASSERT_EQ(ask(guest, "open screen 5900"), "ok");
  EXPECT_EQ(ask(guest, "echo screen guest screen"), "ok");
  EXPECT_TRUE(posted({"Bea", "is viewing your screen", true, false})) << ::testing::PrintToString(notices());

  // Sessions that end are told without a sound.
  EXPECT_EQ(ask(owner, "close ssh"), "ok");
  EXPECT_TRUE(posted(kOwnerLeft)) << ::testing::PrintToString(notices());
  EXPECT_EQ(ask(guest, "close screen"), "ok");
  EXPECT_TRUE(posted({"Bea", "has disconnected", false, true})) << ::testing::PrintToString(notices());
  // Her terminal session closes with its last connection.
  EXPECT_EQ(ask(guest, "close ssh"), "ok");
  EXPECT_EQ(ask(guest, "close again"), "ok");
  EXPECT_TRUE(posted({"Bea", "has disconnected", false, true}, 2)) << ::testing::PrintToString(notices());
  // Each change told once: nothing was told twice.
  EXPECT_EQ(notices().size(), 7u) << ::testing::PrintToString(notices());

  // The log has a line as each session opens and as it closes, naming the person as the notices
  // do; the connections under them are not said at the usual level.
  EXPECT_EQ(said("Session "),
            (std::vector<std::string>{
                "Session opened: One of your devices is connected with Remote Login (Terminal and Files)",
                "Session opened: One of your devices is viewing your screen (Screen Sharing)",
                "Session opened: Bea is connected with Remote Login (Terminal and Files)",
                "Session opened: Bea is viewing your screen (Screen Sharing)",
                "Session closed: One of your devices has disconnected (Terminal and Files)",
                "Session closed: Bea has disconnected (Screen Sharing)",
                "Session closed: Bea has disconnected (Terminal and Files)",
            }))
      << out_;
  EXPECT_TRUE(said("admitted for group").empty()) << out_;

  // The other computers leave cleanly, with sessions still open: their clients closed while their
  // engines' threads still run.
  for (auto& p : peers_) {
    const auto status = p->finish(60s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << (status ? *status : -1);
  }
}

TEST_F(HostingEndToEnd, AKeyringUnlockedAfterTheStartGetsHostingAndTheOwnersKeysWithoutARestart) {
  // Locked before the program's first start: nothing is hosted, and an attempt says why in one line
  // (it could not save the keys it had to make).
  session_.lock_login_keyring();
  // The next attempt comes 2 s after a failed one instead of a minute.
  ::setenv("KR_TEST_RETRY_MS", "2000", 1);
  program_ = bus_fixture::spawn(
      ambrel_program::spawn_of(KR_AMBREL_PROGRAM, "--headless", dir_.path(), session_.address(), system_.address()));
  ASSERT_TRUE(ambrel_program::wait_until_running(session_));
  ASSERT_TRUE(ambrel_program::wait_for_line(program_, "Ambrel could not host", out_)) << out_;
  const auto failed = said("Ambrel could not host");
  ASSERT_EQ(failed.size(), 1u) << out_;
  EXPECT_TRUE(failed.front().starts_with(
      "Ambrel could not host: The keyring couldn\u2019t save Ambrel\u2019s key: the keyring is locked"))
      << failed.front();

  // Unlocked: the next attempt hosts, with the account's group key made, and the owner's devices
  // list the people and make invites: no restart.
  session_.unlock_login_keyring();
  ASSERT_TRUE(ambrel_program::wait_for_line(program_, "Ambrel hosts this computer", out_, 120s)) << out_;
  const auto group = group_key();
  ASSERT_EQ(group.size(), 64u);
  auto& owner = peer(group);
  ASSERT_TRUE(reads_online(owner, true));
  EXPECT_EQ(ask(owner, "people"), "ok guests=0 invites=0 names=");
  EXPECT_EQ(ask(owner, "invite 22 day").rfind("ok code=", 0), 0u);
  EXPECT_EQ(ask(owner, "people"), "ok guests=0 invites=1 names=");

  // Each failed attempt was one line, and no other line spoke of the locked keyring.
  const auto attempts = said("Ambrel could not host").size();
  EXPECT_EQ(said("the keyring is locked").size(), attempts) << out_;
  EXPECT_TRUE(said(" fault ").empty()) << out_;
}

TEST_F(HostingEndToEnd, ARemovedGuestsSessionEndsAndANewOneIsRefusedAlsoAfterARestartOnTheSameAddress) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  const auto host = address();
  ASSERT_FALSE(host.empty());
  const auto group = group_key();
  auto& owner = peer(group);
  ASSERT_TRUE(reads_online(owner, true));
  const auto invited = ask(owner, "invite 22 removed");
  ASSERT_EQ(invited.rfind("ok code=", 0), 0u) << invited;
  // The guest's group key stays with the test, for the guest's next computer after the restart.
  std::vector<std::uint8_t> guest_secret(32);
  for (std::size_t i = 0; i < guest_secret.size(); ++i) guest_secret[i] = static_cast<std::uint8_t>(0x40 + i);
  const auto guest_group = encoding::hex_encode(guest_secret);
  auto& guest = peer(guest_group);
  ASSERT_EQ(ask(guest, "redeem " + FixtureProcess::field(invited, "code") + " Cid"),
            std::string("ok ports=22 host_name=") + kComputerName);
  ASSERT_EQ(ask(guest, "open ssh 22"), "ok");
  ASSERT_EQ(ask(guest, "echo ssh before"), "ok");
  EXPECT_EQ(ask(owner, "people"), "ok guests=1 invites=0 names=Cid");

  // Removed: the open session ends, the owner is told, and a new session reaches nothing.
  ASSERT_EQ(ask(owner, "remove " + guest.value("group")), "ok");
  EXPECT_EQ(ask(guest, "ends ssh"), "ok");
  EXPECT_TRUE(posted({"Cid", "has disconnected", false, true})) << ::testing::PrintToString(notices());
  EXPECT_EQ(ask(owner, "people"), "ok guests=0 invites=0 names=");
  const int reached = streams(0);
  // The stream opens (nothing is answered before the host decides) and then ends unanswered.
  ASSERT_EQ(ask(guest, "open again 22"), "ok");
  EXPECT_EQ(ask(guest, "echo again refused"), "error ended");
  EXPECT_EQ(streams(0), reached);

  // SIGTERM: the leaving is recorded and the program ends with 0, saying how long it took.
  peers_.clear();
  std::string ended;
  EXPECT_EQ(ambrel_program::terminate(program_, ended), 0) << ended;
  EXPECT_NE(ended.find("left on signal 15 after announcing its leaving in"), std::string::npos) << ended;
  EXPECT_EQ(leaving_recorded(), true);
  // The removed guest's session was logged as closed, by the guest's name.
  EXPECT_NE((out_ + ended).find("Session closed: Cid has disconnected (Terminal and Files)"), std::string::npos)
      << out_ << ended;

  // Started again, on the same address: the owner's devices are in, the removed guest is not.
  out_.clear();
  ASSERT_NO_FATAL_FAILURE(start_program());
  EXPECT_EQ(address(), host);
  auto& owner_again = peer(group);
  ASSERT_TRUE(reads_online(owner_again, true));
  ASSERT_EQ(ask(owner_again, "open ssh 22"), "ok");
  EXPECT_EQ(ask(owner_again, "echo ssh after the restart"), "ok");
  const int reached_after = streams(0);
  auto& guest_again = peer(guest_group);
  ASSERT_EQ(ask(guest_again, "open ssh 22"), "ok");
  EXPECT_EQ(ask(guest_again, "echo ssh still refused"), "error ended");
  EXPECT_EQ(streams(0), reached_after);
  EXPECT_EQ(ask(owner_again, "people"), "ok guests=0 invites=0 names=");
}

TEST_F(HostingEndToEnd, SwitchedOffItLeavesAndEndsItsSessionsAndSwitchedOnItHostsTheSameAddress) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  const auto before = published();
  ASSERT_TRUE(before.has_value());
  auto& owner = peer(group_key());
  ASSERT_TRUE(reads_online(owner, true));
  ASSERT_EQ(ask(owner, "open ssh 22"), "ok");
  ASSERT_EQ(ask(owner, "echo ssh on"), "ok");
  ASSERT_TRUE(posted(kOwnerSsh)) << ::testing::PrintToString(notices());

  // Off (the file, then the signal): the leaving is recorded and the session ends, quietly.
  ASSERT_NO_FATAL_FAILURE(reach_switch(false));
  EXPECT_TRUE(becomes_recorded(true));
  EXPECT_EQ(ask(owner, "ends ssh"), "ok");
  EXPECT_TRUE(reads_online(owner, false));
  drain();
  EXPECT_EQ(out_.find("could not host"), std::string::npos) << out_;
  // Both services answered: nothing was said of them.
  EXPECT_EQ(out_.find("Nothing listens"), std::string::npos) << out_;
  // The published host stays, for the menu and the share window.
  EXPECT_EQ(published(), before);

  // On again, with the screen-sharing server gone meanwhile: the same address, online, and a
  // session is new again (the list was emptied when the host closed, so it is told again); what no
  // longer answers is said.
  services_[1].reset();
  ASSERT_NO_FATAL_FAILURE(reach_switch(true));
  ASSERT_TRUE(ambrel_program::wait_for_line(program_, "Ambrel hosts this computer", out_)) << out_;
  ASSERT_TRUE(ambrel_program::wait_for_line(program_,
                                            "Nothing listens on 127.0.0.1 port 5900: Screen Sharing reaches no one "
                                            "until a screen-sharing server listens there",
                                            out_))
      << out_;
  EXPECT_EQ(published(), before);
  EXPECT_TRUE(becomes_recorded(false));
  EXPECT_TRUE(reads_online(owner, true));
  ASSERT_EQ(ask(owner, "open back 22"), "ok");
  EXPECT_EQ(ask(owner, "echo back on again"), "ok");
  EXPECT_TRUE(posted(kOwnerSsh, 2)) << ::testing::PrintToString(notices());
  EXPECT_EQ(out_.find("could not host"), std::string::npos) << out_;
}

TEST_F(HostingEndToEnd, BeforeASleepTheLeavingIsRecordedWhileTheSleepWaitsAndAfterTheWakeItIsOnlineAgain) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  auto& owner = peer(group_key());
  ASSERT_TRUE(reads_online(owner, true));
  ASSERT_TRUE(inhibitors_become(1));

  // The discovery relay answers slowly: the sleep must wait for the answer.
  deployed_->discovery().command("delay 4000");
  ASSERT_NO_FATAL_FAILURE(prepare_for_sleep(true));
  ASSERT_TRUE(becomes_recorded(true));
  EXPECT_EQ(sleep_inhibitors(), 1) << "the sleep went on before the leaving was announced";
  EXPECT_TRUE(inhibitors_become(0));
  deployed_->discovery().command("delay 0");

  // Awake: announced here again, and the next sleep is held up again.
  ASSERT_NO_FATAL_FAILURE(prepare_for_sleep(false));
  EXPECT_TRUE(inhibitors_become(1));
  EXPECT_TRUE(becomes_recorded(false));
  EXPECT_TRUE(reads_online(owner, true));
  ASSERT_EQ(ask(owner, "open ssh 22"), "ok");
  EXPECT_EQ(ask(owner, "echo ssh awake"), "ok");
  drain();
  EXPECT_EQ(out_.find("could not announce sleep"), std::string::npos) << out_;
}

TEST_F(HostingEndToEnd, WithItsRelaysOutOfReachItSaysSoOnceAndKeepsTryingUntilOneAnswers) {
  const auto said = [this] {
    std::size_t n = 0;
    for (auto at = out_.find("could not reach any relay"); at != std::string::npos;
         at = out_.find("could not reach any relay", at + 1)) {
      ++n;
    }
    return n;
  };
  // The README's command without settings of its own: the built-in relays, whose names exist
  // nowhere. The line names each and says so, in words.
  deployment::Deployment::clear_environment();
  // No relay answers at any time here, so what the host says does not depend on when it is asked:
  // the program asks after 2 s instead of 30.
  ::setenv("KR_TEST_RELAY_WAIT_MS", "2000", 1);
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_TRUE(ambrel_program::wait_for_line(program_, "could not reach any relay", out_, 120s)) << out_;
  const auto from = out_.find("could not reach any relay");
  const auto line = out_.substr(from, out_.find('\n', from) - from);
  EXPECT_NE(line.find("https://relay-eu.pellok.invalid/: its name relay-eu.pellok.invalid does not exist; "),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find('{'), std::string::npos) << line;
  std::string ended;
  EXPECT_EQ(ambrel_program::terminate(program_, ended), 0) << ended;
  out_ += ended;
  EXPECT_EQ(said(), 1u) << out_;
  EXPECT_EQ(out_.find("could not host"), std::string::npos) << out_;

  // Its own relay, down until the program has said so: then it answers, and the host reaches it.
  deployed_->point_environment();
  deployed_->relay().kill();
  out_.clear();
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_TRUE(ambrel_program::wait_for_line(program_, "could not reach any relay", out_, 120s)) << out_;
  EXPECT_NE(out_.find(deployed_->relay().https_url() + ": nothing accepts connections at 127.0.0.1:"),
            std::string::npos)
      << out_;
  auto& owner = peer(group_key());
  EXPECT_EQ(ask(owner, "online"), "ok online=no");
  deployed_->relay().start();
  ASSERT_TRUE(reads_online(owner, true)) << out_;
  ASSERT_EQ(ask(owner, "open ssh 22"), "ok");
  EXPECT_EQ(ask(owner, "echo ssh through the relay that came back"), "ok");
  drain();
  EXPECT_EQ(said(), 1u) << out_;
  EXPECT_EQ(out_.find("could not host"), std::string::npos) << out_;
}

TEST_F(HostingEndToEnd, ARelayThatAcceptsNoRelayConnectionAndADiscoveryRelayThatDoesNotAnswerAreEachToldInOneLine) {
  // The relay answers its probes (so it is chosen as home) but refuses every relay connection;
  // nothing listens where the discovery relay should be.
  EXPECT_EQ(deployed_->relay().command("refuse on").find("error"), std::string::npos);
  const std::uint16_t port = loopback_port::unanswered();
  ASSERT_NE(port, 0);
  const std::string silent = "https://127.0.0.1:" + std::to_string(port) + "/beacon";
  ::setenv("KR_DISCOVERY_RELAY", silent.c_str(), 1);

  ASSERT_NO_FATAL_FAILURE(start_program());
  const std::string relay_line = "Ambrel could not reach any relay";
  const std::string discovery_line = "Ambrel could not publish this computer on the discovery relay";
  ASSERT_TRUE(ambrel_program::wait_for_line(program_, relay_line, out_, 120s)) << out_;
  ASSERT_TRUE(ambrel_program::wait_for_line(program_, discovery_line, out_, 120s)) << out_;
  std::string ended;
  EXPECT_EQ(ambrel_program::terminate(program_, ended), 0) << ended;
  out_ += ended;
  const auto line_of = [this](const std::string& start) {
    const auto from = out_.find(start);
    return from == std::string::npos ? std::string() : out_.substr(from, out_.find('\n', from) - from);
  };
  // Each names its server and what went wrong there, once.
  const auto relay = line_of(relay_line);
  // A named string on the right (docs/compiler-notes.md, "-Wrestrict on a string literal plus a
  // temporary std::string").
  const std::string relay_url = deployed_->relay().https_url();
  EXPECT_NE(relay.find("(" + relay_url + ": it refuses relay connections (it answered 503 Service Unavailable))"),
            std::string::npos)
      << relay;
  const auto discovery = line_of(discovery_line);
  EXPECT_NE(discovery.find("(" + silent + ": nothing accepts connections at 127.0.0.1:" + std::to_string(port) + ")"),
            std::string::npos)
      << discovery;
  EXPECT_EQ(out_.find(relay_line, out_.find(relay_line) + 1), std::string::npos) << out_;
  EXPECT_EQ(out_.find(discovery_line, out_.find(discovery_line) + 1), std::string::npos) << out_;
  EXPECT_EQ(out_.find("could not host"), std::string::npos) << out_;
}

}  // namespace

int main(int argc, char** argv) { return netns_lab::run_tests_inside(argc, argv, "e2e", "h"); }
