#pragma once
// What the end-to-end tests of the owner's computer share: this test process as the tray
// application's shell with the hosting service in it, inside a network namespace of the test's,
// its share window pumped and read.
//
//   int main(int argc, char** argv) { return flow_fixture::run_in_namespace(argc, argv, "flow"); }
//   if (!flow_fixture::unavailable().empty()) GTEST_SKIP() << flow_fixture::unavailable();

#include <gtest/gtest.h>

#include <unistd.h>

#include <QLabel>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ambrel_app/app_delegate.hpp"
#include "ambrel_hosting/serving.hpp"
#include "ambrel_hosting/standalone.hpp"
#include "netns_lab/netns_lab.hpp"
#include "runtime/executor.hpp"
#include "ui_runtime/test_pump.hpp"

namespace flow_fixture {

using People = ambrel_invites_feature::AmbrelPeopleFeature;

/// Why the namespace could not be entered (empty once the process is inside it).
inline std::string& unavailable() {
  static std::string why;
  return why;
}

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

/// The tests' main: enters a namespace lab called `name` (the process as "a", its default route to
/// an empty one) before any thread exists, so every thread and child starts there; where it cannot,
/// unavailable() says why. Ends without destroying the process's objects: the hosting service
/// still runs on the pool's threads, as it does when the program ends.
inline int run_in_namespace(int argc, char** argv, const char* name) {
  ::testing::InitGoogleTest(&argc, argv);
  auto lab = std::make_unique<netns_lab::Lab>(name);
  if (const auto failed = lab->enter_routed("a", "10.79.0.1", "beyond", "10.79.0.2")) {
    unavailable() = failed->why;
  }
  const int status = RUN_ALL_TESTS();
  lab.reset();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace flow_fixture
