// The appearance watch against a desktop portal mock (python3-dbusmock with our
// Settings template) on a private bus.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "bus_fixture/bus_fixture.hpp"
#include "coroutine_harness/drive.hpp"
#include "desktop_portal/appearance_watch.hpp"
#include "kr_test_paths.h"
#include "runtime/clock.hpp"

namespace {

using namespace std::chrono_literals;
using coroutine_harness::drive;
using desktop_portal::Appearance;
using desktop_portal::AppearanceWatch;
using State = AppearanceWatch::State;

// Gives each test its own bus and io_context; the portal runs only in tests that call
// start_portal(), which must come before watch() so that the first read finds it.
class AppearanceWatchTest : public ::testing::Test {
 protected:
  // The text is pasted in as a JSON object, so "{}" becomes {"settings": {}}.
  void start_portal(const std::string& settings_json) {
    portal = bus.start({bus_fixture::kDebianPython, "-m", "dbusmock", "--template", KR_PORTAL_TEMPLATE, "-p",
                        "{\"settings\": " + settings_json + "}"},
                       desktop_portal::kPortalName);
  }
  // `variant` carries its own type, as in "uint32:2", which lets a test send a value of the wrong
  // type.
  void change(const std::string& name_space, const std::string& key, const std::string& variant) {
    bus.call(desktop_portal::kPortalName, desktop_portal::kPortalPath, "org.freedesktop.DBus.Mock.ChangeSetting",
             {"string:" + name_space, "string:" + key, "variant:" + variant});
  }
  std::unique_ptr<AppearanceWatch> watch() {
    return std::make_unique<AppearanceWatch>(dbus::BusAddress::at(bus.address()), io.get_executor());
  }
  // The coroutine makes progress only while io is driven, so a new watch stays at Connecting until
  // this wait runs it.
  State settled_state(AppearanceWatch& w) {
    return drive(io, w.state().wait_for([](const State& s) { return s != State::Connecting; }));
  }
  Appearance wait_for(AppearanceWatch& w, std::function<bool(const Appearance&)> pred) {
    return drive(io, w.appearance().wait_for(std::move(pred)));
  }

  bus_fixture::PrivateBus bus;
  bus_fixture::Process portal;
  boost::asio::io_context io;
  runtime::ManualClock clock;
  // Declared after the clock it refers to, so it is built later and destroyed earlier.
  runtime::ScopedClock scope{clock};
};

TEST_F(AppearanceWatchTest, ReadsTheSettingsAndFollowsTheirChanges) {
  start_portal(R"({"org.freedesktop.appearance": {"color-scheme": ["u", 1]},
                   "org.gnome.desktop.interface": {"enable-animations": ["b", false],
                                                   "text-scaling-factor": ["d", 1.5],
                                                   "font-name": ["s", "Cantarell 11"]},
                   "org.example.other": {"color-scheme": ["u", 2]}})");
  auto w = watch();
  ASSERT_EQ(settled_state(*w), State::Following);
  // Read without another wait, which holds because the settings are applied before Following is
  // sent. The light value under org.example.other must not count: if the namespace were ignored,
  // it could undo the dark preference.
  EXPECT_EQ(w->appearance().get(), (Appearance{true, true, 1.5}));

  change("org.freedesktop.appearance", "color-scheme", "uint32:2");
  EXPECT_EQ(wait_for(*w, [](auto& a) { return !a.prefers_dark; }), (Appearance{false, true, 1.5}));
  change("org.gnome.desktop.interface", "enable-animations", "boolean:true");
  // Waits until this change has arrived, so that the version count below starts from a settled
  // value.
  wait_for(*w, [](auto& a) { return !a.reduce_motion; });
  // Unusable or unfollowed changes move nothing; the next good one still comes.
  auto rx = w->appearance();
  (void)rx.get_and_update();
  // Three changes that must be refused: a text for a number, a negative factor, and a key that is
  // not followed.
  change("org.freedesktop.appearance", "color-scheme", "string:dark");
  change("org.gnome.desktop.interface", "text-scaling-factor", "double:-1");
  change("org.gnome.desktop.interface", "cursor-size", "int32:48");
  change("org.gnome.desktop.interface", "text-scaling-factor", "double:1.25");
  // The bus keeps one sender's signals in order, so once 1.25 is here the three before it have
  // been handled.
  const auto last = wait_for(*w, [](auto& a) { return a.text_scaling_factor == 1.25; });
  EXPECT_EQ(last, (Appearance{false, false, 1.25}));
  // Four changes were made after `rx` was brought up to date, but only 1.25 was sent on, so the
  // version is one ahead.
  EXPECT_EQ(rx.version() - rx.seen_version(), 1u) << "only the factor changed the value";
}

// Covers both ways to Absent: a bus where ReadAll finds no portal, and an address where no
// connection can be opened.
TEST_F(AppearanceWatchTest, NoPortalKeepsTheDefaults) {
  auto w = watch();
  EXPECT_EQ(settled_state(*w), State::Absent);
  EXPECT_EQ(w->appearance().get(), Appearance{});

  // No bus at all.
  AppearanceWatch none(dbus::BusAddress::at("unix:path=/nonexistent/kestrune-portal-bus"), io.get_executor());
  EXPECT_EQ(settled_state(none), State::Absent);
  EXPECT_EQ(none.appearance().get(), (Appearance{false, false, 1.0}));
}

// An empty reply is still an answer, so the state is Following, not Absent, and a later change is
// applied.
TEST_F(AppearanceWatchTest, APortalWithoutTheSettingsGivesTheDefaults) {
  start_portal("{}");
  auto w = watch();
  EXPECT_EQ(settled_state(*w), State::Following);
  EXPECT_EQ(w->appearance().get(), Appearance{});
  change("org.freedesktop.appearance", "color-scheme", "uint32:1");
  EXPECT_EQ(wait_for(*w, [](auto& a) { return a.prefers_dark; }).prefers_dark, true);
}

}  // namespace
