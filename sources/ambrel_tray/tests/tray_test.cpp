/*
 * Drives a real tray and store through one long scenario and reads the result from the menu's
 * actions, without a tray host. Changes enter as published values, triggered actions or store
 * actions; the event loop is then pumped before the menu is read. The steps build on each other:
 * the host published early on is what makes sharing possible again near the end.
 */
#include "ambrel_tray/ambrel_tray.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>

#include "ambrel_menu_feature/menu_switch_signal.hpp"
#include "dependencies/dependencies.hpp"
#include "runtime/clock.hpp"
#include "test_ca/test_ca.hpp"
#include "ui_runtime/main_thread_executor.hpp"
#include "ui_runtime/test_pump.hpp"
#include "ui_test_support/application.hpp"
#include "user_defaults/user_defaults.hpp"

namespace ambrel_tray {
namespace {

using ambrel_directory_store::AmbrelService;
using ambrel_menu_feature::AmbrelMenuFeature;

class TrayTest : public ::testing::Test {
 protected:
  TrayTest() : scoped_(clock_) {
    ui_test_support::application();
    auto signal = ambrel_menu_feature::MenuSwitchSignalClient::test_value();
    signal.post = [this]() -> runtime::Awaitable<void> {
      ++posts_;
      co_return;
    };
    scope_.set(std::move(signal));
  }

  // Gives each row's text and whether it can be clicked; a separator becomes "--" and false,
  // whatever Qt reports for it.
  std::vector<std::pair<QString, bool>> shown() {
    std::vector<std::pair<QString, bool>> out;
    for (auto* a : tray_->menu().actions()) {
      out.emplace_back(a->isSeparator() ? "--" : a->text(), !a->isSeparator() && a->isEnabled());
    }
    return out;
  }

  runtime::ManualClock clock_;
  runtime::ScopedClock scoped_;
  dependencies::TestScope scope_;
  test_ca::TempDir dir_;
  std::shared_ptr<user_defaults::UserDefaults> defaults_ =
      std::make_shared<user_defaults::UserDefaults>(dir_.path() / "group.json");
  ambrel_hosting::OpenSessions sessions_;
  // Members are built in this order and destroyed in reverse: the store needs defaults_ and
  // sessions_, and tray_ below holds a reference to the store, so it must go first.
  MenuStore store_{AmbrelMenuFeature::State(std::make_shared<ambrel_menu_feature::MenuValues>(defaults_, sessions_)),
                   AmbrelMenuFeature::reducer(), ui_runtime::main_thread_executor(), ui_runtime::main_thread_executor()};
  int opened_ = 0;
  int quits_ = 0;
  std::unique_ptr<AmbrelTray> tray_ = std::make_unique<AmbrelTray>(store_, [this] { ++opened_; }, [this] { ++quits_; });
  int posts_ = 0;
};

TEST_F(TrayTest, TheMenuShowsTheSwitchSessionsAndCommandsAndChangesInPlace) {
  QMenu* menu = &tray_->menu();
  const QString connecting = QString::fromUtf8("Connecting\u2026");
  EXPECT_EQ(shown(), (std::vector<std::pair<QString, bool>>{
                         {"Reach This Computer from Anywhere", true},
                         {connecting, false},
                         {"--", false},
                         {"Connected Now", false},
                         {"No One", false},
                         {"--", false},
                         {QString::fromUtf8("Share This Computer\u2026"), false},
                         {"--", false},
                         {"Quit Kestrune Ambrel", true}}));
  EXPECT_EQ(tray_->symbol(), "point.3.connected.trianglepath.dotted");
  EXPECT_EQ(tray_->icon().toolTip(), "Kestrune Ambrel");

  // A guest whose name would reorder or mark up the row reads literally.
  ambrel_hosting::publish_helper_host(*defaults_, ambrel_hosting::AmbrelHelperHost{"local", "abc.ambrel"});
  sessions_.exchange({{QString::fromUtf8("Ann & <b>Bob</b>\u202E").toStdString(), AmbrelService::ScreenSharing}});
  // The shared values reach the store through a queued call, so the menu is still the old one
  // until the loop runs.
  ASSERT_TRUE(ui_runtime::pump_until_idle());
  EXPECT_EQ(&tray_->menu(), menu);
  const auto rows = shown();
  // The published host removes the Connecting row and the session takes the place of "No One", so
  // nine rows become eight.
  ASSERT_EQ(rows.size(), 8u);
  // The ampersand is doubled so that Qt does not read it as a mnemonic, and the override character
  // is gone. Render still cuts the title by the raw name, 17 units with the override, so the
  // service stays whole.
  EXPECT_EQ(rows[3].first, QString::fromUtf8("Ann && <b>Bob</b> \u00B7 Screen Sharing"));
  EXPECT_EQ(tray_->symbol(), "point.3.filled.connected.trianglepath.dotted");
  EXPECT_EQ(tray_->icon().toolTip(), "Kestrune Ambrel, in use");

  // The switch is a checkable action; clicking it turns hosting off and signals.
  QAction* toggle = menu->actions().front();
  ASSERT_TRUE(toggle->isCheckable());
  EXPECT_TRUE(toggle->isChecked());
  // The check mark flips before the signal is emitted, so ReachSwitchToggled carries false here.
  toggle->trigger();
  ASSERT_TRUE(ui_runtime::pump_until_idle());
  EXPECT_EQ(defaults_->boolean("ambrelPaused"), true);
  EXPECT_EQ(posts_, 1);
  // Read from the menu again, because the render after the click deleted the action that toggle
  // points to.
  EXPECT_FALSE(menu->actions().front()->isChecked());

  // Off, there is nothing to share: the share window's item does nothing until the switch is on.
  const auto share = [&] {
    // Searches at each use, since a render replaces the actions; null when no row has this text.
    for (auto* a : menu->actions()) {
      if (a->text() == QString::fromUtf8("Share This Computer\u2026")) return a;
    }
    return static_cast<QAction*>(nullptr);
  };
  ASSERT_NE(share(), nullptr);
  EXPECT_FALSE(share()->isEnabled());
  // Qt ignores trigger on a disabled action, so the callback does not run.
  share()->trigger();
  EXPECT_EQ(opened_, 0);
  // The switch is off now, so this click sends true.
  menu->actions().front()->trigger();
  ASSERT_TRUE(ui_runtime::pump_until_idle());
  EXPECT_TRUE(share()->isEnabled());
  share()->trigger();
  for (auto* a : menu->actions()) {
    if (a->text() == "Quit Kestrune Ambrel") a->trigger();
  }
  EXPECT_EQ(opened_, 1);
  EXPECT_EQ(quits_, 1);

  // Hidden while the flag says so.
  store_.send(AmbrelMenuFeature::MenuBarItemInserted{false});
  ASSERT_TRUE(ui_runtime::pump_until_idle());
  EXPECT_FALSE(tray_->icon().isVisible());
}

}  // namespace
}  // namespace ambrel_tray
