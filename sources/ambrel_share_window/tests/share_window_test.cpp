/*
 * Drives the share and redeem windows with key presses and clicks against fake clients, then
 * checks what is on screen, what the store holds and which client calls were logged. The fixture
 * installs the fakes and a manual clock; a test may replace a handler, and then builds a store, a
 * view on it, shows the view and pumps. Since work runs on the main thread executor, each action
 * needs a pump before its result can be checked. The call log is the main evidence: it tells an
 * invitation that was withdrawn from one that was sent. Popup placement and the desktop's mail
 * hand-over are tested on their own, without the fixture.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "ambrel_directory_store/directory.hpp"
#include "ambrel_presence/ambrel_presence.hpp"
#include "ambrel_share_window/mail_opener.hpp"
#include "ambrel_share_window/people_view.hpp"
#include "ambrel_share_window/redeem_view.hpp"
#include "ambrel_share_window/share_chooser.hpp"
#include "dependencies/dependencies.hpp"
#include "diagnostics/issue.hpp"
#include "polkit/authority.hpp"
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

// The same fill gives the same address, so tests can name a host by a number: address(1) is the
// host of people_store() and also the one a removal is published for from another thread. The
// result is dereferenced unchecked, so the 32 bytes must form a key that fromHostKey accepts.
AmbrelAddress address(std::uint8_t fill) { return *AmbrelAddress::fromHostKey(Bytes(32, fill)); }
// Equal fills compare equal. The fake create handler returns invitation(7), which is why tests
// compare the shared invitation and the clipboard link with that value.
AmbrelInvitation invitation(std::uint8_t fill) {
  return *AmbrelInvitation::fromRandomBytes(std::vector<std::uint8_t>(10, fill));
}
// 1736107440 seconds after the epoch is 5 January 2025, 20:04:00 UTC, which the en_US texts show
// as 8:04 PM. It falls on a whole minute, so adding 7 or 9 seconds stays within that minute.
Date jan5() { return Date{} + std::chrono::seconds(1736107440); }
// A fixed locale and zone keep the expected texts the same on whatever machine runs the tests.
const TextLocale kUs{"en_US", "UTC"};

// Two guests and one invite. The first guest's name holds an ampersand and tags, so a label that
// read it as rich text would show; the second has no name, so the view must fall back to "Guest".
// The ids reappear in the object names of the row buttons: remove-01, remove-02 and cancel-08.
const AmbrelHostPeople kPeople{
    {{{1}, "Ann & <b>Bob</b>", {AmbrelService::ScreenSharing}, std::nullopt, std::nullopt},
     {{2}, "", {AmbrelService::ScreenSharing, AmbrelService::Ssh}, jan5(), jan5() - std::chrono::hours(30)}},
    {{{8}, {AmbrelService::Ssh}, jan5()}}};

// Finds a button by its exact visible text, since the alert's buttons are told apart here by
// label. Gives null when none matches, so callers assert on the result before they click.
QAbstractButton* button(QMessageBox* box, const QString& text) {
  for (auto* b : box->buttons()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

// A host on this side of a fake invites client, with an owner who authenticates.
class ShareWindowTest : public ::testing::Test {
 protected:
  // Installs the fakes before a test body runs, so a handler that a test sets later replaces the
  // one from here. Members are already built at this point, which lets the body use calls_ and
  // directory_store_.
  ShareWindowTest() : scoped_(clock_) {
    // Qt needs an application object before the first widget is made.
    ui_test_support::application();
    // The handlers hold their own share of the log instead of the fixture's this pointer, so the
    // log lives as long as any handler that writes to it.
    auto calls = calls_;
    AmbrelInvitesClient invites = AmbrelInvitesClient::test_value();
    // Returns the same list on every load, whatever was created or cancelled before. Each "people"
    // in the log is therefore one load of the list, and an entry after "create" or "cancel" is a
    // reload.
    invites.people = [calls](AmbrelAddress) -> runtime::Awaitable<AmbrelHostPeople> {
      calls->push_back("people");
      co_return kPeople;
    };
    invites.create = [calls](AmbrelAddress, std::set<AmbrelService> services,
                             AmbrelGuestAccess access) -> runtime::Awaitable<AmbrelInvitation> {
      // Logs the number of services and then the numeric value of the access choice. The untouched
      // form gives "create 1 0"; with a second service ticked and access moved to one week it
      // gives "create 2 1".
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
    // The owner passes at once, so sharing goes straight on to create unless a test replaces this
    // client.
    auth.authenticateOwner = [](std::string) -> runtime::Awaitable<bool> { co_return true; };
    scope_.set(std::move(auth));
    // Backed by the same store that people_store() takes its directory key from, so a removal
    // published through the client reaches the view's state.
    scope_.set(ambrel_directory_store::AmbrelDirectoryClient::backed_by(directory_store_));
  }

  // Builds a store for address(1), named "Studio", which offers both services. The caller must
  // keep the returned store alive longer than the view, which takes it by reference; the tests do
  // so by declaring the store first.
  std::unique_ptr<PeopleStore> people_store() {
    People::State state(address(1), "Studio", {AmbrelService::ScreenSharing, AmbrelService::Ssh}, std::nullopt, false);
    // The key comes from directory_store_, so this shared value and the directory client work on
    // the same entries. The empty entries are the value to start from.
    state.directory = std::make_shared<dependencies::SharedValue<ambrel_directory_store::AmbrelDirectoryEntries>>(
        ambrel_directory_store::ambrel_directory_key(directory_store_), ambrel_directory_store::AmbrelDirectoryEntries{});
    auto ui = ui_runtime::main_thread_executor();
    // The dismiss effect only counts its runs in dismissed_, so a test can tell that the window
    // asked to close without anything being closed. It captures this, so the store must not
    // outlive the fixture.
    return std::make_unique<PeopleStore>(std::move(state), People::reducer([this]() -> runtime::Awaitable<void> {
                                           ++dismissed_;
                                           co_return;
                                         }),
                                         ui, ui);
  }

  // Runs queued work until nothing is left and fails the test if that does not happen. A failed
  // ASSERT here returns from pump alone; the calling test goes on to its next line.
  static void pump() { ASSERT_TRUE(ui_runtime::pump_until_idle()); }

  // Shows `view`, shares an invite and picks "E-mail": the chooser then (null when none opened).
  static QPointer<ShareChooser> chooser_after_mail(AmbrelPeopleView& view) {
    view.show();
    pump();
    view.findChild<QPushButton*>("share-invite")->click();
    pump();
    QPointer<ShareChooser> chooser = view.chooser();
    if (chooser.isNull()) return chooser;
    chooser->mail_button()->click();
    pump();
    return chooser;
  }

  // Must stay declared before scoped_, which is constructed from it: members are built in
  // declaration order and destroyed in reverse.
  runtime::ManualClock clock_;
  runtime::ScopedClock scoped_;
  dependencies::TestScope scope_;
  diagnostics::IssueCapture issues_;
  ambrel_directory_store::AmbrelDirectoryStoreClient directory_store_ =
      ambrel_directory_store::AmbrelDirectoryStoreClient::in_memory();
  // Shared with the handlers, which is why a test that starts over clears the vector in place
  // rather than assigning a new one.
  std::shared_ptr<std::vector<std::string>> calls_ = std::make_shared<std::vector<std::string>>();
  int dismissed_ = 0;
};

// Walks the focus chain with real Tab presses and notes object name and accessible name at each
// stop, so a wrong order, a skipped control and a missing name all show in one comparison.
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
  // Ends when focus is back at the close button or is lost. The limit of 20 only stops a chain
  // that never returns to its start; the expected walk has eight stops.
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

// Goes through the whole form by keyboard and ends by copying the link. Screen Sharing is chosen
// from the start, so one Space on the other service makes two.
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

  // Sent to the view itself, not to the share button, so this checks that Return shares from
  // anywhere in the window.
  QTest::keyClick(&view, Qt::Key_Return);
  pump();
  ASSERT_NE(view.chooser(), nullptr);
  EXPECT_EQ(store->state().invite.sharing(), invitation(7));
  view.chooser()->copy_button()->click();
  pump();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(invitation(7).url()));
  // Copying counts as sending: the invitation is no longer being shared, yet the log below has no
  // "cancel", so it stays valid for whoever gets the link.
  EXPECT_EQ(store->state().invite.sharing(), std::nullopt);
  EXPECT_EQ(*calls_, (std::vector<std::string>{"people", "create 2 1", "people"}));
}

// Leaving the chooser without copying or mailing means nobody has the link, so the invitation just
// created is cancelled and the list loaded once more.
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

TEST_F(ShareWindowTest, APasswordThatCannotBeAskedForIsToldUnderTheChoices) {
  auto auth = security_feature::LocalAuthenticationClient::test_value();
  auth.authenticateOwner = [](std::string) -> runtime::Awaitable<bool> {
    throw security_feature::LocalAuthenticationError(diagnostics::Error(polkit::AuthorityErrc::NoAgent));
    // Never reached, but it makes the lambda a coroutine. The error is then raised when the
    // awaitable is awaited, as a real client's would be, and not by the call that makes it.
    co_return true;
  };
  scope_.set(std::move(auth));
  auto store = people_store();
  AmbrelPeopleView view(*store, kUs, [] { return jan5(); });
  view.show();
  pump();
  EXPECT_EQ(view.findChild<QLabel*>("authentication-problem"), nullptr);
  view.findChild<QPushButton*>("share-invite")->click();
  pump();
  auto* problem = view.findChild<QLabel*>("authentication-problem");
  ASSERT_NE(problem, nullptr);
  EXPECT_EQ(problem->text().toStdString(), diagnostics::Error(polkit::AuthorityErrc::NoAgent).to_string());
  EXPECT_EQ(view.chooser(), nullptr);
  EXPECT_TRUE(view.findChild<QPushButton*>("share-invite")->isEnabled());
  // No "create" in the log: authentication comes before the host is asked for an invitation, so a
  // failure there leaves nothing to withdraw.
  EXPECT_EQ(*calls_, (std::vector<std::string>{"people"}));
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
  // With Qt's automatic text format the tags in the guest's name could be taken for markup and the
  // name shown in bold.
  EXPECT_EQ(view.alert()->textFormat(), Qt::PlainText);
  QTest::keyClick(view.alert(), Qt::Key_Escape);
  pump();
  // The first Escape ends the confirmation only: nothing was removed and the window has not asked
  // to close. The second, sent to the view, is the one that counts up dismissed_.
  EXPECT_FALSE(store->state().destination.has_value());
  EXPECT_EQ(*calls_, std::vector<std::string>{"people"});
  EXPECT_EQ(dismissed_, 0);
  QApplication::setActiveWindow(&view);
  pump();
  QTest::keyClick(&view, Qt::Key_Escape);
  pump();
  EXPECT_EQ(dismissed_, 1);
}

// Two ways for a removal to become pending: the owner's own attempt fails to reach the host, or
// another thread publishes one. In both cases the row must lose its remove button without the list
// being loaded again.
TEST_F(ShareWindowTest, ARemovalThatCouldNotReachTheHostShowsAsPendingOnceTheDirectoryHasIt) {
  // Copies the installed client and swaps one handler, so the others keep logging as the fixture
  // set them up.
  auto invites = *dependencies::get<AmbrelInvitesClient>();
  invites.removeGuest = [calls = calls_](AmbrelAddress, Bytes) -> runtime::Awaitable<void> {
    calls->push_back("removeGuest");
    throw AmbrelInviteError(Case::Unreachable);
  };
  scope_.set(invites);
  auto store = people_store();
  AmbrelPeopleView view(*store, kUs, [] { return jan5(); });
  view.show();
  pump();
  view.findChild<QPushButton*>("remove-01")->click();
  pump();
  ASSERT_NE(view.alert(), nullptr);
  auto* remove = button(view.alert(), "Remove");
  ASSERT_NE(remove, nullptr);
  remove->click();
  pump();
  // The record reaches the directory after the state last changed: the view follows the directory.
  EXPECT_EQ(view.findChild<QPushButton*>("remove-01"), nullptr);
  // The row stays with a label in place of its button, since the host still counts the guest in.
  // The other guest's button must be left alone.
  const auto labels = view.findChildren<QLabel*>();
  EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == "Removal Pending"; }));
  EXPECT_NE(view.findChild<QPushButton*>("remove-02"), nullptr);
  EXPECT_EQ(*calls_, (std::vector<std::string>{"people", "removeGuest"}));

  // Written by someone else, from another thread, a removal shows all the same, and the form
  // rebuilt for it stays where the owner scrolled to.
  auto* bar = view.findChild<QScrollArea*>("form")->verticalScrollBar();
  // Without something to scroll, the position checks below would hold trivially at 0.
  ASSERT_GT(bar->maximum(), 0);
  bar->setValue(bar->maximum());
  const int scrolled = bar->value();
  // Joined before the pump, so the record is already published when the main thread handles the
  // change. Address and id match the second guest of this host.
  std::thread([this] {
    ambrel_directory_store::AmbrelDirectoryClient::backed_by(directory_store_).publishPendingRemoval({address(1), Bytes{2}});
  }).join();
  pump();
  EXPECT_EQ(view.findChild<QPushButton*>("remove-02"), nullptr);
  // Looked up again because the form was rebuilt, so the old scroll bar may no longer exist. The
  // new form can be shorter, hence the smaller of the old position and the new maximum is
  // expected.
  auto* rebuilt = view.findChild<QScrollArea*>("form")->verticalScrollBar();
  EXPECT_EQ(rebuilt->value(), std::min(scrolled, rebuilt->maximum()));
  EXPECT_GT(rebuilt->value(), 0);
}

// Only one alert may be up at a time. The test opens a confirmation, makes another action fail
// beneath it, and checks that answering the new alert does not also answer the old one.
TEST_F(ShareWindowTest, AnAlertThatReplacesTheOneOnScreenIsShownAndAnsweredAlone) {
  auto invites = *dependencies::get<AmbrelInvitesClient>();
  // This is the call behind the cancel button of a listed invite. Withdrawing one from the chooser
  // goes through the separate cancel handler.
  invites.removeInvite = [calls = calls_](AmbrelAddress, Bytes) -> runtime::Awaitable<void> {
    calls->push_back("removeInvite");
    throw AmbrelInviteError(Case::RateLimited);
  };
  scope_.set(invites);
  auto store = people_store();
  AmbrelPeopleView view(*store, kUs, [] { return jan5(); });
  view.show();
  pump();
  view.findChild<QPushButton*>("remove-01")->click();
  pump();
  // Held as a QPointer because the replaced alert may be deleted; hidden or gone are both accepted
  // below.
  QPointer<QMessageBox> first = view.alert();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->text(), "Remove Ann & <b>Bob</b>?");

  // The invite cannot be cancelled while the confirmation is up: its failure takes the confirmation's place.
  view.findChild<QPushButton*>("cancel-08")->click();
  pump();
  ASSERT_NE(view.alert(), nullptr);
  EXPECT_TRUE(first.isNull() || !first->isVisible());
  EXPECT_EQ(view.alert()->text(), QString::fromUtf8("Couldn\u2019t Cancel Invite"));
  EXPECT_EQ(view.alert()->informativeText(),
            "Too many people tried invites at this computer just now. Try again in a minute.");
  ASSERT_NE(button(view.alert(), "OK"), nullptr);
  button(view.alert(), "OK")->click();
  pump();
  EXPECT_EQ(view.alert(), nullptr);
  EXPECT_FALSE(store->state().destination.has_value());
  EXPECT_EQ(*calls_, (std::vector<std::string>{"people", "removeInvite"}));  // the replaced confirmation removed no one
}

// Checks popup_geometry as plain arithmetic on an 800 by 600 screen with a 300 by 120 popup. First
// case: the anchor's right edge is 400 + 100 = 500, so x is 500 - 300 = 200, and y is its bottom,
// 100 + 30 = 130. Third case: 590 + 120 passes 600, so the popup goes above, at 560 - 120 = 440.
// Last case: neither side fits, so it is held at 600 - 120 = 480.
TEST(PopupGeometryTest, ThePopupStaysOnTheAnchorsScreen) {
  const QRect screen(0, 0, 800, 600);
  const QSize size(300, 120);
  const struct {
    QRect anchor;
    bool rtl;
    QRect expected;
  } cases[] = {
      {{400, 100, 100, 30}, false, {200, 130, 300, 120}},  // under it, trailing edges aligned
      {{400, 100, 100, 30}, true, {400, 130, 300, 120}},   // right to left: leading edges
      {{650, 560, 120, 30}, false, {470, 440, 300, 120}},  // no room below: above it
      {{10, 100, 100, 30}, false, {0, 130, 300, 120}},     // moved in from the left
      {{700, 100, 200, 30}, true, {500, 130, 300, 120}},   // and from the right
      {{400, 5, 100, 590}, false, {200, 480, 300, 120}},   // no room either way: kept inside
  };
  for (const auto& c : cases) {
    EXPECT_EQ(popup_geometry(c.anchor, size, screen, c.rtl), c.expected) << c.anchor.x() << "," << c.anchor.y();
  }
  // Wider than the screen: its leading side stays on it.
  EXPECT_EQ(popup_geometry({400, 100, 100, 30}, QSize(900, 120), screen).left(), 0);
}

// Follows one view through two invites: the first is refused by the mail opener and then copied,
// the second is mailed. A refused mail must leave the invitation alive, so that the link can still
// be copied.
TEST_F(ShareWindowTest, CopyingTheLinkSaysSoAndAMailNoProgramTookLeavesTheChooserOpenSayingWhy) {
  auto store = people_store();
  AmbrelPeopleView view(*store, kUs, [] { return jan5(); });
  std::vector<QUrl> mails;
  // Captured by reference, so changing it later changes the answer of the opener already handed to
  // the view. The opener answers before it returns, which makes the hand-over finish within the
  // click.
  bool program = false;
  view.set_mail_opener([&](const QUrl& link, std::function<void(bool)> done) {
    mails.push_back(link);
    done(program);
  });
  view.show();
  pump();
  auto* copied = view.findChild<QLabel*>("link-copied");
  ASSERT_NE(copied, nullptr);
  EXPECT_FALSE(copied->isVisible());

  view.findChild<QPushButton*>("share-invite")->click();
  pump();
  QPointer<ShareChooser> chooser = view.chooser();
  ASSERT_NE(chooser, nullptr);
  // On screen, though the share button sits at the window's bottom edge.
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_TRUE(screen.contains(chooser->frameGeometry())) << chooser->frameGeometry().y();

  chooser->mail_button()->click();
  pump();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_TRUE(mails[0].toString().startsWith("mailto:?subject=Studio"));
  ASSERT_FALSE(chooser.isNull());
  EXPECT_TRUE(chooser->isVisible());
  EXPECT_TRUE(chooser->mail_note()->isVisible());
  // The e-mail choice goes out of use after the refusal, leaving copying as the way on.
  EXPECT_FALSE(chooser->mail_button()->isEnabled());
  // Checked again because the note has appeared since, which may change the chooser's size.
  EXPECT_TRUE(screen.contains(chooser->frameGeometry()));
  EXPECT_EQ(store->state().invite.sharing(), invitation(7));

  chooser->copy_button()->click();
  pump();
  EXPECT_EQ(store->state().invite.sharing(), std::nullopt);
  EXPECT_TRUE(copied->isVisible());
  EXPECT_EQ(copied->text(), "Invite link copied.");
  // It goes by itself a moment later (on the runtime clock).
  clock_.advance(AmbrelPeopleView::kCopiedShown - std::chrono::milliseconds(1));
  pump();
  EXPECT_TRUE(copied->isVisible());
  // The message is still there one millisecond before kCopiedShown and gone exactly when it is
  // reached. The manual clock makes that edge testable without waiting.
  clock_.advance(std::chrono::milliseconds(1));
  pump();
  EXPECT_FALSE(copied->isVisible());

  // The next invite mails it: no word of copying then.
  program = true;
  view.findChild<QPushButton*>("share-invite")->click();
  pump();
  EXPECT_FALSE(copied->isVisible());
  ASSERT_NE(view.chooser(), nullptr);
  view.chooser()->mail_button()->click();
  pump();
  EXPECT_EQ(view.chooser(), nullptr);
  EXPECT_EQ(mails.size(), 2u);
  EXPECT_FALSE(copied->isVisible());
  // Two invites made and neither cancelled: copying and mailing both count as sent. Each create is
  // followed by a reload.
  EXPECT_EQ(*calls_, (std::vector<std::string>{"people", "create 1 0", "people", "create 1 0", "people"}));
}

// The same key has two meanings in turn: while the note shows it closes the note, and only after
// that does it dismiss the chooser and withdraw the invitation.
TEST_F(ShareWindowTest, EscapeRightAfterNoMailProgramTookTheMailTakesTheNoteAwayAndKeepsTheInvitation) {
  auto store = people_store();
  AmbrelPeopleView view(*store, kUs, [] { return jan5(); });
  view.set_mail_opener([](const QUrl&, std::function<void(bool)> done) { done(false); });
  QPointer<ShareChooser> chooser = chooser_after_mail(view);
  ASSERT_NE(chooser, nullptr);
  ASSERT_TRUE(chooser->mail_note()->isVisible());

  // The note told the owner to copy the link: Escape takes the note away, not the invitation.
  QTest::keyClick(chooser.data(), Qt::Key_Escape);
  pump();
  ASSERT_FALSE(chooser.isNull());
  EXPECT_TRUE(chooser->isVisible());
  EXPECT_FALSE(chooser->mail_note()->isVisible());
  EXPECT_EQ(store->state().invite.sharing(), invitation(7));
  EXPECT_EQ(*calls_, (std::vector<std::string>{"people", "create 1 0", "people"}));

  // Escape once more dismisses the chooser on purpose: not sent, so withdrawn.
  QTest::keyClick(chooser.data(), Qt::Key_Escape);
  pump();
  EXPECT_EQ(view.chooser(), nullptr);
  EXPECT_EQ(store->state().invite.sharing(), std::nullopt);
  EXPECT_EQ(*calls_, (std::vector<std::string>{"people", "create 1 0", "people", "cancel", "people"}));
}

// Closing the chooser before the mail opener has answered must not decide the invitation's fate.
// The answer does: true means sent, false means nobody has the link and it is cancelled.
TEST_F(ShareWindowTest, AChooserClosedWhileAMailIsHandedOverEndsAsTheHandOverDoes) {
  const struct {
    const char* name;
    bool opened;
    std::vector<std::string> calls;
  } cases[] = {
      {"a mail program took it: sent", true, {"people", "create 1 0", "people"}},
      {"none did: withdrawn", false, {"people", "create 1 0", "people", "cancel", "people"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is shared by all cases of this test, while store and view are new in each round.
    calls_->clear();
    auto store = people_store();
    AmbrelPeopleView view(*store, kUs, [] { return jan5(); });
    std::function<void(bool)> answer;
    // Keeps the callback instead of calling it, so the hand-over stays open until the test
    // answers.
    view.set_mail_opener([&](const QUrl&, std::function<void(bool)> done) { answer = std::move(done); });
    QPointer<ShareChooser> chooser = chooser_after_mail(view);
    ASSERT_NE(chooser, nullptr);
    ASSERT_TRUE(answer);

    // Out of sight, but the invitation waits for the hand-over's answer.
    QTest::keyClick(chooser.data(), Qt::Key_Escape);
    pump();
    // Hidden but not deleted: the chooser goes only once the answer is in, as the checks after it
    // show.
    ASSERT_FALSE(chooser.isNull());
    EXPECT_FALSE(chooser->isVisible());
    EXPECT_EQ(store->state().invite.sharing(), invitation(7));
    EXPECT_EQ(*calls_, (std::vector<std::string>{"people", "create 1 0", "people"}));

    answer(c.opened);
    pump();
    EXPECT_TRUE(chooser.isNull());
    EXPECT_EQ(view.chooser(), nullptr);
    EXPECT_EQ(store->state().invite.sharing(), std::nullopt);
    EXPECT_EQ(*calls_, c.calls);
  }
}

// Replaces the desktop's tools with small scripts on PATH and captures this process's standard
// error. It checks that a link is passed on only when a mail program is set, and that the invite
// code in it never turns up in the output, even though the fake xdg-open prints it.
TEST(MailOpenerTest, AMailGoesOnlyToAMailProgramAndNothingOfItToThisProgramsOutput) {
  ui_test_support::application();
  // A writable array, not a string literal, because mkdtemp puts the generated name in place of
  // the X characters.
  char dir_template[] = "/tmp/kr-mail-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string link = "mailto:?subject=x&body=https%3A%2F%2Fkestrune.net%2Fambrel%2Finvite%23abcd-efgh-ijkm-nopq";
  const struct {
    const char* name;
    const char* mime;  ///< the xdg-mime of the case; none: not installed
    bool opened;
  } cases[] = {
      {"no mail program set", "#!/bin/sh\nexit 0\n", false},
      {"the desktop cannot tell", "#!/bin/sh\necho 'xdg-mime: no method available' >&2\nexit 3\n", false},
      {"no xdg-utils", nullptr, false},
      {"a mail program", "#!/bin/sh\necho mail.desktop\n", true},
  };
  // Copied into a string at once, as the pointer from getenv may not survive the setenv calls
  // below.
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the scripts of the previous case, so the case without xdg-utils really finds an empty
    // directory.
    std::filesystem::remove_all(dir + "/bin");
    std::filesystem::create_directories(dir + "/bin");
    const auto tool = [&](const std::string& name, const std::string& text) {
      // The temporary stream is closed at the end of this statement, so the script is complete on
      // disk before it is made executable and run.
      std::ofstream(dir + "/bin/" + name) << text;
      std::filesystem::permissions(dir + "/bin/" + name, std::filesystem::perms::owner_all);
    };
    if (c.mime != nullptr) {
      tool("xdg-mime", c.mime);
      // What xdg-open does when no program claims the link: it says so, link and all.
      tool("xdg-open", "#!/bin/sh\necho \"$1\" > '" + dir + "/opened'\necho \"xdg-open: no method available for opening '$1'\" >&2\n");
    }
    // A file left by an earlier case would pass for a link opened in this one.
    std::filesystem::remove(dir + "/opened");
    // Without xdg-utils nothing else of PATH may stand in for them.
    ::setenv("PATH", (c.mime != nullptr ? dir + "/bin:" + path : dir + "/bin").c_str(), 1);
    // What this program writes to its standard error meanwhile.
    std::fflush(stderr);
    // Keeps the real standard error so it can be put back. Redirecting the descriptor, not just
    // the C++ stream, also catches what child processes inherit and write.
    const int kept = ::dup(STDERR_FILENO);
    const int captured = ::open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(captured, STDERR_FILENO);
    std::optional<bool> opened;
    open_mail_through_desktop(QUrl(QString::fromStdString(link)), [&](bool ok) { opened = ok; });
    // qWait runs the event loop, which the answer may need in order to arrive.
    for (int i = 0; i < 60'000 && !opened; ++i) QTest::qWait(1);  // a process runs: bounded in rounds, not time
    // A detached xdg-open writes its file once it has run.
    for (int i = 0; i < 60'000 && c.opened && !std::filesystem::exists(dir + "/opened"); ++i) QTest::qWait(1);
    std::fflush(stderr);
    ::dup2(kept, STDERR_FILENO);
    ::close(kept);
    ::close(captured);
    ::setenv("PATH", path.c_str(), 1);
    // The checks come after standard error and PATH are restored, so a failed ASSERT cannot leave
    // later tests with either of them changed.
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, c.opened);
    EXPECT_EQ(std::filesystem::exists(dir + "/opened"), c.opened);
    std::ifstream err(dir + "/stderr");
    const std::string written((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    // Part of the code in the link's body is enough to search for: it would appear in the output
    // however the rest of the link was written.
    EXPECT_EQ(written.find("abcd-efgh"), std::string::npos) << written;
  }
  std::filesystem::remove_all(dir);
}

// Invites 1 and 2 share service and minute, so both show seconds, 8:04:00 and 8:04:07. Invite 3
// expires in that minute too, but its service tells it apart, and invite 4 is an hour later; both
// keep the short form.
TEST_F(ShareWindowTest, InvitesThatWouldReadAlikeShowTheirExpiryToTheSecond) {
  auto invites = *dependencies::get<AmbrelInvitesClient>();
  invites.people = [](AmbrelAddress) -> runtime::Awaitable<AmbrelHostPeople> {
    co_return AmbrelHostPeople{{},
                               {{{1}, {AmbrelService::ScreenSharing}, jan5()},
                                {{2}, {AmbrelService::ScreenSharing}, jan5() + std::chrono::seconds(7)},
                                {{3}, {AmbrelService::Ssh}, jan5() + std::chrono::seconds(9)},
                                {{4}, {AmbrelService::ScreenSharing}, jan5() + std::chrono::hours(1)}}};
  };
  scope_.set(invites);
  auto store = people_store();
  AmbrelPeopleView view(*store, kUs, [] { return jan5(); });
  view.show();
  pump();
  std::vector<std::string> lines;
  for (auto* label : view.findChildren<QLabel*>()) {
    if (label->text().startsWith("Expires ")) lines.push_back(label->text().toStdString());
  }
  // Sorted so the order of the labels does not matter. The entries with seconds come first because
  // a colon sorts before the bytes of the narrow space ahead of PM.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"Expires Jan 5, 2025, 8:04:00\u202FPM", "Expires Jan 5, 2025, 8:04:07\u202FPM",
                                             "Expires Jan 5, 2025, 8:04\u202FPM", "Expires Jan 5, 2025, 9:04\u202FPM"}));
}

TEST_F(ShareWindowTest, ALastConnectionIsToldAsOfNowWhileTheWindowShowsAndWhenItShowsAgain) {
  // The view gets this as its source of the current time, so advancing clock_ moves both its
  // timers and the time it reads. The cast fits the clock's time point to the resolution of Date.
  const auto wall_now = [this] { return std::chrono::time_point_cast<Date::duration>(clock_.wall_now()); };
  auto invites = *dependencies::get<AmbrelInvitesClient>();
  const Date connected = wall_now() - std::chrono::minutes(1);
  invites.people = [connected](AmbrelAddress) -> runtime::Awaitable<AmbrelHostPeople> {
    co_return AmbrelHostPeople{{{{1}, "Ann", {AmbrelService::ScreenSharing}, std::nullopt, connected},
                                {{2}, "Bob", {AmbrelService::Ssh}, std::nullopt, std::nullopt}},
                               {}};
  };
  scope_.set(invites);
  auto store = people_store();
  AmbrelPeopleView view(*store, kUs, wall_now);
  // Ann's line; Bob never connected.
  const auto told = [&view] {
    std::string lines;
    for (auto* label : view.findChildren<QLabel*>()) {
      if (label->text().contains("last connected")) lines += label->text().toStdString();
    }
    return lines;
  };
  view.show();
  pump();
  EXPECT_EQ(told(), "Screen Sharing, until removed, last connected 1 minute ago");
  // The QPointer turns null if the form is deleted, so the comparison further down cannot be
  // fooled by a new form that happens to get the old address.
  QPointer<QScrollArea> form = view.findChild<QScrollArea*>("form");
  view.findChild<QPushButton*>("remove-02")->setFocus();

  // While it stays open, on the runtime clock: the text changes as the minute turns, in place.
  clock_.advance(std::chrono::seconds(59));
  pump();
  EXPECT_EQ(told(), "Screen Sharing, until removed, last connected 1 minute ago");
  clock_.advance(std::chrono::seconds(1));
  pump();
  EXPECT_EQ(told(), "Screen Sharing, until removed, last connected 2 minutes ago");
  clock_.advance(std::chrono::minutes(2));
  pump();
  EXPECT_EQ(told(), "Screen Sharing, until removed, last connected 4 minutes ago");
  // The same form and the same focused button show that only the text changed. Rebuilding each
  // minute would take the focus from someone working by keyboard.
  EXPECT_EQ(view.findChild<QScrollArea*>("form"), form.data());
  ASSERT_NE(QApplication::focusWidget(), nullptr);
  EXPECT_EQ(QApplication::focusWidget()->objectName(), "remove-02");

  // Hidden it follows nothing; shown again it tells the time as of then.
  view.hide();
  pump();
  clock_.advance(std::chrono::hours(2));
  pump();
  view.show();
  pump();
  // By now the connection is 2 hours and 4 minutes old; whole hours are told.
  EXPECT_EQ(told(), "Screen Sharing, until removed, last connected 2 hours ago");
}

// Covers the guest's side: the offer is inspected, a name is typed, Return accepts it and Escape
// closes the window.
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
  // Gives no address for this computer, so the offer from address(5) cannot be taken for its own.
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
  // Qt reports a focus widget only within the active window, so the focus check below depends on
  // this.
  QApplication::setActiveWindow(&view);
  pump();
  EXPECT_FALSE(view.accept_button()->isEnabled());
  ASSERT_EQ(QApplication::focusWidget(), view.name_field());
  // It opens at its top, the offer first, although the focused field is further down.
  EXPECT_EQ(view.findChild<QScrollArea*>("form")->verticalScrollBar()->value(), 0);
  // The spaces around the name must be gone by the time redeem gets it: "Ann" is what the log
  // holds.
  QTest::keyClicks(view.name_field(), "  Ann ");
  pump();
  EXPECT_TRUE(view.accept_button()->isEnabled());
  QTest::keyClick(view.name_field(), Qt::Key_Return);
  pump();
  EXPECT_EQ(*names, std::vector<std::string>{"Ann"});
  EXPECT_FALSE(view.name_field()->isEnabled());
  // Sent to the view because the name field is disabled once the invitation is accepted.
  QTest::keyClick(&view, Qt::Key_Escape);
  pump();
  EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace ambrel_share_window
