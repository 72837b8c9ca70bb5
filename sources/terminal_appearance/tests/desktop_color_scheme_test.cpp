// The desktop's colour scheme against a desktop portal mock (python3-dbusmock
// with the portal's Settings template) on a private bus.
#include "terminal_appearance/desktop_color_scheme.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "bus_fixture/bus_fixture.hpp"
#include "coroutine_harness/drive.hpp"
#include "runtime/clock.hpp"
#include "kr_test_paths.h"

namespace {

using desktop_portal::AppearanceWatch;
using terminal_configuration::SystemColorScheme;
using State = AppearanceWatch::State;

// Runs a real AppearanceWatch against a mock portal on the test's own bus. Where a portal is
// wanted it is started before the watch, and the scheme is then derived from that watch; later
// changes go through the mock.
class DesktopColorSchemeTest : public ::testing::Test {
 protected:
  void start_portal(const std::string& color_scheme) {
    // An empty string leaves the setting out altogether; "1" gives {"color-scheme": ["u", 1]},
    // where u is the D-Bus code for uint32.
    const std::string settings =
        color_scheme.empty()
            ? "{}"
            : R"({"org.freedesktop.appearance": {"color-scheme": ["u", )" + color_scheme + "]}}";
    portal = bus.start({bus_fixture::kDebianPython, "-m", "dbusmock", "--template", KR_PORTAL_TEMPLATE, "-p",
                        "{\"settings\": " + settings + "}"},
                       desktop_portal::kPortalName);
  }
  void change(const std::string& value) {
    bus.call(desktop_portal::kPortalName, desktop_portal::kPortalPath,
             "org.freedesktop.DBus.Mock.ChangeSetting",
             {"string:org.freedesktop.appearance", "string:color-scheme", "variant:uint32:" + value});
  }
  std::unique_ptr<AppearanceWatch> watch(dbus::BusAddress address) {
    auto w = std::make_unique<AppearanceWatch>(std::move(address), io.get_executor());
    // Waiting until the state leaves Connecting makes the first get() read a settled answer, also
    // when no portal exists and the state becomes Absent.
    coroutine_harness::drive(io, w->state().wait_for([](const State& s) { return s != State::Connecting; }));
    return w;
  }
  SystemColorScheme wait_for(runtime::WatchReceiver<SystemColorScheme> rx, SystemColorScheme wanted) {
    return coroutine_harness::drive(
        io, rx.wait_for([wanted](const SystemColorScheme& s) { return s == wanted; }));
  }

  bus_fixture::PrivateBus bus;
  bus_fixture::Process portal;
  boost::asio::io_context io;
  runtime::ManualClock clock;
  // Declared after clock, which it is built from, so it is destroyed before it.
  runtime::ScopedClock scope{clock};
};

TEST_F(DesktopColorSchemeTest, FollowsThePortalsColorSchemeAndItsChanges) {
  start_portal("1");
  auto w = watch(dbus::BusAddress::at(bus.address()));
  auto scheme = terminal_appearance::desktop_color_scheme(*w);
  EXPECT_EQ(scheme.get(), SystemColorScheme::Dark);

  (void)scheme.get_and_update();
  // The order 2, 1, 0 flips the scheme at every step. Going from 2 straight to 0 would stay Light
  // and give the last wait nothing to prove.
  change("2");
  EXPECT_EQ(wait_for(scheme, SystemColorScheme::Light), SystemColorScheme::Light);
  change("1");
  EXPECT_EQ(wait_for(scheme, SystemColorScheme::Dark), SystemColorScheme::Dark);
  // No preference reads as light.
  change("0");
  EXPECT_EQ(wait_for(scheme, SystemColorScheme::Light), SystemColorScheme::Light);
}

TEST_F(DesktopColorSchemeTest, LightWithoutAPreferenceOrWithoutAPortal) {
  start_portal("2");
  // The temporary watch lives until the end of this full expression, so get() still reads from a
  // live one.
  EXPECT_EQ(terminal_appearance::desktop_color_scheme(*watch(dbus::BusAddress::at(bus.address()))).get(),
            SystemColorScheme::Light);
  portal = {};
  start_portal("");
  EXPECT_EQ(terminal_appearance::desktop_color_scheme(*watch(dbus::BusAddress::at(bus.address()))).get(),
            SystemColorScheme::Light);
  portal = {};
  auto none = watch(dbus::BusAddress::at(bus.address()));
  // Confirms that the Light below comes from having no portal rather than from a portal that
  // answered.
  EXPECT_EQ(none->state().get(), State::Absent);
  EXPECT_EQ(terminal_appearance::desktop_color_scheme(*none).get(), SystemColorScheme::Light);
}

}  // namespace
