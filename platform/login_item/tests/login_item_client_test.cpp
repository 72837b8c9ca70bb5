/*
 * Checks the login item client against a temporary home folder, a private bus and a clock that
 * moves only when a test advances it. The file tests write or register an entry and compare
 * status() with what is on disk. The unregister tests run the coroutine on the fixture's io
 * context, and either advance the clock past the wait, answer as the helper would, or name a bus
 * that does not exist.
 */
#include "login_item/login_item_client.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>

#include "bus_fixture/bus_fixture.hpp"
#include "coroutine_harness/drive.hpp"
#include "test_ca/test_ca.hpp"
#include "runtime/clock.hpp"
#include "switch_signal/notification_stream.hpp"

namespace {

using namespace std::chrono_literals;
using coroutine_harness::drive;
using login_item::AmbrelLoginItemClient;
using login_item::LoginItemErrc;
using login_item::LoginItemStatus;
namespace fs = std::filesystem;

// A temporary HOME with the helper program in it.
class LoginItemTest : public ::testing::Test {
 protected:
  // The script is never run; it only has to be a regular file with execute permission, which is
  // what status() and register_item() look for.
  fs::path install_helper(const std::string& name = "kestrune-ambrel-helper") {
    auto path = home / "apps" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // The autostart folder is passed in, so these tests do not touch the one of the user who runs
  // them. A bus address replaces the private bus when a test needs one that cannot be reached.
  AmbrelLoginItemClient client(fs::path helper, std::optional<std::string> bus_address = {}) {
    return AmbrelLoginItemClient(std::move(helper), dbus::BusAddress::at(bus_address.value_or(bus.address())),
                                 io.get_executor(), home / ".config" / "autostart");
  }
  // The file name is spelled out here and must match entry_path(); otherwise the client would find
  // no entry and report NotRegistered. Opening the stream truncates the file, so nothing of an
  // earlier entry remains.
  void write_entry(const std::string& text) {
    fs::create_directories(home / ".config" / "autostart");
    std::ofstream(home / ".config" / "autostart" / "com.brevanolt.kestrune.AmbrelHelper.desktop") << text;
  }

  // Must stay above home, which is initialised from it: members are built in the order of their
  // declaration.
  test_ca::TempDir temp;
  fs::path home = temp.path();
  // Drives the loop until the leave wait is armed: its deadline is the earliest (bus calls wait longer).
  bool leave_wait_armed() {
    for (int i = 0; i < 500; ++i) {
      // The comparison is exact, which works because the clock stands still while the loop is
      // driven.
      if (clock.next_deadline() == clock.now() + login_item::kLeaveWait) return true;
      coroutine_harness::drive_for(io, 20ms);
    }
    return false;
  }
  bus_fixture::PrivateBus bus;
  boost::asio::io_context io;
  // Declared before scope, which refers to it, so that it is built first and destroyed last.
  runtime::ManualClock clock;
  runtime::ScopedClock scope{clock};
};

// The awkward name goes through exec_value() on registering and exec_program() on reading; Enabled
// shows that both agree, since a path changed on the way would not be found.
TEST_F(LoginItemTest, StatusFollowsTheEntryAndItsProgram) {
  // Blanks, quotes, "$" and "%" stay part of the path through the entry's quoting.
  auto helper = install_helper("my \"helper\" $HOME 100% `x`\\y");
  auto item = client(helper);
  EXPECT_EQ(item.status(), LoginItemStatus::NotRegistered);
  ASSERT_TRUE(item.register_item());
  EXPECT_EQ(item.status(), LoginItemStatus::Enabled);
  struct stat st {};
  ASSERT_EQ(::stat(item.entry_path().c_str(), &st), 0);
  // Shows that the mode was widened from the 0600 that mkstemp() gives.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The entry stays behind without its program, which is NotFound and not NotRegistered.
  fs::remove(helper);
  EXPECT_EQ(item.status(), LoginItemStatus::NotFound);
}

// One client serves all the cases because status() reads the file anew each time. An entry that
// exists but yields no usable program is NotFound; only the hidden one counts as not registered.
TEST_F(LoginItemTest, EntriesWrittenByOthersAreReadAsTheDesktopReadsThem) {
  auto helper = install_helper();
  auto item = client(helper);
  struct Case {
    const char* what;
    std::string entry;
    LoginItemStatus status;
  };
  const std::vector<Case> cases = {
      {"a plain path with arguments", "[Desktop Entry]\nExec=" + helper.string() + " --headless\n",
       LoginItemStatus::Enabled},
      {"hidden: the desktop treats it as deleted", "[Desktop Entry]\nExec=" + helper.string() + "\nHidden=true\n",
       LoginItemStatus::NotRegistered},
      {"a relative program", "[Desktop Entry]\nExec=kestrune-ambrel-helper\n", LoginItemStatus::NotFound},
      {"no Exec", "[Desktop Entry]\nName=x\n", LoginItemStatus::NotFound},
      {"an unterminated quote", "[Desktop Entry]\nExec=\"" + helper.string() + "\n", LoginItemStatus::NotFound},
      {"Exec outside the entry's group", "[Other]\nExec=" + helper.string() + "\n", LoginItemStatus::NotFound},
  };
  for (const auto& c : cases) {
    write_entry(c.entry);
    EXPECT_EQ(item.status(), c.status) << c.what;
  }
}

TEST_F(LoginItemTest, RegisteringRefusesAHelperThatCannotStart) {
  auto missing = client(home / "apps" / "not-installed");
  auto r = missing.register_item();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(LoginItemErrc::HelperMissing));
  // The refusal comes before anything is written.
  EXPECT_FALSE(fs::exists(missing.entry_path()));
  auto relative = client("kestrune-ambrel-helper").register_item();
  ASSERT_FALSE(relative);
  EXPECT_TRUE(relative.error().is(LoginItemErrc::InvalidHelperPath));
  // This helper exists and is executable, so the line break is the only reason left to refuse it.
  auto line_break = client(install_helper("a\nb")).register_item();
  ASSERT_FALSE(line_break);
  EXPECT_TRUE(line_break.error().is(LoginItemErrc::InvalidHelperPath));
}

// Starts unregister() with no helper listening, waits until its timer is armed, and then moves the
// clock to the deadline. Advancing before the timer is armed would set the deadline later and
// leave the wait hanging.
TEST_F(LoginItemTest, UnregisterWaitsAtMostThreeSecondsForNobody) {
  auto item = client(install_helper());
  ASSERT_TRUE(item.register_item());
  auto task = runtime::spawn<diagnostics::Result<void>>(io.get_executor(), item.unregister());
  ASSERT_TRUE(leave_wait_armed());
  ASSERT_FALSE(task.is_finished());
  // The entry is deleted only after the wait, so it must still be there now.
  EXPECT_EQ(item.status(), LoginItemStatus::Enabled);
  clock.advance(login_item::kLeaveWait);
  auto r = drive(io, task.join(), 10s);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(item.status(), LoginItemStatus::NotRegistered);
  // Unregistering what is not registered is fine.
  task = runtime::spawn<diagnostics::Result<void>>(io.get_executor(), item.unregister());
  // The wait depends on the bus and not on the entry, so the second call arms it as well.
  ASSERT_TRUE(leave_wait_armed());
  clock.advance(login_item::kLeaveWait);
  EXPECT_TRUE(drive(io, task.join(), 10s));
}

// Plays the helper: hears one Leave and answers with Left. The parameters are taken by value
// because the coroutine runs as its own task and must own what it uses.
runtime::Awaitable<void> answer_one_leave(switch_signal::NotificationStream leave, dbus::BusAddress bus,
                                          runtime::Executor ex) {
  // Awaited into a local (docs/compiler-notes.md, "A `co_await` in an `if` condition followed by another `co_await` crashes").
  bool asked = co_await leave.next();
  if (asked) co_await switch_signal::post_notification(bus, ex, switch_signal::Notification::Left);
}

TEST_F(LoginItemTest, AHelperThatLeavesEndsTheWait) {
  auto item = client(install_helper());
  ASSERT_TRUE(item.register_item());
  auto address = dbus::BusAddress::at(bus.address());
  // The stream is registered before unregister() starts; a Leave posted earlier would go unheard.
  auto leave = drive(io, switch_signal::notification_stream(address, io.get_executor(),
                                                            switch_signal::Notification::Leave), 20s);
  ASSERT_TRUE(leave.registered());
  auto helper = runtime::spawn<void>(io.get_executor(), answer_one_leave(std::move(leave), address, io.get_executor()));
  // The clock never moves: only the helper's answer can end the wait.
  auto r = drive(io, item.unregister(), 20s);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(item.status(), LoginItemStatus::NotRegistered);
  // Lets the helper's task finish before the io context it runs on is destroyed.
  drive(io, helper.join(), 10s);
}

// With no bus the stream does not register, so the wait is skipped. The clock stands still here,
// so a wait would not end by itself.
TEST_F(LoginItemTest, WithoutABusUnregisterDoesNotWait) {
  auto item = client(install_helper(), "unix:path=/nonexistent/kestrune-test-bus");
  ASSERT_TRUE(item.register_item());
  auto r = drive(io, item.unregister(), 20s);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(item.status(), LoginItemStatus::NotRegistered);
}

TEST_F(LoginItemTest, TheUsersAutostartFolderFollowsXdgConfigHome) {
  const char* saved_config = std::getenv("XDG_CONFIG_HOME");
  const char* saved_home = std::getenv("HOME");
  // Copied before the first setenv(), which may invalidate the pointers that getenv() returned.
  std::string saved = saved_config ? saved_config : "";
  std::string saved_home_text = saved_home ? saved_home : "";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
  // The checks are EXPECT and not ASSERT, so a failure still reaches the lines that restore the
  // environment.
  EXPECT_EQ(AmbrelLoginItemClient::default_autostart_dir(), home / "cfg" / "autostart");
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  EXPECT_EQ(AmbrelLoginItemClient::default_autostart_dir(), home / ".config" / "autostart");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(AmbrelLoginItemClient::default_autostart_dir(), home / ".config" / "autostart");
  if (saved_config) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  if (saved_home) ::setenv("HOME", saved_home_text.c_str(), 1);
}

}  // namespace
