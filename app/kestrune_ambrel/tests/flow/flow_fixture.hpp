#pragma once
// What the end-to-end tests of the owner's computer share: this test process as the tray
// application's shell with the hosting service in it (inside a network namespace of the test's:
// netns_lab/tests_inside.hpp), its share window pumped and read.

#include <stdlib.h>

#include <QLabel>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ambrel_app/app_delegate.hpp"
#include "ambrel_hosting/serving.hpp"
#include "ambrel_hosting/standalone.hpp"
#include "ambrel_program/ambrel_program.hpp"
#include "bus_fixture/bus_fixture.hpp"
#include "polkit/authority.hpp"
#include "runtime/executor.hpp"
#include "ui_runtime/test_pump.hpp"
#include "ui_test_support/application.hpp"

namespace flow_fixture {

using People = ambrel_invites_feature::AmbrelPeopleFeature;

/// Pumps the main thread until `done` holds, at most `limit`.
template <class F>
bool pump_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < 1'000'000 && !done() && std::chrono::steady_clock::now() < until; ++i) {
    ui_runtime::pump_until_idle();
    QTest::qWait(5);
  }
  return done();
}

/// Makes this process the computer whose folders lie under `root`, on `bus` (session and system
/// alike), with a mock polkit there that allows the owner: set before anything reads them. The
/// polkit's process is returned, to be kept.
inline bus_fixture::Process become_computer(const std::filesystem::path& root, bus_fixture::PrivateBus& bus) {
  ambrel_program::make_folders(root);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  constexpr const char* kPolkit = "org.freedesktop.PolicyKit1";
  auto polkit = bus.start({bus_fixture::kDebianPython, "-m", "dbusmock", "--logfile", "/dev/null", "--template",
                           "polkitd"},
                          kPolkit);
  bus.call(kPolkit, "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.DBus.Mock.SetAllowed",
           {"array:string:" + std::string(polkit::kAuthenticateOwnerAction)});
  return polkit;
}

/// The program's services with the hosting service in this process, both services answering
/// (what answers is the window's own test); each exit status lands in `exits`.
inline ambrel_app::AppServices this_process(std::vector<int>& exits) {
  auto pool = runtime::application_pool().executor();
  return {
      .start_hosting = [pool] { boost::asio::co_spawn(pool, ambrel_hosting::start_standalone(pool), boost::asio::detached); },
      .announce_leaving = [] { return ambrel_hosting::announce_leaving(); },
      .exit = [&exits](int status) { exits.push_back(status); },
      .tray_available = {},
      .answering_services = []() -> runtime::Awaitable<std::set<ambrel_invites::AmbrelService>> {
        co_return std::set<ambrel_invites::AmbrelService>{ambrel_invites::AmbrelService::ScreenSharing,
                                                          ambrel_invites::AmbrelService::Ssh};
      },
  };
}

/// The tray application's shell of this process, launched ("Studio", American English, UTC), no
/// tray: the share window stands in for it.
inline std::unique_ptr<ambrel_app::AmbrelAppDelegate> launch(std::vector<int>& exits) {
  ui_test_support::application();
  auto app = std::make_unique<ambrel_app::AmbrelAppDelegate>(
      this_process(exits), ambrel_app::ThisComputer{"Studio", {}}, ambrel_invites_feature::TextLocale{"en_US", "UTC"},
      runtime::application_pool().executor());
  app->launch(false);
  return app;
}

/// Whether `window` shows a visible label whose text starts with `text`.
inline bool shows(const QWidget& window, const QString& text) {
  for (auto* label : window.findChildren<QLabel*>()) {
    if (label->isVisible() && label->text().startsWith(text)) return true;
  }
  return false;
}

/// The people list the share window shows, when it loaded.
inline const People::Loaded* loaded(const ambrel_app::AmbrelShareWindow& window) {
  auto* store = window.people_store();
  return store == nullptr ? nullptr : std::get_if<People::Loaded>(&store->state().people);
}

/// What the share window's list says, when it failed.
inline std::string failure(const ambrel_app::AmbrelShareWindow& window) {
  auto* store = window.people_store();
  const auto* failed = store == nullptr ? nullptr : std::get_if<People::LoadFailed>(&store->state().people);
  return failed == nullptr ? std::string("not failed") : std::string(failed->error.what());
}

}  // namespace flow_fixture
