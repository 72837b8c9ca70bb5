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

#include <QApplication>
#include <QPushButton>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ambrel_app/app_delegate.hpp"
#include "bus_fixture/bus_fixture.hpp"
#include "deployment/deployment.hpp"
#include "flow_fixture.hpp"
#include "netns_lab/tests_inside.hpp"
#include "test_ca/test_ca.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using flow_fixture::pump_until;
using netns_lab::unavailable;


class KeyringUnlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!unavailable().empty()) GTEST_SKIP() << unavailable();
    deployed_.emplace(dir_, std::vector<std::string>{});
    polkit_ = flow_fixture::become_computer(root_, bus_);
    // The next hosting attempt comes 2 s after a failed one instead of a minute.
    ::setenv("KR_TEST_RETRY_MS", "2000", 1);
    fs::create_directories(dir_.path() / "keyring");
    keyring_ = bus_.start_keyring(dir_.path() / "keyring");
    bus_.lock_login_keyring();
  }

  ambrel_app::AmbrelShareWindow& window() const { return app_->share_window(); }

  bool shows(const QString& text) const { return flow_fixture::shows(window(), text); }

  // Whether the window's status says `title`, with a text holding `text`.
  bool says(const char* title, const char* text) const {
    const auto* status = window().status_view();
    return status != nullptr && !status->isHidden() && status->title() == QString::fromUtf8(title) &&
           status->text().contains(QString::fromUtf8(text));
  }

  std::string failure() const { return flow_fixture::failure(window()); }
  const flow_fixture::People::Loaded* loaded() const { return flow_fixture::loaded(window()); }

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
  app_ = flow_fixture::launch(exits_);
  window().show_and_raise();

  // Locked: the window says why nothing is hosted and what to do.
  ASSERT_TRUE(pump_until([&] {
    return says("Can\u2019t Share This Computer",
                "The keyring couldn\u2019t save Ambrel\u2019s key: the keyring is locked");
  })) << (window().status_view() ? window().status_view()->text().toStdString() : std::string("no status"));
  EXPECT_TRUE(says("Can\u2019t Share This Computer", "Unlock your keyring"));
  EXPECT_EQ(window().people_store(), nullptr);

  // Unlocked: at the next attempt this computer is hosted and the same window shows its people;
  // it asks for them until the host answers its owner through its relay. An invite is made: the
  // account's keys exist.
  bus_.unlock_login_keyring();
  ASSERT_TRUE(pump_until([&] { return window().people_store() != nullptr; }, 180s));
  ASSERT_TRUE(pump_until([&] { return loaded() != nullptr; })) << failure();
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

int main(int argc, char** argv) { return netns_lab::run_tests_inside(argc, argv, "keyring", "a"); }
