#include "polkit/authority.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "bus_fixture/bus_fixture.hpp"
#include "coroutine_harness/drive.hpp"
#include "kr_test_paths.h"
#include "runtime/clock.hpp"

namespace {

using namespace std::chrono_literals;
using coroutine_harness::drive;

constexpr const char* kPolkit = "org.freedesktop.PolicyKit1";
constexpr const char* kPath = "/org/freedesktop/PolicyKit1/Authority";

class AuthorityTest : public ::testing::Test {
 protected:
  void start_polkit() {
    polkitd = bus.start({bus_fixture::kDebianPython, "-m", "dbusmock", "--template", "polkitd"}, kPolkit);
    // The template has no CancelCheckAuthorization; add one that only records its calls.
    mock("AddMethod", {"string:org.freedesktop.PolicyKit1.Authority", "string:CancelCheckAuthorization", "string:s",
                       "string:", "string:"});
  }
  std::string mock(const std::string& method, std::vector<std::string> args = {}) {
    return bus.call(kPolkit, kPath, "org.freedesktop.DBus.Mock." + method, args);
  }
  // Runs the io context until the mock holds the check's call unanswered. The bound only keeps
  // a broken check from hanging the test; a busy machine stays far inside it.
  static constexpr int kSlices = 3000;
  bool drive_until_hanging() {
    for (int i = 0; i < kSlices; ++i) {
      coroutine_harness::drive_for(io, 20ms);
      if (mock("HaveHangingCalls").find("true") != std::string::npos) return true;
    }
    return false;
  }
  polkit::Authority authority() { return polkit::Authority(dbus::BusAddress::at(bus.address()), io.get_executor()); }

  bus_fixture::PrivateBus bus;
  bus_fixture::Process polkitd;
  boost::asio::io_context io;
  runtime::ManualClock clock;
  runtime::ScopedClock scope{clock};
};

TEST_F(AuthorityTest, TrueOnlyForTheAllowedAction) {
  start_polkit();
  mock("SetAllowed", {"array:string:" + std::string(polkit::kAuthenticateOwnerAction)});
  auto a = authority();
  auto owner = drive(io, a.check(std::string(polkit::kAuthenticateOwnerAction), "invite someone to studio"));
  ASSERT_TRUE(owner) << owner.error().report();
  EXPECT_TRUE(*owner);
  auto other = drive(io, a.check(std::string(polkit::kAuthenticateAction), "invite someone to studio"));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(polkit::AuthorityErrc::NotAllowed)) << other.error().report();
  // The reason travels in the details, and the subject is this process.
  auto calls = mock("GetMethodCalls", {"string:CheckAuthorization"});
  EXPECT_NE(calls.find("invite someone to studio"), std::string::npos) << calls;
  EXPECT_NE(calls.find("unix-process"), std::string::npos) << calls;
}

TEST_F(AuthorityTest, DeniedByDefault) {
  // The rules refuse without a challenge, asked with interaction and without: nothing could
  // have been asked of the person, so the refusal is an error that says so.
  start_polkit();
  auto r = drive(io, authority().check(std::string(polkit::kAuthenticateOwnerAction), "invite someone to studio"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(polkit::AuthorityErrc::NotAllowed)) << r.error().report();
  EXPECT_NE(r.error().to_string().find("Sign in there, then try again."), std::string::npos);
}

// polkit's answers beyond yes and no, from an authority whose CheckAuthorization answers as
// polkitd does (its second argument is the action, its fourth the flags).
TEST_F(AuthorityTest, EachWayPolkitCannotAskIsAnErrorAndARefusedPromptIsFalse) {
  polkitd = bus.start({bus_fixture::kDebianPython, "-m", "dbusmock", "--logfile", "/dev/null", kPolkit, kPath,
                       "org.freedesktop.PolicyKit1.Authority"},
                      kPolkit);
  const struct {
    const char* name;
    const char* code;
    std::optional<polkit::AuthorityErrc> error;  // nothing: the answer is false
  } cases[] = {
      {"action not registered",
       "raise dbus.exceptions.DBusException('Action %s is not registered' % args[1], "
       "name='org.freedesktop.PolicyKit1.Error.Failed')",
       polkit::AuthorityErrc::ActionNotRegistered},
      {"no agent to take the challenge", "ret = (False, True, {})", polkit::AuthorityErrc::NoAgent},
      {"the prompt dismissed", "ret = (False, False, {'polkit.dismissed': 'true'})", std::nullopt},
      {"a wrong password", "ret = (False, args[3] == 0, {})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mock("AddMethod", {"string:org.freedesktop.PolicyKit1.Authority", "string:CheckAuthorization",
                       "string:(sa{sv})sa{ss}us", "string:(bba{ss})", std::string("string:") + c.code});
    auto r = drive(io, authority().check(std::string(polkit::kAuthenticateOwnerAction), "invite someone to studio"));
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().report();
      EXPECT_FALSE(*r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*c.error)) << r.error().report();
    if (*c.error == polkit::AuthorityErrc::ActionNotRegistered) {
      EXPECT_EQ(r.error().detail(), "Action com.brevanolt.kestrune.ambrel.authenticate-owner is not registered");
      // The command for root installs the policy of the source's folder where polkit reads it.
      const std::string text = r.error().to_string();
      const std::string command = "\u201cinstall -m 0644 ";
      const auto from = text.find(command);
      ASSERT_NE(from, std::string::npos) << text;
      const auto file_at = from + command.size();
      const auto file_end = text.find(' ', file_at);
      ASSERT_NE(file_end, std::string::npos) << text;
      const auto file = text.substr(file_at, file_end - file_at);
      std::ifstream policy(std::filesystem::path(KR_SOURCE_ROOT) / file);
      const std::string declared((std::istreambuf_iterator<char>(policy)), std::istreambuf_iterator<char>());
      EXPECT_NE(declared.find("<action id=\"" + std::string(polkit::kAuthenticateOwnerAction) + "\">"),
                std::string::npos)
          << file;
      const std::string folder = " /usr/share/polkit-1/actions/\u201d";
      EXPECT_EQ(text.compare(file_end, folder.size(), folder), 0) << text;
    }
  }
}

TEST_F(AuthorityTest, CancellingWithdrawsThePrompt) {
  start_polkit();
  mock("SetAllowed", {"array:string:" + std::string(polkit::kAuthenticateOwnerAction)});
  mock("SimulateHang", {"boolean:true"});
  auto a = authority();
  auto task = runtime::spawn<diagnostics::Result<bool>>(
      io.get_executor(), a.check(std::string(polkit::kAuthenticateOwnerAction), "invite someone to studio"));
  ASSERT_TRUE(drive_until_hanging());
  ASSERT_FALSE(task.is_finished());
  task.abort();
  auto end = drive(io, task.wait());
  EXPECT_TRUE(end.cancelled());
  // The withdrawal reaches polkit with the check's cancellation id.
  std::string calls;
  for (int i = 0; i < kSlices && calls.find("kestrune-") == std::string::npos; ++i) {
    coroutine_harness::drive_for(io, 20ms);
    calls = mock("GetMethodCalls", {"string:CancelCheckAuthorization"});
  }
  EXPECT_NE(calls.find("kestrune-"), std::string::npos) << calls;
}

TEST_F(AuthorityTest, APromptLeftOpenTimesOutAsAnError) {
  start_polkit();
  mock("SimulateHang", {"boolean:true"});
  auto a = authority();
  auto task = runtime::spawn<diagnostics::Result<bool>>(
      io.get_executor(), a.check(std::string(polkit::kAuthenticateOwnerAction), "invite someone to studio"));
  ASSERT_TRUE(drive_until_hanging());
  clock.advance(polkit::kPromptTimeout);
  auto r = drive(io, task.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(dbus::BusErrc::TimedOut));
}

TEST_F(AuthorityTest, NoAuthorityIsAnErrorThatSaysWhatIsMissing) {
  // A bus without polkit, and no bus at all.
  auto on_bus = drive(io, authority().check(std::string(polkit::kAuthenticateOwnerAction), "x"));
  ASSERT_FALSE(on_bus);
  EXPECT_TRUE(on_bus.error().is(polkit::AuthorityErrc::NoAuthority)) << on_bus.error().report();
  polkit::Authority nowhere(dbus::BusAddress::at("unix:path=/nonexistent/kestrune-test-bus"), io.get_executor());
  auto no_bus = drive(io, nowhere.check(std::string(polkit::kAuthenticateOwnerAction), "x"));
  ASSERT_FALSE(no_bus);
  EXPECT_TRUE(no_bus.error().is(polkit::AuthorityErrc::NoSystemBus)) << no_bus.error().report();
}

}  // namespace
