// Reference images of the share window's states and of the redeem window's
// phases, light and dark. The stores here only show a state: their reducer
// ignores every action, so nothing loads or changes while the image is taken.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleFactory>

#include "ambrel_directory_store/directory.hpp"
#include "ambrel_share_window/people_view.hpp"
#include "ambrel_share_window/redeem_view.hpp"
#include "ambrel_share_window/share_chooser.hpp"
#include "dependencies/dependencies.hpp"
#include "design_system/environment.hpp"
#include "design_system/palette.hpp"
#include "design_system/text_styles.hpp"
#include "runtime/clock.hpp"
#include "ui_runtime/main_thread_executor.hpp"
#include "ui_runtime/test_pump.hpp"
#include "ui_test_support/application.hpp"
#include "ui_test_support/reference_image.hpp"

#include "kr_test_paths.h"

namespace {

using namespace ambrel_invites;
using namespace ambrel_invites_feature;
using namespace ambrel_share_window;
using design_system::ColorScheme;
using People = AmbrelPeopleFeature;
using Redeem = AmbrelRedeemFeature;
using Case = AmbrelInviteError::Case;

// Builds a repeatable address from a key of 32 equal bytes, so address(1) is the same host
// wherever it is used. The result is dereferenced unchecked, so the key must be one that
// fromHostKey() accepts.
AmbrelAddress address(std::uint8_t fill) { return *AmbrelAddress::fromHostKey(Bytes(32, fill)); }
// The fixed present of these tests. The people views receive it as their clock and the sample
// dates are offsets from it, so relative times come out the same on every run.
Date jan5() { return Date{} + std::chrono::seconds(1736107440); }
// A fixed language and time zone keep the machine's own settings out of the pictures.
const TextLocale kUs{"en_US", "UTC"};

// Ann has one service and Bob has both, so the list shows each kind of row. Bob's id, 2, is the
// one a test below marks as being removed.
const AmbrelHostPeople kPeople{
    {{{1}, "Ann", {AmbrelService::ScreenSharing}, std::nullopt, jan5() - std::chrono::hours(30)},
     {{2}, "Bob", {AmbrelService::ScreenSharing, AmbrelService::Ssh}, jan5() + std::chrono::hours(24 * 7), std::nullopt}},
    {{{8}, {AmbrelService::Ssh}, jan5() + std::chrono::hours(24)}}};
// Enough of both to scroll: long names and details, every kind of row.
const AmbrelHostPeople kMany{
    {{{1}, "Ann", {AmbrelService::ScreenSharing}, std::nullopt, jan5() - std::chrono::hours(30)},
     {{2}, "Bea Lindqvist-Oyelaran from the Tuesday Workshop", {AmbrelService::ScreenSharing, AmbrelService::Ssh},
      jan5() + std::chrono::hours(24 * 7), jan5() - std::chrono::minutes(5)},
     {{3}, "", {AmbrelService::Ssh}, jan5() + std::chrono::hours(24), std::nullopt}},
    {{{8}, {AmbrelService::Ssh}, jan5() + std::chrono::hours(24)},
     {{9}, {AmbrelService::ScreenSharing, AmbrelService::Ssh}, jan5() + std::chrono::hours(24 * 7)}}};
// Offers both services, so the offer form draws both of its icons.
const AmbrelInviteDetails kOffer{address(5), "Studio", {AmbrelService::ScreenSharing, AmbrelService::Ssh}, jan5()};

// Showing a redeem view sends it a Task action; with this reducer that starts nothing, and the
// phase put into the store is the phase drawn.
template <class S, class A>
feature_store::Reducer<S, A> still() {
  return [](S&, const A&) { return feature_store::Effect<A>::none(); };
}

// Runs each test once per color scheme. Its constructor pins the clock, style, palette and font;
// the check helpers then put a prepared state into a store that never changes, build the real view
// on it and compare the picture with the stored one.
class ShareReferences : public ::testing::TestWithParam<ColorScheme> {
 protected:
  ShareReferences()
      : clock_(runtime::WallTime(std::chrono::seconds(978'307'200)) + std::chrono::milliseconds(300)), scoped_(clock_) {
    // The application has to exist before the fonts below are made.
    ui_test_support::application();
    // Fusion draws its controls itself, so the desktop's native theme does not show in the images.
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setPalette(design_system::palette_for(GetParam()));
    QFont f("DejaVu Sans");
    // A size in pixels, unlike one in points, does not vary with the screen's resolution.
    f.setPixelSize(design_system::pixel_size(design_system::TextStyle::Body));
    QApplication::setFont(f);
    scope_.set(ambrel_directory_store::AmbrelDirectoryStoreClient(store_));
  }

  People::State people(People::Loading loading) {
    People::State s(address(1), "Studio", {AmbrelService::ScreenSharing, AmbrelService::Ssh}, "Macmini9,1", true);
    s.people = std::move(loading);
    // Keyed to store_, the same store the tests publish pending removals to; that is how a removal
    // reaches the view without being part of the loaded list.
    s.directory = std::make_shared<dependencies::SharedValue<ambrel_directory_store::AmbrelDirectoryEntries>>(
        ambrel_directory_store::ambrel_directory_key(store_), ambrel_directory_store::AmbrelDirectoryEntries{});
    return s;
  }

  ::testing::AssertionResult check(QWidget& w, const char* name) {
    design_system::force_color_scheme(&w, GetParam());
    // Makes the widget paint its own background, so the image does not depend on what lies behind
    // it.
    w.setAutoFillBackground(true);
    w.show();
    // Lets queued work finish before the picture is taken. The redeem view, for one, sets focus
    // and scrolls to its top from the event loop.
    ui_runtime::pump_until_idle();
    // Each name stands for two images: "chooser" is compared as "chooser-light" and
    // "chooser-dark".
    const QString suffix = GetParam() == ColorScheme::Dark ? "-dark" : "-light";
    return ui_test_support::matches_reference(w, KR_REFERENCE_DIR, QString::fromLatin1(name) + suffix);
  }

  ::testing::AssertionResult check_people(People::State state, const char* name) {
    auto ui = ui_runtime::main_thread_executor();
    // Declared before the view, so that it is destroyed after it; the view works on this store for
    // as long as it lives.
    PeopleStore store(std::move(state), still<People::State, People::Action>(), ui, ui);
    AmbrelPeopleView view(store, kUs, [] { return jan5(); });
    return check(view, name);
  }

  ::testing::AssertionResult check_redeem(Redeem::Phase phase, std::string name, const char* image) {
    Redeem::State s(*AmbrelInvitation::fromRandomBytes(std::vector<std::uint8_t>(10, 4)), std::move(name));
    // Replaces the phase the state was constructed with, so any phase can be drawn without going
    // through the ones before it.
    s.phase = std::move(phase);
    auto ui = ui_runtime::main_thread_executor();
    RedeemStore store(std::move(s), still<Redeem::State, Redeem::Action>(), ui, ui);
    AmbrelRedeemView view(store, kUs);
    return check(view, image);
  }

  // The order matters: scoped_ is built from clock_, so clock_ has to be declared first.
  runtime::ManualClock clock_;
  runtime::ScopedClock scoped_;
  dependencies::TestScope scope_;
  ambrel_directory_store::AmbrelDirectoryStoreClient store_ = ambrel_directory_store::AmbrelDirectoryStoreClient::in_memory();
};

TEST_P(ShareReferences, TheWindowWhileLoadingFailedAndEmpty) {
  EXPECT_TRUE(check_people(people(People::NotLoaded{}), "people-loading"));
  EXPECT_TRUE(check_people(people(People::LoadFailed{AmbrelInviteError(Case::Unreachable)}), "people-failed"));
  EXPECT_TRUE(check_people(people(People::Loaded{}), "people-empty"));
}

TEST_P(ShareReferences, TheWindowWithGuestsInvitesAPendingRemovalAndAFailedInvite) {
  // The address matches the host made by people(), and id 2 is Bob, so his row is the one drawn as
  // being removed.
  ambrel_directory_store::AmbrelDirectoryClient::backed_by(store_).publishPendingRemoval({address(1), Bytes{2}});
  auto s = people(People::Loaded{kPeople});
  // The invite's phase is separate from the loaded list, so the failure appears along with the
  // guests.
  s.invite.phase = AmbrelInviteFeature::Failed{AmbrelInviteError(Case::RateLimited)};
  EXPECT_TRUE(check_people(s, "people-listed"));
}

TEST_P(ShareReferences, TheWindowWithSeveralGuestsAndInvitesAtTheTopAndScrolledToTheEnd) {
  // Id 3 is the guest with an empty name, which puts an unnamed guest and a pending removal in one
  // row.
  ambrel_directory_store::AmbrelDirectoryClient::backed_by(store_).publishPendingRemoval({address(1), Bytes{3}});
  auto ui = ui_runtime::main_thread_executor();
  PeopleStore store(people(People::Loaded{kMany}), still<People::State, People::Action>(), ui, ui);
  AmbrelPeopleView view(store, kUs, [] { return jan5(); });
  EXPECT_TRUE(check(view, "people-many-top"));
  auto* form = view.findChild<QScrollArea*>("form");
  ASSERT_NE(form, nullptr);
  // The first check has shown and laid out the view, so the scroll range is known by now.
  form->verticalScrollBar()->setValue(form->verticalScrollBar()->maximum());
  EXPECT_TRUE(check(view, "people-many-end"));
  // Nothing wider than the window: every row's trailing control is whole inside it.
  for (auto* button : form->widget()->findChildren<QPushButton*>()) {
    // Measured in the viewport's coordinates. In a viewport 400 wide, a button at 320 that is 80
    // wide has right() = 399 and passes; one pushed further out fails and is named in the message.
    const QRect inside(button->mapTo(form->viewport(), QPoint(0, 0)), button->size());
    EXPECT_LE(inside.right(), form->viewport()->width()) << button->objectName().toStdString();
  }
}

TEST_P(ShareReferences, TheWindowWhileCreating) {
  auto s = people(People::Loaded{kPeople});
  s.invite.phase = AmbrelInviteFeature::Creating{};
  EXPECT_TRUE(check_people(s, "people-creating"));
}

TEST_P(ShareReferences, TheRemovalConfirmation) {
  auto s = people(People::Loaded{kPeople});
  // Putting the confirmation for Ann into the state is enough to open the alert; no button has to
  // be pressed.
  s.destination = People::removal_confirmation(kPeople.guests[0]);
  auto ui = ui_runtime::main_thread_executor();
  PeopleStore store(std::move(s), still<People::State, People::Action>(), ui, ui);
  AmbrelPeopleView view(store, kUs, [] { return jan5(); });
  view.show();
  ui_runtime::pump_until_idle();
  // Stops the test here if no alert came up, since the next line dereferences it.
  ASSERT_NE(view.alert(), nullptr);
  EXPECT_TRUE(check(*view.alert(), "alert"));
}

TEST_P(ShareReferences, TheShareChooser) {
  // The chooser lives on the stack but deletes itself on an accepted close, so nothing in this
  // test may close it.
  ShareChooser chooser("https://kestrune.net/ambrel/invite#abcd", QString::fromStdString(share_title("Studio")),
                       "macmini");
  EXPECT_TRUE(check(chooser, "chooser"));
}

TEST_P(ShareReferences, TheShareChooserAfterAMailNoProgramTook) {
  ShareChooser chooser("https://kestrune.net/ambrel/invite#abcd", QString::fromStdString(share_title("Studio")),
                       "macmini", nullptr, [](const QUrl&, std::function<void(bool)> done) { done(false); });
  // Shown first, because the note's width is taken from the chooser's own width when the answer
  // comes.
  chooser.show();
  ui_runtime::pump_until_idle();
  // The opener given above answers false within the click, so the note is already up when the
  // image is checked.
  chooser.mail_button()->click();
  EXPECT_TRUE(check(chooser, "chooser-no-mail"));
}

TEST_P(ShareReferences, TheRedeemWindowInEachPhase) {
  // Only the two phases with an offer have a name field, so only they are given a name. Redeeming
  // shows the same offer as Inspected, with the field disabled.
  EXPECT_TRUE(check_redeem(Redeem::Inspecting{}, "", "redeem-inspecting"));
  EXPECT_TRUE(check_redeem(Redeem::Inspected{kOffer}, "Ann", "redeem-inspected"));
  EXPECT_TRUE(check_redeem(Redeem::Redeeming{kOffer}, "Ann", "redeem-redeeming"));
  EXPECT_TRUE(check_redeem(Redeem::Failed{AmbrelInviteError(Case::NotFound)}, "", "redeem-failed"));
}

// The last argument names the two runs, so a failure reads as ".../dark" or ".../light" instead of
// a bare index.
INSTANTIATE_TEST_SUITE_P(Schemes, ShareReferences, ::testing::Values(ColorScheme::Light, ColorScheme::Dark),
                         [](const auto& p) { return std::string(p.param == ColorScheme::Dark ? "dark" : "light"); });

}  // namespace
