#include "polkit/authority.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "bus_fixture/bus_fixture.hpp"
#include "coroutine_harness/drive.hpp"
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
  ASSERT_TRUE(other) << other.error().report();
  EXPECT_FALSE(*other);
  // The reason travels in the details, and the subject is this process.
  auto calls = mock("GetMethodCalls", {"string:CheckAuthorization"});
  EXPECT_NE(calls.find("invite someone to studio"), std::string::npos) << calls;
  EXPECT_NE(calls.find("unix-process"), std::string::npos) << calls;
}

TEST_F(AuthorityTest, DeniedByDefault) {
  start_polkit();
  auto r = drive(io, authority().check(std::string(polkit::kAuthenticateOwnerAction), "invite someone to studio"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(AuthorityTest, CancellingWithdrawsThePrompt) {
  start_polkit();
  mock("SetAllowed", {"array:string:" + std::string(polkit::kAuthenticateOwnerAction)});
  mock("SimulateHang", {"boolean:true"});
  auto a = authority();
  auto task = runtime::spawn<diagnostics::Result<bool>>(
      io.get_executor(), a.check(std::string(polkit::kAuthenticateOwnerAction), "invite someone to studio"));
  coroutine_harness::drive_for(io, 200ms);
  ASSERT_FALSE(task.is_finished());
  ASSERT_NE(mock("HaveHangingCalls").find("true"), std::string::npos);
  task.abort();
  auto end = drive(io, task.wait());
  EXPECT_TRUE(end.cancelled());
  // The withdrawal reaches polkit with the check's cancellation id.
  std::string calls;
  for (int i = 0; i < 100 && calls.find("kestrune-") == std::string::npos; ++i) {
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
  coroutine_harness::drive_for(io, 200ms);
  clock.advance(polkit::kPromptTimeout);
  auto r = drive(io, task.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(dbus::BusErrc::TimedOut));
}

TEST_F(AuthorityTest, NoAuthorityIsFalse) {
  // A bus without polkit, and no bus at all.
  auto on_bus = drive(io, authority().check(std::string(polkit::kAuthenticateOwnerAction), "x"));
  ASSERT_TRUE(on_bus) << on_bus.error().report();
  EXPECT_FALSE(*on_bus);
  polkit::Authority nowhere(dbus::BusAddress::at("unix:path=/nonexistent/kestrune-test-bus"), io.get_executor());
  auto no_bus = drive(io, nowhere.check(std::string(polkit::kAuthenticateOwnerAction), "x"));
  ASSERT_TRUE(no_bus);
  EXPECT_FALSE(*no_bus);
}

}  // namespace
