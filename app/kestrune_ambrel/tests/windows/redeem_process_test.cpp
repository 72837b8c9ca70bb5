// kestrune-ambrel with a display, as a process the user drives with keys: it
// opens no window at launch where a tray host shows its icon, and "Share This
// Computer" in its place (at launch and at each second start, which says so in
// a notice and ends with 0) where none does;
// beside the main product's helper it shows only its
// alert; `--redeem <link>` opens the window "Invite", Escape closes it (and,
// with no tray, "Share This Computer" opens in its place), a second start with a
// link hands it to the running copy, and SIGTERM ends the program with status 0. Each copy has its own home, settings, data and runtime folders and
// a private session bus (also standing in for the system bus); the display is
// the private Xvfb of run-under-xvfb.sh, and keys are typed with xdotool.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ambrel_address/ambrel_invitation.hpp"
#include "ambrel_program/ambrel_program.hpp"
#include "bus_fixture/bus_fixture.hpp"
#include "display_keys/display_keys.hpp"
#include "kr_test_paths.h"
#include "test_ca/test_ca.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using display_keys::type_into;
using display_keys::wait_for_windows;
using display_keys::windows_named;
using display_keys::windows_of;

class RedeemProcessTest : public ::testing::Test {
 protected:
  RedeemProcessTest() { ambrel_program::make_folders(dir_.path()); }

  // Starts the program on `bus` with `args`, its standard error on the pipe it reads.
  bus_fixture::Process start(const bus_fixture::PrivateBus& bus, const std::string& args) {
    return bus_fixture::spawn(
        ambrel_program::spawn_of(KR_AMBREL_PROGRAM, args, dir_.path(), bus.address(), bus.address()));
  }

  static int exit_status(bus_fixture::Process& p, std::string& out, std::chrono::milliseconds limit) {
    return ambrel_program::exit_status(p, out, limit);
  }

  fs::path settings() const { return dir_.path() / "config/kestrune-ambrel/com.brevanolt.kestrune.Ambrel.json"; }

  // Types Escape into the window titled `title` until it has closed (the content it opens with
  // may not take keys yet); whether it closed.
  static bool escape_closes(const std::string& title) {
    for (int attempt = 0; attempt < 60; ++attempt) {
      const auto shown = windows_named(title);
      if (shown.empty()) return true;
      if (!type_into(shown.front(), "", {"Escape"})) return false;
      for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(100ms);
        if (windows_named(title).empty()) return true;
      }
    }
    return false;
  }

  // Whether `out` holds `text` on a line of its own, logged as a notice: on standard error a line
  // carries its level; with a journal the answer is repeated there bare.
  static bool said_as_notice(const std::string& out, const std::string& text) {
    const auto at = out.find(text);
    if (at == std::string::npos) return false;
    const auto line = out.rfind('\n', at);
    const auto start = line == std::string::npos ? 0 : line + 1;
    const auto before = out.substr(start, at - start);
    return before.empty() || before.find(" notice ") != std::string::npos;
  }

  // Starts the program a second time on `bus`: it ends with 0 and says `notice` as a notice, and
  // no error.
  void expect_second_start_says(const bus_fixture::PrivateBus& bus, const std::string& notice) {
    auto second = start(bus, "");
    std::string out;
    EXPECT_EQ(exit_status(second, out, 60s), 0) << out;
    EXPECT_TRUE(said_as_notice(out, notice)) << out;
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
  }

  static std::string link(std::uint8_t fill) {
    return ambrel_address::AmbrelInvitation::fromRandomBytes(std::vector<std::uint8_t>(10, fill))->url();
  }

  test_ca::TempDir dir_;
};

TEST_F(RedeemProcessTest, ALinkOpensTheInviteWindowEscapeClosesItAndSigtermEndsTheProgramWithZero) {
  bus_fixture::PrivateBus bus;
  const auto first_link = link(3);
  auto app = start(bus, "--redeem '" + first_link + "'");
  ASSERT_TRUE(ambrel_program::wait_until_running(bus));
  ASSERT_TRUE(wait_for_windows("Invite", 1));
  const auto first = windows_named("Invite").front();
  // The link is a secret: no other user reads it in the list of processes.
  std::ifstream cmdline("/proc/" + std::to_string(app.pid()) + "/cmdline", std::ios::binary);
  const std::string shown((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  EXPECT_NE(shown.find("--redeem"), std::string::npos);
  EXPECT_EQ(shown.find(first_link.substr(first_link.find('#') + 1)), std::string::npos);

  // A second start with another link on its standard input hands it to the running copy and ends
  // with 0; the new link's window takes the place of the first.
  auto s = ambrel_program::spawn_of(KR_AMBREL_PROGRAM, "--redeem -", dir_.path(), bus.address(), bus.address());
  s.stdin_text = link(4) + "\n";
  auto second = bus_fixture::spawn(s);
  std::string second_out;
  EXPECT_EQ(exit_status(second, second_out, 60s), 0) << second_out;
  std::vector<std::string> windows;
  for (int i = 0; i < 600; ++i) {
    windows = windows_named("Invite");
    if (windows.size() == 1 && windows.front() != first) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(windows.size(), 1u);
  ASSERT_NE(windows.front(), first);

  ASSERT_TRUE(type_into(windows.front(), "", {"Escape"}));
  EXPECT_TRUE(wait_for_windows("Invite", 0));

  // No tray shows the icon on this display: the guest is not left with a program that has no
  // window, for Share This Computer opens in the tray's place (its reach switch and Quit).
  ASSERT_TRUE(wait_for_windows("Share This Computer", 1));
  EXPECT_EQ(windows_of(app.pid()), windows_named("Share This Computer"));
  ASSERT_FALSE(app.wait_status_for(0ms).has_value());
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  std::string out;
  EXPECT_EQ(exit_status(app, out, 60s), 0) << out;
  // It hosts without a discovery relay, so its leaving cannot be announced, and it says so.
  EXPECT_NE(out.find("left on signal 15; announcing its leaving "), std::string::npos) << out;
  EXPECT_EQ(out.find("after announcing its leaving"), std::string::npos) << out;
}

TEST_F(RedeemProcessTest, AStartOpensNoWindowWhereATrayHostShowsTheIcon) {
  std::ofstream(settings()) << R"({"ambrelPaused":true})";
  bus_fixture::PrivateBus bus;
  auto watcher = bus.start({bus_fixture::kDebianPython, "-m", "dbusmock", "--logfile", "/dev/null", "--template",
                            KR_WATCHER_TEMPLATE},
                           "org.kde.StatusNotifierWatcher");
  auto app = start(bus, "");
  // Launched: the hosting service it starts has confirmed the account (and, switched off, does
  // nothing more).
  bool launched = false;
  for (int i = 0; i < 600 && !launched; ++i) {
    std::ifstream in(settings());
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    launched = stored.find("ambrelConfirmedAccount") != std::string::npos;
    if (!launched) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(launched);
  EXPECT_EQ(windows_of(app.pid()), std::vector<std::string>{});

  // A second start only asks for the icon again: a notice, no error, and still no window.
  expect_second_start_says(bus, "Kestrune Ambrel is already running; this start only asked it to show its tray icon.");
  EXPECT_EQ(windows_of(app.pid()), std::vector<std::string>{});
  std::string out;
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(exit_status(app, out, 60s), 0) << out;
}

TEST_F(RedeemProcessTest, WithoutATrayHostEachStartOpensShareThisComputer) {
  // No tray watcher on the bus, and no tray on the display.
  bus_fixture::PrivateBus bus;
  auto app = start(bus, "");
  ASSERT_TRUE(wait_for_windows("Share This Computer", 1));
  EXPECT_EQ(windows_of(app.pid()), windows_named("Share This Computer"));
  // Once it hosts, the window shows the people list (a moment after the log says so), which
  // Escape closes.
  std::string out;
  ASSERT_TRUE(ambrel_program::wait_for_line(app, "Ambrel hosts this computer", out)) << out;
  EXPECT_NE(out.find("No tray is running"), std::string::npos) << out;
  ASSERT_TRUE(escape_closes("Share This Computer"));

  // A second start has the running copy open the window again, and says so in a notice: nothing
  // went wrong.
  expect_second_start_says(bus, "Kestrune Ambrel is already running; this start only brought its window "
                                "\u201cShare This Computer\u201d to the front.");
  ASSERT_TRUE(wait_for_windows("Share This Computer", 1));
  EXPECT_EQ(windows_of(app.pid()).size(), 1u);

  // Standing in for the tray, the window quits as the tray's Quit does (Ctrl+Q), with a last line.
  ASSERT_TRUE(type_into(windows_named("Share This Computer").front(), "", {"ctrl+q"}));
  EXPECT_EQ(exit_status(app, out, 60s), 0) << out;
  EXPECT_NE(out.find("Kestrune Ambrel quit; announcing its leaving "), std::string::npos) << out;
}

TEST_F(RedeemProcessTest, WithTheKeyringLockedAtStartTheWindowInTheTraysPlaceSaysSoAndCloses) {
  bus_fixture::PrivateBus bus;
  const auto keyring_home = dir_.path() / "keyring";
  fs::create_directories(keyring_home);
  auto keyring = bus.start_keyring(keyring_home);
  bus.lock_login_keyring();
  auto app = start(bus, "");
  ASSERT_TRUE(wait_for_windows("Share This Computer", 1));
  std::string out;
  ASSERT_TRUE(ambrel_program::wait_for_line(app, "Ambrel could not host", out)) << out;
  // It has a way out: Escape (or its close button) closes it, and the program runs on.
  EXPECT_TRUE(escape_closes("Share This Computer"));
  ASSERT_FALSE(app.wait_status_for(0ms).has_value());
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(exit_status(app, out, 60s), 0) << out;
}

TEST_F(RedeemProcessTest, BesideTheMainProductsHelperOnlyTheAlertShowsAndReturnEndsTheProgram) {
  bus_fixture::PrivateBus bus;
  auto helper = bus.start({bus_fixture::kDebianPython, "-m", "dbusmock", "--logfile", "/dev/null",
                           "com.brevanolt.kestrune.AmbrelHelper", "/", "com.brevanolt.kestrune.AmbrelHelper"},
                          "com.brevanolt.kestrune.AmbrelHelper");
  auto app = start(bus, "");
  std::vector<std::string> windows;
  for (int i = 0; i < 600 && windows.empty(); ++i) {
    windows = windows_of(app.pid());
    if (windows.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(windows.size(), 1u);
  ASSERT_TRUE(type_into(windows.front(), "", {"Return"}));
  std::string out;
  EXPECT_EQ(exit_status(app, out, 60s), 1) << out;
  // Nothing was started: no keys, no account confirmed, nothing published.
  EXPECT_FALSE(fs::exists(dir_.path() / "data/kestrune-ambrel/keys"));
  std::ifstream in(settings());
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored.find("ambrelConfirmedAccount"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("ambrelHelperHost"), std::string::npos) << stored;
}

}  // namespace
