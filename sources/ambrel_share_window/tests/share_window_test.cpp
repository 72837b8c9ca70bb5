#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "ambrel_directory_store/directory.hpp"
#include "ambrel_presence/ambrel_presence.hpp"
#include "ambrel_share_window/people_view.hpp"
#include "ambrel_share_window/redeem_view.hpp"
#include "ambrel_share_window/share_chooser.hpp"
#include "dependencies/dependencies.hpp"
#include "diagnostics/issue.hpp"
#include "runtime/runtime.hpp"
#include "security_feature/local_authentication_client.hpp"
#include "ui_runtime/main_thread_executor.hpp"
#include "ui_runtime/test_pump.hpp"
#include "ui_test_support/application.hpp"

namespace ambrel_share_window {
namespace {

using namespace ambrel_invites;
using namespace ambrel_invites_feature;
using People = AmbrelPeopleFeature;
using Case = AmbrelInviteError::Case;

AmbrelAddress address(std::uint8_t fill) { return *AmbrelAddress::fromHostKey(Bytes(32, fill)); }
AmbrelInvitation invitation(std::uint8_t fill) {
  return *AmbrelInvitation::fromRandomBytes(std::vector<std::uint8_t>(10, fill));
}
Date jan5() { return Date{} + std::chrono::seconds(1736107440); }
const TextLocale kUs{"en_US", "UTC"};

const AmbrelHostPeople kPeople{
    {{{1}, "Ann & <b>Bob</b>", {AmbrelService::ScreenSharing}, std::nullopt, std::nullopt},
     {{2}, "", {AmbrelService::ScreenSharing, AmbrelService::Ssh}, jan5(), jan5() - std::chrono::hours(30)}},
    {{{8}, {AmbrelService::Ssh}, jan5()}}};

// A host on this side of a fake invites client, with an owner who authenticates.
class ShareWindowTest : public ::testing::Test {
 protected:
  ShareWindowTest() : scoped_(clock_) {
    ui_test_support::application();
    auto calls = calls_;
    AmbrelInvitesClient invites = AmbrelInvitesClient::test_value();
    invites.people = [calls](AmbrelAddress) -> runtime::Awaitable<AmbrelHostPeople> {
      calls->push_back("people");
      co_return kPeople;
    };
    invites.create = [calls](AmbrelAddress, std::set<AmbrelService> services,
                             AmbrelGuestAccess access) -> runtime::Awaitable<AmbrelInvitation> {
      calls->push_back("create " + std::to_string(services.size()) + " " + std::to_string(static_cast<int>(access)));
      co_return invitation(7);
    };
    invites.cancel = [calls](AmbrelAddress, AmbrelInvitation) -> runtime::Awaitable<void> {
      calls->push_back("cancel");
      co_return;
    };
    invites.removeGuest = [calls](AmbrelAddress, Bytes) -> runtime::Awaitable<void> {
      calls->push_back("removeGuest");
      co_return;
    };
    scope_.set(std::move(invites));
    auto auth = security_feature::LocalAuthenticationClient::test_value();
    auth.authenticateOwner = [](std::string) -> runtime::Awaitable<bool> { co_return true; };
    scope_.set(std::move(auth));
    scope_.set(ambrel_directory_store::AmbrelDirectoryClient::backed_by(directory_store_));
  }

  std::unique_ptr<PeopleStore> people_store() {
    People::State state(address(1), "Studio", {AmbrelService::ScreenSharing, AmbrelService::Ssh}, std::nullopt, false);
    state.directory = std::make_shared<dependencies::SharedValue<ambrel_directory_store::AmbrelDirectoryEntries>>(
        ambrel_directory_store::ambrel_directory_key(directory_store_), ambrel_directory_store::AmbrelDirectoryEntries{});
    auto ui = ui_runtime::main_thread_executor();
    return std::make_unique<PeopleStore>(std::move(state), People::reducer([this]() -> runtime::Awaitable<void> {
                                           ++dismissed_;
                                           co_return;
                                         }),
                                         ui, ui);
  }

  static void pump() { ASSERT_TRUE(ui_runtime::pump_until_idle()); }

  runtime::ManualClock clock_;
  runtime::ScopedClock scoped_;
  dependencies::TestScope scope_;
  diagnostics::IssueCapture issues_;
  ambrel_directory_store::AmbrelDirectoryStoreClient directory_store_ =
      ambrel_directory_store::AmbrelDirectoryStoreClient::in_memory();
  std::shared_ptr<std::vector<std::string>> calls_ = std::make_shared<std::vector<std::string>>();
  int dismissed_ = 0;
};

TEST_F(ShareWindowTest, TabVisitsEveryControlInOrderAndEachHasAName) {
  auto store = people_store();
  AmbrelPeopleView view(*store, kUs, [] { return jan5(); });
  view.show();
  pump();
  ASSERT_TRUE(std::holds_alternative<People::Loaded>(store->state().people));

  std::vector<QString> visited;
  QWidget* start = view.findChild<QToolButton*>("close");
  start->setFocus();
  pump();
  QWidget* w = start;
  for (int i = 0; i < 20; ++i) {
    visited.push_back(w->objectName() + "=" + w->accessibleName());
    QTest::keyClick(w, Qt::Key_Tab);
    pump();
    w = QApplication::focusWidget();
    if (w == nullptr || w == start) break;
  }
  EXPECT_EQ(visited, (std::vector<QString>{"close=Close", "service-screenSharing=Screen Sharing",
                                           "service-ssh=Terminal and Files", "access=Access",
                                           "remove-01=Remove Ann & <b>Bob</b>", "remove-02=Remove Guest",
                                           "cancel-08=Cancel Invite Terminal and Files",
                                           QString::fromUtf8("share-invite=Share Invite\u2026")}));
}

TEST_F(ShareWindowTest, SpaceTogglesAServiceAndReturnSharesThroughTheChooser) {
  auto store = people_store();
  AmbrelPeopleView view(*store, kUs, [] { return jan5(); });
  view.show();
  pump();
  auto* ssh = view.findChild<QCheckBox*>("service-ssh");
  ssh->setFocus();
  QTest::keyClick(ssh, Qt::Key_Space);
  pump();
  EXPECT_EQ(store->state().invite.services, (std::set<AmbrelService>{AmbrelService::ScreenSharing, AmbrelService::Ssh}));
  auto* access = view.findChild<QComboBox*>("access");
  access->setFocus();
  QTest::keyClick(access, Qt::Key_Down);
  pump();
  EXPECT_EQ(store->state().invite.access, AmbrelGuestAccess::OneWeek);

  QTest::keyClick(&view, Qt::Key_Return);
  pump();
  ASSERT_NE(view.chooser(), nullptr);
  EXPECT_EQ(store->state().invite.sharing(), invitation(7));
  view.chooser()->copy_button()->click();
  pump();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(invitation(7).url()));
  EXPECT_EQ(store->state().invite.sharing(), std::nullopt);
  EXPECT_EQ(*calls_, (std::vector<std::string>{"people", "create 2 1", "people"}));
}

TEST_F(ShareWindowTest, EscapeOnTheChooserWithdrawsTheInvitation) {
  auto store = people_store();
  AmbrelPeopleView view(*store, kUs, [] { return jan5(); });
  view.show();
  pump();
  view.findChild<QPushButton*>("share-invite")->click();
  pump();
  ASSERT_NE(view.chooser(), nullptr);
  QTest::keyClick(view.chooser(), Qt::Key_Escape);
  pump();
  EXPECT_EQ(view.chooser(), nullptr);
  EXPECT_EQ(*calls_, (std::vector<std::string>{"people", "create 1 0", "people", "cancel", "people"}));
}

TEST_F(ShareWindowTest, EscapeCancelsTheAlertAndThenClosesTheWindow) {
  auto store = people_store();
  AmbrelPeopleView view(*store, kUs, [] { return jan5(); });
  view.show();
  pump();
  view.findChild<QPushButton*>("remove-01")->click();
  pump();
  ASSERT_NE(view.alert(), nullptr);
  EXPECT_EQ(view.alert()->text(), "Remove Ann & <b>Bob</b>?");
  EXPECT_EQ(view.alert()->textFormat(), Qt::PlainText);
  QTest::keyClick(view.alert(), Qt::Key_Escape);
  pump();
  EXPECT_FALSE(store->state().destination.has_value());
  EXPECT_EQ(*calls_, std::vector<std::string>{"people"});
  EXPECT_EQ(dismissed_, 0);
  QApplication::setActiveWindow(&view);
  pump();
  QTest::keyClick(&view, Qt::Key_Escape);
  pump();
  EXPECT_EQ(dismissed_, 1);
}

TEST_F(ShareWindowTest, TheRedeemViewTakesANameByKeyboardAndAcceptsWithReturn) {
  auto invites = *dependencies::get<AmbrelInvitesClient>();
  auto names = std::make_shared<std::vector<std::string>>();
  invites.inspect = [](AmbrelInvitation) -> runtime::Awaitable<AmbrelInviteDetails> {
    co_return AmbrelInviteDetails{address(5), "Studio", {AmbrelService::ScreenSharing}, std::nullopt};
  };
  invites.redeem = [names](AmbrelInvitation, AmbrelInviteDetails, std::string name) -> runtime::Awaitable<AmbrelGuestGrant> {
    names->push_back(name);
    co_return AmbrelGuestGrant{address(5), "Studio", {AmbrelService::ScreenSharing}, std::nullopt};
  };
  scope_.set(invites);
  auto presence = ambrel_presence::AmbrelPresenceClient::test_value();
  presence.thisHost = [] { return std::optional<AmbrelAddress>(); };
  scope_.set(presence);
  AmbrelRedeemFeature::State state(invitation(4));
  state.directory = std::make_shared<dependencies::SharedValue<ambrel_directory_store::AmbrelDirectoryEntries>>(
      ambrel_directory_store::ambrel_directory_key(directory_store_), ambrel_directory_store::AmbrelDirectoryEntries{});
  auto ui = ui_runtime::main_thread_executor();
  int closed = 0;
  RedeemStore store(std::move(state), AmbrelRedeemFeature::reducer([&closed]() -> runtime::Awaitable<void> {
                      ++closed;
                      co_return;
                    }),
                    ui, ui);
  AmbrelRedeemView view(store, kUs);
  view.show();
  QApplication::setActiveWindow(&view);
  pump();
  EXPECT_FALSE(view.accept_button()->isEnabled());
  ASSERT_EQ(QApplication::focusWidget(), view.name_field());
  QTest::keyClicks(view.name_field(), "  Ann ");
  pump();
  EXPECT_TRUE(view.accept_button()->isEnabled());
  QTest::keyClick(view.name_field(), Qt::Key_Return);
  pump();
  EXPECT_EQ(*names, std::vector<std::string>{"Ann"});
  EXPECT_FALSE(view.name_field()->isEnabled());
  QTest::keyClick(&view, Qt::Key_Escape);
  pump();
  EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace ambrel_share_window
