// A keyring locked when the program starts and unlocked later, as a person meets it: this test
// process is the tray application's shell with the hosting service running in it, on a session
// bus of its own with a gnome-keyring whose login keyring is locked. The share window says why
// nothing is hosted; once the keyring is unlocked, the same window, with no restart, lists the
// people and makes an invite. The host is reached through the project's relay server and
// discovery relay, inside a network namespace the test makes (loopback, and a link holding the
// default route to a second, empty namespace), so nothing leaves it. Owner authentication is a
// mock polkit that allows. Runs under Xvfb (run-under-xvfb.sh); skipped, saying why, where
// namespaces cannot be made.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ambrel_address/ambrel_address.hpp"
#include "ambrel_app/app_delegate.hpp"
#include "ambrel_hosting/serving.hpp"
#include "ambrel_hosting/standalone.hpp"
#include "ambrel_invites/ambrel_invites.hpp"
#include "ambrel_program/ambrel_program.hpp"
#include "bus_fixture/bus_fixture.hpp"
#include "dependencies/dependencies.hpp"
#include "deployment/deployment.hpp"
#include "netns_lab/netns_lab.hpp"
#include "polkit/authority.hpp"
#include "runtime/executor.hpp"
#include "test_ca/test_ca.hpp"
#include "ui_runtime/test_pump.hpp"
#include "ui_test_support/application.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using People = ambrel_invites_feature::AmbrelPeopleFeature;

constexpr const char* kPolkit = "org.freedesktop.PolicyKit1";
const ambrel_invites_feature::TextLocale kUs{"en_US", "UTC"};

// Why the namespace could not be entered (empty once the process is inside it).
std::string& unavailable() {
  static std::string why;
  return why;
}

// Whether the host answers its owner, the way every computer reaches it: through its relay.
runtime::Awaitable<bool> answers(ambrel_address::AmbrelAddress host) {
  auto invites = dependencies::get<ambrel_invites::AmbrelInvitesClient>();
  try {
    auto people = co_await invites->people(std::move(host));
    co_return true;
  } catch (const ambrel_invites::AmbrelInviteError&) {
    co_return false;
  }
}

class KeyringUnlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!unavailable().empty()) GTEST_SKIP() << unavailable();
    ambrel_program::make_folders(root_);
    deployed_.emplace(dir_, std::vector<std::string>{});
    // This process's folders and buses are set before anything reads them.
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
    // The next hosting attempt comes 2 s after a failed one instead of a minute.
    ::setenv("KR_TEST_RETRY_MS", "2000", 1);
    polkit_ = bus_.start({bus_fixture::kDebianPython, "-m", "dbusmock", "--logfile", "/dev/null", "--template",
                          "polkitd"},
                         kPolkit);
    bus_.call(kPolkit, "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.DBus.Mock.SetAllowed",
              {"array:string:" + std::string(polkit::kAuthenticateOwnerAction)});
    fs::create_directories(dir_.path() / "keyring");
    keyring_ = bus_.start_keyring(dir_.path() / "keyring");
    bus_.lock_login_keyring();
  }

  // Pumps the main thread until `done` holds, at most `limit`.
  template <class F>
  static bool pump_until(F done, std::chrono::milliseconds limit = 120s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < 1'000'000 && !done() && std::chrono::steady_clock::now() < until; ++i) {
      ui_runtime::pump_until_idle();
      QTest::qWait(5);
    }
    return done();
  }

  // Runs `op` on the pool while the main thread is pumped; its value, or nothing (a failure
  // reported) when it threw or did not end within two minutes.
  template <class T>
  std::optional<T> on_pool(runtime::Awaitable<T> op) {
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    boost::asio::co_spawn(runtime::application_pool().executor(), std::move(op),
                          [promise](std::exception_ptr e, T value) {
                            if (e) {
                              promise->set_exception(e);
                            } else {
                              promise->set_value(std::move(value));
                            }
                          });
    if (!pump_until([&] { return answer.wait_for(0ms) == std::future_status::ready; })) {
      ADD_FAILURE() << "no answer in time";
      return std::nullopt;
    }
    try {
      return answer.get();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      return std::nullopt;
    }
  }

  ambrel_app::AmbrelShareWindow& window() const { return app_->share_window(); }

  // Whether the share window shows a label whose text starts with `text`.
  bool shows(const QString& text) const {
    for (auto* label : window().findChildren<QLabel*>()) {
      if (label->isVisible() && label->text().startsWith(text)) return true;
    }
    return false;
  }

  // Whether the window's status says `title`, with a text holding `text`.
  bool says(const char* title, const char* text) const {
    const auto* status = window().status_view();
    return status != nullptr && !status->isHidden() && status->title() == QString::fromUtf8(title) &&
           status->text().contains(QString::fromUtf8(text));
  }

  const People::Loaded* loaded() const {
    auto* store = window().people_store();
    return store == nullptr ? nullptr : std::get_if<People::Loaded>(&store->state().people);
  }

  void reopen() {
    window().hide();
    ui_runtime::pump_until_idle();
    window().show_and_raise();
    QApplication::setActiveWindow(&window());
  }

  test_ca::TempDir dir_;
  fs::path root_ = dir_.path() / "a";
  std::optional<deployment::Deployment> deployed_;
  bus_fixture::PrivateBus bus_;
  bus_fixture::Process polkit_;
  bus_fixture::Process keyring_;
  std::vector<int> exits_;
  std::unique_ptr<ambrel_app::AmbrelAppDelegate> app_;
};

TEST_F(KeyringUnlockTest, TheShareWindowListsThePeopleAndMakesAnInviteOnceTheKeyringIsUnlockedWithoutARestart) {
  ui_test_support::application();
  auto pool = runtime::application_pool().executor();
  ambrel_app::AppServices services{
      .start_hosting = [pool] { boost::asio::co_spawn(pool, ambrel_hosting::start_standalone(pool), boost::asio::detached); },
      .announce_leaving = [] { return ambrel_hosting::announce_leaving(); },
      .exit = [this](int status) { exits_.push_back(status); },
      .tray_available = {},
      .answering_services = []() -> runtime::Awaitable<std::set<ambrel_invites::AmbrelService>> {
        co_return std::set<ambrel_invites::AmbrelService>{ambrel_invites::AmbrelService::ScreenSharing,
                                                          ambrel_invites::AmbrelService::Ssh};
      },
  };
  app_ = std::make_unique<ambrel_app::AmbrelAppDelegate>(std::move(services), ambrel_app::ThisComputer{"Studio", {}},
                                                         kUs, pool);
  app_->launch(false);
  window().show_and_raise();

  // Locked: the window says why nothing is hosted and what to do.
  ASSERT_TRUE(pump_until([&] {
    return says("Can\u2019t Share This Computer",
                "The keyring couldn\u2019t save Ambrel\u2019s key: the keyring is locked");
  })) << (window().status_view() ? window().status_view()->text().toStdString() : std::string("no status"));
  EXPECT_TRUE(says("Can\u2019t Share This Computer", "Unlock your keyring"));
  EXPECT_EQ(window().people_store(), nullptr);

  // Unlocked: at the next attempt this computer is hosted and the same window
  // shows its people. Once the host answers its owner through its relay the list loads, and an
  // invite is made: the account's keys exist.
  bus_.unlock_login_keyring();
  ASSERT_TRUE(pump_until([&] { return window().people_store() != nullptr; }, 180s));
  const auto host = *window().address();
  bool reachable = false;
  for (int i = 0; i < 60 && !reachable; ++i) {
    const auto answer = on_pool(answers(host));
    ASSERT_TRUE(answer.has_value());
    reachable = *answer;
    if (!reachable) pump_until([] { return false; }, 1s);
  }
  ASSERT_TRUE(reachable) << "the host never answered its owner";
  reopen();
  ASSERT_TRUE(pump_until([&] { return loaded() != nullptr; }));
  EXPECT_TRUE(pump_until([&] { return shows("No one yet."); }));
  EXPECT_FALSE(shows("Ambrel needs this computer\u2019s keyring unlocked"));
  auto* view = window().people_view();
  ASSERT_NE(view, nullptr);
  view->findChild<QPushButton*>("share-invite")->click();
  ASSERT_TRUE(pump_until([&] { return view->chooser() != nullptr; }));
  view->chooser()->copy_button()->click();
  EXPECT_TRUE(pump_until([&] { return loaded() != nullptr && loaded()->people.invites.size() == 1; }));

  // Quit: the program ends once this computer has announced its leaving.
  app_->request_quit();
  ASSERT_TRUE(pump_until([&] { return !exits_.empty(); }));
  EXPECT_EQ(exits_, std::vector<int>{0});
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Into the namespace before any thread exists: every thread and child starts there.
  auto lab = std::make_unique<netns_lab::Lab>("keyring");
  if (const auto failed = lab->enter_routed("a", "10.79.0.1", "beyond", "10.79.0.2")) {
    unavailable() = failed->why;
  }
  const int status = RUN_ALL_TESTS();
  lab.reset();
  // The hosting service still runs on the pool's threads: end as the program does, without
  // destroying the process's objects under them.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}
