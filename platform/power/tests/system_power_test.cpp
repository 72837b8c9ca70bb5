/*
 * Runs SystemPower against a python-dbusmock logind on a private bus and watches the effect from
 * logind's side, by counting the sleep inhibitors it lists. Signals are emitted through the mock's
 * own interface over a separate connection, and the coroutines are driven to completion on one
 * io_context with a time limit. The tests cover a full cycle of sleep and wake, dropping the
 * events, and the error given for each way that opening can fail.
 */
#include "power/system_power.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "bus_fixture/bus_fixture.hpp"
#include "coroutine_harness/drive.hpp"
#include "dbus/errors.hpp"

namespace {

using namespace std::chrono_literals;
using coroutine_harness::drive;
using power::SystemPower;

constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";

class SystemPowerTest : public ::testing::Test {
 protected:
  void start_logind() {
    logind = bus.start({bus_fixture::kDebianPython, "-m", "dbusmock", "--template", "logind"}, kLogin1);
  }
  dbus::BusAddress address() const { return dbus::BusAddress::at(bus.address()); }
  diagnostics::Result<SystemPower> events() { return drive(io, SystemPower::events(address(), io.get_executor()), 20s); }

  // logind announcing a sleep (true) or the wake after it (false).
  void prepare_for_sleep(bool sleeping) {
    auto c = drive(io, dbus::BusConnection::open(address(), io.get_executor()), 20s);
    ASSERT_TRUE(c) << c.error().report();
    dbus::MethodCall emit{kLogin1, kPath, "org.freedesktop.DBus.Mock", "EmitSignal", [sleeping](dbus::MessageWriter& w) {
                            w.append_string("org.freedesktop.login1.Manager").append_string("PrepareForSleep");
                            // The mock takes the signal's signature ("b") and then its arguments
                            // as an array of variants; here that is one variant holding the
                            // Boolean that next() reads.
                            w.append_string("b").open('a', "v").open('v', "b").append_bool(sleeping).close().close();
                          }};
    auto r = drive(io, (*c)->call(std::move(emit)), 20s);
    ASSERT_TRUE(r) << r.error().report();
  }
  // Counts the quoted word in the printed listing, not parsed entries. Only an inhibitor for
  // exactly "sleep" adds to it; one for "shutdown:sleep" would not, as no quote stands right
  // before its "sleep".
  int sleep_inhibitors() {
    auto listing = bus.call(kLogin1, kPath, "org.freedesktop.login1.Manager.ListInhibitors");
    int n = 0;
    for (auto at = listing.find("\"sleep\""); at != std::string::npos; at = listing.find("\"sleep\"", at + 1)) ++n;
    return n;
  }
  // logind notices a closed inhibitor on its own time: ask again for a bounded while.
  bool inhibitors_become(int n) {
    // 200 tries with 10 ms between them wait at least 2 seconds in all, plus the time of the
    // calls, before giving up.
    for (int i = 0; i < 200; ++i) {
      if (sleep_inhibitors() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::optional<SystemPower::Event> next(SystemPower& p) { return drive(io, p.next(), 10s); }

  // Members are destroyed in reverse order, so the io_context and the mock go before the bus they
  // use.
  bus_fixture::PrivateBus bus;
  bus_fixture::Process logind;
  boost::asio::io_context io;
};

// The inhibitor count follows the cycle: 1 after opening, still 1 once the sleep is announced, 0
// after `proceed`, 1 after the wake, 1 at the second announcement and 0 when that event is
// dropped.
TEST_F(SystemPowerTest, SleepWaitsForProceedAndWakeTakesANewInhibitor) {
  start_logind();
  auto power = events();
  ASSERT_TRUE(power);
  ASSERT_TRUE(inhibitors_become(1));
  EXPECT_NE(bus.call(kLogin1, kPath, "org.freedesktop.login1.Manager.ListInhibitors").find("\"delay\""),
            std::string::npos);

  prepare_for_sleep(true);
  auto sleep = next(*power);
  ASSERT_TRUE(sleep);
  // Points into `sleep`, which therefore has to stay alive and unchanged while `will` is used.
  auto* will = std::get_if<SystemPower::WillSleep>(&*sleep);
  ASSERT_NE(will, nullptr);
  // Until the consumer proceeds, the sleep is held up.
  EXPECT_EQ(sleep_inhibitors(), 1);
  // Called twice on purpose: the second call must find the descriptor already given up and do
  // nothing.
  will->proceed();
  will->proceed();
  EXPECT_TRUE(inhibitors_become(0));

  prepare_for_sleep(false);
  auto wake = next(*power);
  ASSERT_TRUE(wake);
  EXPECT_TRUE(std::holds_alternative<SystemPower::DidWake>(*wake));
  EXPECT_TRUE(inhibitors_become(1));

  // The next sleep is held up again, by the new inhibitor.
  prepare_for_sleep(true);
  auto again = next(*power);
  ASSERT_TRUE(again && std::holds_alternative<SystemPower::WillSleep>(*again));
  EXPECT_EQ(sleep_inhibitors(), 1);
  again.reset();  // dropped without proceeding: the sleep goes on all the same
  EXPECT_TRUE(inhibitors_become(0));
}

// Here no sleep has been announced, so the inhibitor is still inside SystemPower and its
// destructor is what closes it.
TEST_F(SystemPowerTest, DroppingTheEventsNeverHoldsUpASleep) {
  start_logind();
  {
    auto power = events();
    ASSERT_TRUE(power);
    ASSERT_TRUE(inhibitors_become(1));
  }
  EXPECT_TRUE(inhibitors_become(0));
}

// Each case makes opening fail at a different point and checks both the error's code and its text.
// A mock without Inhibit answers with an error name that has no PowerErrc, so that case expects
// the bus's error itself.
TEST_F(SystemPowerTest, NothingWithoutLogindOrItsInhibitorAndSaysWhyInWords) {
  using power::PowerErrc;
  // How logind's Inhibit answers in each case: a mock logind whose Inhibit runs `inhibit`; none
  // without it.
  const struct {
    const char* name;
    std::optional<std::string> inhibit;  ///< Python, as dbusmock runs it; nothing: no Inhibit at all
    bool logind;
    std::optional<PowerErrc> said;  ///< nothing: the bus's own error
    const char* text;
  } cases[] = {
      {"no logind", std::nullopt, false, PowerErrc::NoLogind, "logind is not running on this computer."},
      {"a logind that refuses the inhibitor",
       "raise dbus.exceptions.DBusException('Permission denied', "
       "name='org.freedesktop.DBus.Error.AccessDenied')",
       true, PowerErrc::NotAllowed, "logind does not let this user delay a sleep."},
      {"a logind that ends before it answers", "import os; os._exit(0)", true, PowerErrc::NoAnswer,
       "logind did not answer."},
      {"a logind without Inhibit", std::nullopt, true, std::nullopt,
       "The D-Bus peer answered with an error."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus_fixture::Process mock;
    if (c.logind) {
      mock = bus.start(
          {bus_fixture::kDebianPython, "-m", "dbusmock", kLogin1, kPath, "org.freedesktop.login1.Manager"},
          kLogin1);
      if (c.inhibit) {
        // "ssss" is the signature of the four strings that are sent to Inhibit, and "h" that of
        // the descriptor it would return; the last argument is the Python body that the mock runs.
        bus.call(kLogin1, kPath, "org.freedesktop.DBus.Mock.AddMethod",
                 {"string:org.freedesktop.login1.Manager", "string:Inhibit", "string:ssss", "string:h",
                  "string:" + *c.inhibit});
      }
    }
    auto failed = events();
    ASSERT_FALSE(failed);
    if (c.said) {
      EXPECT_TRUE(failed.error().is(*c.said)) << failed.error().report();
      // The bus's own words stay with it, for whoever reads the whole report.
      ASSERT_NE(failed.error().source(), nullptr);
      // This holds for the case of no answer too: when the mock exits in the middle of the call,
      // the failure arrives as an error reply from the bus, not as a local timeout.
      EXPECT_TRUE(failed.error().source()->is(dbus::BusErrc::RemoteError)) << failed.error().report();
    } else {
      EXPECT_TRUE(failed.error().is(dbus::BusErrc::RemoteError)) << failed.error().report();
    }
    EXPECT_EQ(failed.error().to_string(), c.text);
    mock.stop();
    // The next case reuses the same bus and name, so the name has to be free first, or that case
    // could reach the mock of this one.
    ASSERT_TRUE(bus.wait_for_owner(kLogin1, false));
  }
  // No socket exists at this path, so opening the connection fails before logind is looked for.
  auto nowhere = dbus::BusAddress::at("unix:path=/nonexistent/kestrune-test-bus");
  auto no_bus = drive(io, SystemPower::events(nowhere, io.get_executor()), 20s);
  ASSERT_FALSE(no_bus);
  EXPECT_TRUE(no_bus.error().is(PowerErrc::NoSystemBus)) << no_bus.error().report();
  EXPECT_TRUE(no_bus.error().has_cause(dbus::BusErrc::NoBus)) << no_bus.error().report();
  EXPECT_EQ(no_bus.error().to_string(),
            "This computer\u2019s system bus is not running, so logind cannot be asked.");
}

}  // namespace
