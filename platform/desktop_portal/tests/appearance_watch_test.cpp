// The appearance watch against a desktop portal mock (python3-dbusmock with our
// Settings template) on a private bus, and the follower on the main thread.
#include <gtest/gtest.h>

#include <QApplication>

#include <boost/asio/io_context.hpp>

#include "bus_fixture/bus_fixture.hpp"
#include "coroutine_harness/drive.hpp"
#include "design_system/environment.hpp"
#include "design_system/palette.hpp"
#include "desktop_portal/appearance_watch.hpp"
#include "desktop_portal/follow_appearance.hpp"
#include "runtime/clock.hpp"
#include "ui_runtime/test_pump.hpp"
#include "ui_test_support/application.hpp"
#include "kr_test_paths.h"

namespace {

using namespace std::chrono_literals;
using coroutine_harness::drive;
using design_system::ColorScheme;
using design_system::SystemAppearance;
using desktop_portal::AppearanceWatch;
using State = AppearanceWatch::State;

class AppearanceWatchTest : public ::testing::Test {
 protected:
  void start_portal(const std::string& settings_json) {
    portal = bus.start({bus_fixture::kDebianPython, "-m", "dbusmock", "--template", KR_PORTAL_TEMPLATE, "-p",
                        "{\"settings\": " + settings_json + "}"},
                       desktop_portal::kPortalName);
  }
  void change(const std::string& name_space, const std::string& key, const std::string& variant) {
    bus.call(desktop_portal::kPortalName, desktop_portal::kPortalPath, "org.freedesktop.DBus.Mock.ChangeSetting",
             {"string:" + name_space, "string:" + key, "variant:" + variant});
  }
  std::unique_ptr<AppearanceWatch> watch() {
    return std::make_unique<AppearanceWatch>(dbus::BusAddress::at(bus.address()), io.get_executor());
  }
  State settled_state(AppearanceWatch& w) {
    return drive(io, w.state().wait_for([](const State& s) { return s != State::Connecting; }));
  }
  SystemAppearance wait_for(AppearanceWatch& w, std::function<bool(const SystemAppearance&)> pred) {
    return drive(io, w.appearance().wait_for(std::move(pred)));
  }

  bus_fixture::PrivateBus bus;
  bus_fixture::Process portal;
  boost::asio::io_context io;
  runtime::ManualClock clock;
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
  EXPECT_EQ(w->appearance().get(), (SystemAppearance{ColorScheme::Dark, true, 1.5}));

  change("org.freedesktop.appearance", "color-scheme", "uint32:2");
  EXPECT_EQ(wait_for(*w, [](auto& a) { return a.color_scheme == ColorScheme::Light; }),
            (SystemAppearance{ColorScheme::Light, true, 1.5}));
  change("org.gnome.desktop.interface", "enable-animations", "boolean:true");
  wait_for(*w, [](auto& a) { return !a.reduce_motion; });
  // Unusable or unfollowed changes move nothing; the next good one still comes.
  auto rx = w->appearance();
  (void)rx.get_and_update();
  change("org.freedesktop.appearance", "color-scheme", "string:dark");
  change("org.gnome.desktop.interface", "text-scaling-factor", "double:-1");
  change("org.gnome.desktop.interface", "cursor-size", "int32:48");
  change("org.gnome.desktop.interface", "text-scaling-factor", "double:1.25");
  const auto last = wait_for(*w, [](auto& a) { return a.text_scaling_factor == 1.25; });
  EXPECT_EQ(last, (SystemAppearance{ColorScheme::Light, false, 1.25}));
  EXPECT_EQ(rx.version() - rx.seen_version(), 1u) << "only the factor changed the value";
}

TEST_F(AppearanceWatchTest, NoPortalKeepsTheDefaults) {
  auto w = watch();
  EXPECT_EQ(settled_state(*w), State::Absent);
  EXPECT_EQ(w->appearance().get(), SystemAppearance{});

  // No bus at all.
  AppearanceWatch none(dbus::BusAddress::at("unix:path=/nonexistent/kestrune-portal-bus"), io.get_executor());
  EXPECT_EQ(settled_state(none), State::Absent);
  EXPECT_EQ(none.appearance().get(), (SystemAppearance{ColorScheme::Light, false, 1.0}));
}

TEST_F(AppearanceWatchTest, APortalWithoutTheSettingsGivesTheDefaults) {
  start_portal("{}");
  auto w = watch();
  EXPECT_EQ(settled_state(*w), State::Following);
  EXPECT_EQ(w->appearance().get(), SystemAppearance{});
  change("org.freedesktop.appearance", "color-scheme", "uint32:1");
  EXPECT_EQ(wait_for(*w, [](auto& a) { return a.color_scheme == ColorScheme::Dark; }).color_scheme, ColorScheme::Dark);
}

TEST(FollowSystemAppearance, HandsEveryValueToTheDesignSystemOnTheMainThread) {
  ui_test_support::application();
  auto [tx, rx] = runtime::watch<SystemAppearance>(SystemAppearance{ColorScheme::Dark, false, 1.0});
  auto task = desktop_portal::follow_system_appearance(rx);
  ASSERT_TRUE(ui_runtime::pump_until_idle());
  EXPECT_EQ(design_system::system_appearance(), (SystemAppearance{ColorScheme::Dark, false, 1.0}));
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), design_system::dark_palette().color(QPalette::Window));
  tx.send({ColorScheme::Light, true, 2.0});
  ASSERT_TRUE(ui_runtime::pump_until_idle());
  EXPECT_EQ(design_system::system_appearance(), (SystemAppearance{ColorScheme::Light, true, 2.0}));
  // The watch closes: the follower ends by itself.
  { auto closing = std::move(tx); }
  ASSERT_TRUE(ui_runtime::pump_until_idle());
  EXPECT_TRUE(task.is_finished());
  design_system::set_system_appearance({});
}

}  // namespace
