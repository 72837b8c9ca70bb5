/*
 * Drives the app delegate inside a running Qt application and checks what the person at the
 * computer gets: alerts, the share and redeem windows, the tray's menu and the exit status. The
 * fixture replaces the surroundings with lambdas that count or record, swaps clients through the
 * dependency scope, and puts in force a clock that moves only when a test advances it. A typical
 * test installs its replacements, calls make(), then publishes a host address into the settings or
 * acts on a widget, and pumps the main thread until the effect shows. Some answers come from a
 * pool, so results are waited for with pump_until, while the absence of an effect is checked after
 * a few rounds of pumping.
 */
#include "ambrel_app/app_delegate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "ambrel_hosting/people_changes.hpp"
#include "ambrel_hosting/reach_notes.hpp"
#include "ambrel_hosting/shared_state.hpp"
#include "ambrel_menu_feature/menu_switch_signal.hpp"
#include "ambrel_share_window/people_view.hpp"
#include "dependencies/dependencies.hpp"
#include "dependencies/paths.hpp"
#include "diagnostics/issue.hpp"
#include "diagnostics/log.hpp"
#include "runtime/clock.hpp"
#include "runtime/executor.hpp"
#include "runtime/time.hpp"
#include "security_feature/local_authentication_client.hpp"
#include "test_ca/test_ca.hpp"
#include "ui_runtime/test_pump.hpp"
#include "ui_test_support/application.hpp"
#include "user_defaults/user_defaults.hpp"

namespace ambrel_app {
namespace {

using ambrel_address::AmbrelAddress;
using ambrel_address::AmbrelInvitation;
using ambrel_invites::AmbrelInviteError;
using ambrel_invites::AmbrelService;
using People = ambrel_invites_feature::AmbrelPeopleFeature;

// Holds everything one delegate needs and records what it asks of the program around it. The
// counters belong to the fixture, not to a delegate, so a test that calls make() twice sees the
// sum of both.
class AppDelegateTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the manual clock is already in force here. The
  // clients set below are defaults: a test that needs others replaces them again through scope_
  // before it calls make().
  AppDelegateTest() : scoped_(clock_) {
    ui_test_support::application();
    // The signal is cut off from other processes: posting does nothing, and the stream of postings
    // stays open without yielding a value.
    auto signal = ambrel_menu_feature::MenuSwitchSignalClient::test_value();
    signal.post = []() -> runtime::Awaitable<void> { co_return; };
    signal.postings = []() -> runtime::Awaitable<ambrel_menu_feature::SwitchPostings> {
      // Open for the life of the test: the store's task follows it.
      auto [producer, stream] = runtime::make_stream<std::monostate>(runtime::StreamBuffering::unbounded());
      // The local producer goes when the coroutine ends, so a copy is kept. Being static, the
      // vector outlives the fixture too, and grows by one with each call.
      static std::vector<runtime::StreamProducer<std::monostate>> kept;
      kept.push_back(producer);
      co_return std::move(stream);
    };
    scope_.set(std::move(signal));
    scope_.modify<ambrel_invites::AmbrelInvitesClient>([](auto& c) {
      // A host without guests, which is what the share window lists unless a test says otherwise.
      c.people = [](AmbrelAddress) -> runtime::Awaitable<ambrel_invites::AmbrelHostPeople> {
        co_return ambrel_invites::AmbrelHostPeople{};
      };
      // There is no co_ keyword in this body, so it is a plain function: the exception leaves the
      // call itself, not a later await.
      c.inspect = [](AmbrelInvitation) -> runtime::Awaitable<ambrel_invites::AmbrelInviteDetails> {
        throw AmbrelInviteError(AmbrelInviteError::Case::NotFound);
      };
    });
  }

  // The lambdas that capture this read the fixture when they are called, so a change to tray_ is
  // seen by a delegate made earlier too, and the delegate must not outlive the fixture. The probe
  // holds the shared Answering instead, which keeps that state alive for a question still under
  // way on the pool.
  AppServices services() {
    return {.start_hosting = [this] { ++starts_; },
            .announce_leaving = [this]() -> runtime::Awaitable<void> {
              ++leavings_;
              co_return;
            },
            .exit = [this](int status) { exits_.push_back(status); },
            .tray_available = [this] { return tray_; },
            .answering_services = [answering = answering_]() -> runtime::Awaitable<std::set<AmbrelService>> {
              co_return answering->ask();
            }};
  }

  // The name given here is the one the people store reports as hostName. The fixed locale and time
  // zone keep the dates in the texts the same on every machine. The delegate works on values_,
  // which is built on defaults_, the same settings the tests publish hosts into.
  std::unique_ptr<AmbrelAppDelegate> make() {
    return std::make_unique<AmbrelAppDelegate>(services(), ThisComputer{"Studio", "Macmini9,1"},
                                               ambrel_invites_feature::TextLocale{"en_US", "UTC"},
                                               runtime::application_pool().executor(), values_);
  }

  // Pumps the main thread until `done` holds, at most 2000 rounds.
  template <class F>
  bool pump_until(F done) {
    // The condition is tested before each round, so one that already holds costs no wait. Each
    // round waits a millisecond of real time, which makes the limit at least two seconds; clock_
    // does not move meanwhile.
    for (int i = 0; i < 2000 && !done(); ++i) {
      ui_runtime::pump_until_idle();
      QTest::qWait(1);
    }
    // Asked once more so that a condition met in the last round still counts. It may therefore run
    // again after it has held, and must have no side effects.
    return done();
  }

  // Pumps the main thread for a few rounds: what the last step set going has run, and a timer
  // the test's clock made due has fired.
  static void settle() {
    // Has no condition to wait for, which makes it the tool for showing that something did not
    // happen: settle, then compare a count with the one taken before.
    for (int i = 0; i < 20; ++i) {
      ui_runtime::pump_until_idle();
      QTest::qWait(1);
    }
  }

  // The order of these members matters: scoped_ is built from clock_, defaults_ from dir_, and
  // values_ from defaults_ and sessions_. Destruction runs the other way, so each one goes before
  // what it was built from.
  runtime::ManualClock clock_;
  runtime::ScopedClock scoped_;
  dependencies::TestScope scope_;
  diagnostics::IssueCapture issues_;
  test_ca::TempDir dir_;
  // The settings file lies in a directory of this fixture's own, so a host published or a pause
  // set in one test is not found by the next.
  std::shared_ptr<user_defaults::UserDefaults> defaults_ =
      std::make_shared<user_defaults::UserDefaults>(dir_.path() / "group.json");
  ambrel_hosting::OpenSessions sessions_;
  std::shared_ptr<ambrel_menu_feature::MenuValues> values_ =
      std::make_shared<ambrel_menu_feature::MenuValues>(defaults_, sessions_);
  bool tray_ = true;
  // What the probe of this computer's services answers (asked on the pool), and how often it was asked.
  struct Answering {
    // Counting and reading happen under one lock, because the pool asks while the test's thread
    // may be in set() or times().
    std::set<AmbrelService> ask() {
      std::lock_guard lock(mutex);
      ++asked;
      return services;
    }
    void set(std::set<AmbrelService> now) {
      std::lock_guard lock(mutex);
      services = std::move(now);
    }
    int times() {
      std::lock_guard lock(mutex);
      return asked;
    }
    std::mutex mutex;
    // Both services answer unless a test says otherwise, so by default the share window has
    // something to offer.
    std::set<AmbrelService> services{AmbrelService::ScreenSharing, AmbrelService::Ssh};
    int asked = 0;
  };
  std::shared_ptr<Answering> answering_ = std::make_shared<Answering>();
  int starts_ = 0;
  int leavings_ = 0;
  // A list rather than the last status: comparing it with a list of one value also proves that the
  // program was told to exit only once.
  std::vector<int> exits_;
};

// launch(true) stands for a computer that is already shared by the main product. Everything else
// must stay untouched until the alert is answered, and the program then ends with status 1, where
// an ordinary quit gives 0.
TEST_F(AppDelegateTest, BesideTheMainProductsHelperOnlyTheAlertShowsAndTheProgramEnds) {
  auto app = make();
  app->launch(true);
  ASSERT_NE(app->alert(), nullptr);
  EXPECT_EQ(app->alert()->text(), "Kestrune Already Shares This Computer");
  EXPECT_EQ(app->alert()->informativeText(),
            QString::fromUtf8("Ambrel is on in Kestrune on this computer. Turn it off in Kestrune\u2019s Ambrel "
                              "settings to use Kestrune Ambrel instead."));
  EXPECT_EQ(app->alert()->textFormat(), Qt::PlainText);
  EXPECT_EQ(starts_, 0);
  // No effect may be running in the store: the launch has to stop at the alert, before anything is
  // set going.
  EXPECT_EQ(app->store().running_effects(), 0u);
  EXPECT_FALSE(app->share_window().isVisible());
  app->alert()->button(QMessageBox::Ok)->click();
  // The exit follows the click through the event loop, so it is waited for rather than read at
  // once.
  ASSERT_TRUE(pump_until([&] { return !exits_.empty(); }));
  EXPECT_EQ(exits_, std::vector<int>{1});
  // Checked a second time because the pumping above would have let a delayed start of hosting
  // through.
  EXPECT_EQ(starts_, 0);
}

TEST_F(AppDelegateTest, LaunchStartsHostingOnceOpensNoWindowAndQuitWaitsForTheLeaving) {
  auto app = make();
  app->launch(false);
  app->launch(false);
  // Two launches, one start: the second call on the same delegate changes nothing.
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(app->alert(), nullptr);
  EXPECT_FALSE(app->share_window().isVisible());
  EXPECT_EQ(app->share_window().people_view(), nullptr);  // nothing hosted yet: the window is empty

  app->request_quit();
  app->request_quit();  // joins the first
  ASSERT_TRUE(pump_until([&] { return !exits_.empty(); }));
  // Two requests lead to one announcement of leaving and one exit, with status 0.
  EXPECT_EQ(leavings_, 1);
  EXPECT_EQ(exits_, std::vector<int>{0});
}

TEST_F(AppDelegateTest, WithoutATrayHostTheShareWindowStandsInForTheIcon) {
  // With a tray host, a second start only brings the icon back.
  {
    // This delegate lives only in the inner block, so it is gone before the tray is taken away.
    auto app = make();
    app->launch(false);
    app->show_menu_bar_item();
    EXPECT_FALSE(app->share_window().isVisible());
    EXPECT_FALSE(app->window_in_trays_place());  // what a second start is told
  }
  // Without one, the launch opens the share window, and so does each second start after it closed.
  tray_ = false;
  diagnostics::LogCapture log;
  auto app = make();
  app->launch(false);
  // One start from the delegate in the block above and one from this delegate, since the count
  // belongs to the fixture.
  EXPECT_EQ(starts_, 2);
  // After a launch the window is waited for, whereas show_menu_bar_item() further down must have
  // it visible by the time it returns.
  ASSERT_TRUE(pump_until([&] { return app->share_window().isVisible(); }));
  EXPECT_EQ(app->share_window().windowTitle(), "Share This Computer");
  EXPECT_TRUE(app->window_in_trays_place());
  EXPECT_TRUE(log.contains(diagnostics::Level::Notice, "No tray is running: Share This Computer opens in its place"));
  app->share_window().close();
  ASSERT_TRUE(pump_until([&] { return !app->share_window().isVisible(); }));
  app->show_menu_bar_item();
  EXPECT_TRUE(app->share_window().isVisible());
  app->share_window().close();

  // A start that opens a redeem window shows that window alone.
  auto redeeming = make();
  // Nothing is pumped between the launch and the link. The redeem window thus exists before the
  // event loop runs again, and the share window must not open beside it.
  redeeming->launch(false);
  redeeming->open_redeem(AmbrelInvitation::fromRandomBytes(std::vector<std::uint8_t>(10, 3))->url());
  ASSERT_TRUE(pump_until([&] { return redeeming->redeem_window() != nullptr && redeeming->redeem_window()->isVisible(); }));
  // One more pass of the loop, so that a share window opened late would be there for the check
  // that follows.
  ui_runtime::pump_until_idle();
  EXPECT_FALSE(redeeming->share_window().isVisible());
}

TEST_F(AppDelegateTest, TheShareWindowShowsThePeopleOfEachPublishedAddressAndHidesOnClose) {
  auto app = make();
  auto& window = app->share_window();
  EXPECT_EQ(window.objectName(), "share");
  EXPECT_EQ(window.windowTitle(), "Share This Computer");
  EXPECT_EQ(window.size(), QSize(520, 620));

  // A key of 32 equal bytes is enough to make an address, and another byte value gives another
  // address.
  const auto first = *AmbrelAddress::fromHostKey(std::vector<std::uint8_t>(32, 1));
  const auto second = *AmbrelAddress::fromHostKey(std::vector<std::uint8_t>(32, 2));
  // The window is not told directly: it follows the settings, so publishing there is what brings
  // up the view, though the window is still hidden.
  ambrel_hosting::publish_helper_host(*defaults_, ambrel_hosting::AmbrelHelperHost{"local", first.host()});
  ASSERT_TRUE(pump_until([&] { return window.people_view() != nullptr; }));
  EXPECT_EQ(window.address(), first);
  EXPECT_EQ(window.people_view()->size(), QSize(480, 620));
  EXPECT_EQ(window.people_store()->state().hostName, "Studio");

  // A text that is no address takes the view away. The step also serves the next wait: with the
  // view gone, the one that appears afterwards must belong to the second address and cannot be
  // left over from the first.
  ambrel_hosting::publish_helper_host(*defaults_, ambrel_hosting::AmbrelHelperHost{"local", "no-such.host"});
  ASSERT_TRUE(pump_until([&] { return window.people_view() == nullptr; }));
  ambrel_hosting::publish_helper_host(*defaults_, ambrel_hosting::AmbrelHelperHost{"local", second.host()});
  ASSERT_TRUE(pump_until([&] { return window.people_view() != nullptr; }));
  EXPECT_EQ(window.people_store()->state().host, second);

  // The tray's item shows it; the close button hides it again.
  for (auto* action : app->tray().menu().actions()) {
    if (action->text() == QString::fromUtf8("Share This Computer\u2026")) action->trigger();
  }
  ASSERT_TRUE(window.isVisible());
  auto* close = window.findChild<QToolButton*>("close");
  ASSERT_NE(close, nullptr);
  close->click();
  ASSERT_TRUE(pump_until([&] { return !window.isVisible(); }));
}

// The line under test has two sources: what the running host reports through ReachNotes, and the
// deployment's settings in the environment. With servers named in the environment the host's note
// is shown as it is; without them the deployment's own line takes its place.
TEST_F(AppDelegateTest, TheShareWindowFollowsWhatKeepsOtherComputersFromReachingThisOne) {
  // Servers of one's own are named: the line is what the running host finds.
  struct Deployment {
    // Declared before the delegate, so its destructor runs after the delegate is gone, also when a
    // failed ASSERT leaves the test early.
    Deployment() {
      ::setenv("KR_RELAYS", "https://relay.test/", 1);
      ::setenv("KR_DISCOVERY_RELAY", "https://discovery.test/beacon", 1);
    }
    ~Deployment() {
      ::unsetenv("KR_RELAYS");
      ::unsetenv("KR_DISCOVERY_RELAY");
      // The note is shared by the whole process and would otherwise still stand in the tests that
      // run after this one.
      ambrel_hosting::ReachNotes::shared().set(std::nullopt);
    }
  } deployment;
  auto app = make();
  auto& window = app->share_window();
  const auto host = *AmbrelAddress::fromHostKey(std::vector<std::uint8_t>(32, 1));
  ambrel_hosting::publish_helper_host(*defaults_, ambrel_hosting::AmbrelHelperHost{"local", host.host()});
  ASSERT_TRUE(pump_until([&] { return window.people_view() != nullptr; }));
  window.show_and_raise();
  // Compares whole texts over the labels the window has at that moment. They are looked up anew
  // each time, because views are replaced as the state changes.
  const auto shown = [&](const std::string& text) {
    for (auto* label : window.findChildren<QLabel*>()) {
      if (label->text().toStdString() == text) return true;
    }
    return false;
  };
  EXPECT_EQ(window.people_store()->state().unreachable, std::nullopt);

  // Said while the window is open, and taken back once mended.
  const std::string note = "Until the discovery relay answers, other computers can\u2019t find this one (x).";
  // Set after the window is up, so the text can only get there by the window following the note.
  ambrel_hosting::ReachNotes::shared().set(note);
  ASSERT_TRUE(pump_until([&] { return shown(note); }));
  ambrel_hosting::ReachNotes::shared().set(std::nullopt);
  ASSERT_TRUE(pump_until([&] { return !shown(note); }));

  // A window made for the next host starts with what is known.
  ambrel_hosting::ReachNotes::shared().set(note);
  // The note is set before the second address is published, so the new store must take it up as it
  // is made, with no further change to tell it.
  const auto second = *AmbrelAddress::fromHostKey(std::vector<std::uint8_t>(32, 2));
  ambrel_hosting::publish_helper_host(*defaults_, ambrel_hosting::AmbrelHelperHost{"local", second.host()});
  // Both parts are needed: the address alone could change before the new view is there, and a view
  // alone could still be the first host's.
  ASSERT_TRUE(pump_until([&] { return window.address() == second && window.people_view() != nullptr; }));
  EXPECT_EQ(window.people_store()->state().unreachable, note);

  // Without servers of one's own, the deployment's line stands whatever the host found.
  ::unsetenv("KR_RELAYS");
  // The added space makes the note differ from the one already set, so there is a change for the
  // window to follow after the environment has changed.
  ambrel_hosting::ReachNotes::shared().set(note + " ");
  ASSERT_TRUE(pump_until([&] {
    const auto& line = window.people_store()->state().unreachable;
    // The line has to name the variable that is missing. The note itself does not contain that
    // name, so finding it shows that the text came from the deployment.
    return line && line->find("KR_RELAYS") != std::string::npos;
  }));
}

// The guest's last connection is 26 hours before the test's clock, which the window must call
// yesterday. Measured by the machine's own clock it would lie much further back, so the wording
// shows which clock was used.
TEST_F(AppDelegateTest, TheShareWindowTellsTheLastConnectionByTheClockInForce) {
  const auto now = std::chrono::time_point_cast<ambrel_invites::Date::duration>(clock_.wall_now());
  // Replaced before make(), so that the first load already finds Ann.
  scope_.modify<ambrel_invites::AmbrelInvitesClient>([now](auto& c) {
    c.people = [now](AmbrelAddress) -> runtime::Awaitable<ambrel_invites::AmbrelHostPeople> {
      ambrel_invites::AmbrelHostGuest ann{{1, 2, 3}, "Ann", {ambrel_invites::AmbrelService::Ssh}, std::nullopt,
                                          now - std::chrono::hours(26)};
      co_return ambrel_invites::AmbrelHostPeople{{ann}, {}};
    };
  });
  auto app = make();
  const auto host = *AmbrelAddress::fromHostKey(std::vector<std::uint8_t>(32, 1));
  ambrel_hosting::publish_helper_host(*defaults_, ambrel_hosting::AmbrelHelperHost{"local", host.host()});
  ASSERT_TRUE(pump_until([&] { return app->share_window().people_view() != nullptr; }));
  app->share_window().show_and_raise();
  // Looks for a part of the text, since the label may say more about the guest than this.
  const auto shows = [&](const QString& text) {
    for (auto* label : app->share_window().findChildren<QLabel*>()) {
      if (label->text().contains(text)) return true;
    }
    return false;
  };
  // Waits for any wording first and checks the exact one afterwards, so a failure tells a missing
  // line from one with the wrong day.
  ASSERT_TRUE(pump_until([&] { return shows("last connected"); }));
  EXPECT_TRUE(shows("last connected yesterday"));
  app->share_window().hide();
}

// Loads are counted rather than inferred from the labels. That way the test also catches a list
// that is loaded while the window is hidden, or twice for one change.
TEST_F(AppDelegateTest, TheShownShareWindowLoadsThePeopleAgainAtEachChangeTheHostingServiceReports) {
  // The host has no one until a guest redeems, then Bea.
  auto redeemed = std::make_shared<std::atomic<bool>>(false);
  // Both values are atomic and shared with the lambda, because the client's coroutine may run on
  // another thread and outlast a step of the test.
  auto loads = std::make_shared<std::atomic<int>>(0);
  scope_.modify<ambrel_invites::AmbrelInvitesClient>([redeemed, loads](auto& c) {
    c.people = [redeemed, loads](AmbrelAddress) -> runtime::Awaitable<ambrel_invites::AmbrelHostPeople> {
      ++*loads;
      ambrel_invites::AmbrelHostPeople people;
      // The flag is read at each load, so the same client answers with no one first and with Bea
      // later.
      if (*redeemed) people.guests.push_back({{7}, "Bea", {ambrel_invites::AmbrelService::Ssh}, std::nullopt, std::nullopt});
      co_return people;
    };
  });
  auto app = make();
  auto& window = app->share_window();
  const auto host = *AmbrelAddress::fromHostKey(std::vector<std::uint8_t>(32, 1));
  ambrel_hosting::publish_helper_host(*defaults_, ambrel_hosting::AmbrelHelperHost{"local", host.host()});
  ASSERT_TRUE(pump_until([&] { return window.people_view() != nullptr; }));
  const auto shows = [&](const QString& text) {
    for (auto* label : window.findChildren<QLabel*>()) {
      if (label->text() == text) return true;
    }
    return false;
  };

  // Hidden, it asks nothing: showing it loads anyway.
  ambrel_hosting::PeopleChanges::shared().changed();
  ui_runtime::pump_until_idle();
  // The change reported while the window was hidden has caused no load.
  EXPECT_EQ(*loads, 0);
  window.show_and_raise();
  ASSERT_TRUE(pump_until([&] { return shows("No one yet."); }));
  // Exactly one load for the opening: the earlier change is not made up for with a second.
  EXPECT_EQ(*loads, 1);

  *redeemed = true;
  // The flag is set before the change is reported; the other way round, the load this sets off
  // could still find no one.
  ambrel_hosting::PeopleChanges::shared().changed();
  ASSERT_TRUE(pump_until([&] { return shows("Bea"); }));
  EXPECT_FALSE(shows("No one yet."));
  EXPECT_EQ(*loads, 2);
  window.hide();
}

// Follows one window through the cycle of asking again: a failed load is repeated on the clock, a
// slow one is not overlapped, a hidden window asks nothing, and a loaded list ends the asking.
// Counts are compared with one taken just before, so the test does not depend on how many loads
// the opening takes.
TEST_F(AppDelegateTest, AListThisComputerCouldNotBeReachedForIsLoadedAgainWhileTheWindowShows) {
  // Loads fail as unreachable until the host can be reached; one the test marks slow takes twelve
  // seconds on the test's clock.
  struct Host {
    std::atomic<bool> reachable{false};
    std::atomic<bool> slow{false};
    std::atomic<int> loads{0};
    std::atomic<int> running{0};
    std::atomic<int> most_at_once{0};
  };
  auto host_state = std::make_shared<Host>();
  scope_.modify<ambrel_invites::AmbrelInvitesClient>([host_state](auto& c) {
    c.people = [host_state](AmbrelAddress) -> runtime::Awaitable<ambrel_invites::AmbrelHostPeople> {
      ++host_state->loads;
      // running is the number of loads that have begun and not yet finished, and most_at_once
      // keeps the highest value seen. A load started during another would raise it to 2.
      const int now = ++host_state->running;
      host_state->most_at_once = std::max(host_state->most_at_once.load(), now);
      // exchange() takes the mark away as it reads it, so just one load is slow and the one after
      // it is quick again.
      if (host_state->slow.exchange(false)) co_await runtime::sleep(std::chrono::seconds(12));
      // Counted down before the throw, so a load that fails is also seen as finished.
      --host_state->running;
      if (!host_state->reachable) throw AmbrelInviteError(AmbrelInviteError::Case::Unreachable);
      co_return ambrel_invites::AmbrelHostPeople{};
    };
  });
  auto app = make();
  auto& window = app->share_window();
  const auto host = *AmbrelAddress::fromHostKey(std::vector<std::uint8_t>(32, 1));
  ambrel_hosting::publish_helper_host(*defaults_, ambrel_hosting::AmbrelHelperHost{"local", host.host()});
  ASSERT_TRUE(pump_until([&] { return window.people_view() != nullptr; }));
  // People views and stores come and go with the host, so the store is fetched at each call and
  // may be null.
  const auto failed = [&] {
    const auto* store = window.people_store();
    return store != nullptr && std::holds_alternative<People::LoadFailed>(store->state().people);
  };

  // Shown, the list fails: the window says so, and loads it again on the clock, one load at a time.
  window.show_and_raise();
  // Both conditions matter: the failure must have reached the store, and no load may still be
  // running when the count is taken.
  ASSERT_TRUE(pump_until([&] { return failed() && host_state->running == 0; }));
  settle();
  const int first = host_state->loads;
  // One millisecond short of the interval must bring no load, and the millisecond added afterwards
  // exactly one. Together they pin the interval from both sides.
  clock_.advance(AmbrelShareWindow::kAskAgainEvery - std::chrono::milliseconds(1));
  settle();
  EXPECT_EQ(host_state->loads, first);
  clock_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(pump_until([&] { return host_state->loads == first + 1 && host_state->running == 0; }));
  settle();
  EXPECT_TRUE(failed());
  // This one takes twelve seconds: no other starts meanwhile.
  host_state->slow = true;
  clock_.advance(AmbrelShareWindow::kAskAgainEvery);
  // The slow load has entered and is now sleeping on the test's clock, so it ends only when the
  // clock is advanced far enough.
  ASSERT_TRUE(pump_until([&] { return host_state->running == 1; }));
  const int slow = host_state->loads;
  // A whole further interval passes while the load still sleeps, and the count must stand still.
  // This relies on the interval being shorter than twelve seconds.
  clock_.advance(AmbrelShareWindow::kAskAgainEvery);
  settle();
  EXPECT_EQ(host_state->loads, slow);
  // The interval advanced above and these seven seconds must together reach twelve. An interval
  // under five seconds would leave the load asleep, and the wait below would fail.
  clock_.advance(std::chrono::seconds(7));  // its twelve seconds, past one more turn of the clock
  ASSERT_TRUE(pump_until([&] { return host_state->running == 0; }));
  settle();
  EXPECT_EQ(host_state->most_at_once, 1);

  // Hidden, it asks nothing on the clock.
  window.hide();
  // Lets whatever the hiding set going finish before the count is taken.
  settle();
  const int hidden = host_state->loads;
  // Three intervals at once, so that a timer left running would have fallen due.
  clock_.advance(AmbrelShareWindow::kAskAgainEvery * 3);
  settle();
  EXPECT_EQ(host_state->loads, hidden);

  // Once the host can be reached, the shown window lists its people and asks nothing more.
  host_state->reachable = true;
  // Showing the window loads at once, with no need to advance the clock. The host is made
  // reachable first, so this load can succeed.
  window.show_and_raise();
  ASSERT_TRUE(pump_until([&] {
    const auto* store = window.people_store();
    return store != nullptr && std::holds_alternative<People::Loaded>(store->state().people);
  }));
  settle();
  const int loaded = host_state->loads;
  clock_.advance(AmbrelShareWindow::kAskAgainEvery * 3);
  settle();
  // A list that has loaded is not asked for again on the clock, even while the window shows.
  EXPECT_EQ(host_state->loads, loaded);
  window.hide();
}

TEST_F(AppDelegateTest, ALinkOpensTheRedeemWindowAndAnythingElseSaysWhatALinkLooksLike) {
  auto app = make();
  // A web address with a fragment, but not an invitation: it must lead to the alert alone, with no
  // redeem window behind it.
  app->open_redeem("https://example.org/#abcd");
  ASSERT_NE(app->alert(), nullptr);
  EXPECT_EQ(app->alert()->text(), QString::fromUtf8("This Isn\u2019t an Invitation Link"));
  EXPECT_TRUE(app->alert()->informativeText().contains("https://kestrune.net/ambrel/invite#xxxx-xxxx-xxxx-xxxx"));
  EXPECT_FALSE(app->alert()->informativeText().contains("example.org"));  // what was handed over is not shown
  EXPECT_EQ(app->redeem_window(), nullptr);
  app->alert()->close();

  const auto invitation = *AmbrelInvitation::fromRandomBytes(std::vector<std::uint8_t>(10, 7));
  app->open_redeem(invitation.url());
  ASSERT_NE(app->redeem_window(), nullptr);
  auto* window = app->redeem_window();
  EXPECT_EQ(window->windowTitle(), "Invite");
  EXPECT_EQ(window->size(), QSize(420, 360));
  EXPECT_EQ(window->store().state().invitation, invitation);
  app->open_redeem(invitation.url());  // the same link raises the same window
  // Compares the pointers: the second opening must keep the window, and with it whatever the guest
  // has done there.
  EXPECT_EQ(app->redeem_window(), window);

  // Cancel closes it.
  window->view().cancel_button()->click();
  ASSERT_TRUE(pump_until([&] { return app->redeem_window() == nullptr; }));
}

// The redeeming itself is skipped. The result is sent to the redeem window's store as though the
// service had answered, and the test follows what comes of it: the window closes, an alert
// confirms the grant, and a line is logged.
TEST_F(AppDelegateTest, ARedeemedInvitationIsConfirmedToTheGuestAndLogged) {
  using Redeem = ambrel_invites_feature::AmbrelRedeemFeature;
  const auto now = std::chrono::time_point_cast<ambrel_invites::Date::duration>(clock_.wall_now());
  // Each case gives a part of the text to look for. The first expects Nov 21, 2023, which is seven
  // days after the test clock's Nov 14, 2023, written for the locale and time zone set in make().
  // The second has no end date and must name the owner's removal instead.
  const struct {
    const char* name;
    ambrel_invites::AmbrelGuestGrant grant;
    const char* says;
  } cases[] = {
      {"for a week",
       {*AmbrelAddress::fromHostKey(std::vector<std::uint8_t>(32, 4)), "Atelier",
        {AmbrelService::ScreenSharing, AmbrelService::Ssh}, now + std::chrono::hours(24 * 7)},
       "You can use Screen Sharing and Terminal and Files on Atelier, until Nov 21, 2023"},
      {"until removed",
       {*AmbrelAddress::fromHostKey(std::vector<std::uint8_t>(32, 5)), "Loft", {AmbrelService::Ssh}, std::nullopt},
       "You can use Terminal and Files on Loft, until its owner removes you."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for each case, so that a line logged by an earlier one cannot satisfy the check.
    diagnostics::LogCapture log;
    auto app = make();
    app->open_redeem(AmbrelInvitation::fromRandomBytes(std::vector<std::uint8_t>(10, 9))->url());
    ASSERT_NE(app->redeem_window(), nullptr);
    app->redeem_window()->store().send(Redeem::Redeemed{c.grant});
    ASSERT_TRUE(pump_until([&] { return app->redeem_window() == nullptr; }));
    ASSERT_NE(app->alert(), nullptr);
    EXPECT_EQ(app->alert()->text(), QString::fromStdString("\u201c" + c.grant.name + "\u201d Is Shared With You"));
    EXPECT_TRUE(app->alert()->informativeText().contains(QString::fromUtf8(c.says))) << app->alert()->informativeText().toStdString();
    // Where the grant is kept, and that this program connects no one.
    const auto said = app->alert()->informativeText().toStdString();
    // The path is taken from data_directory() at run time rather than written out, since it
    // depends on the environment the test runs in.
    EXPECT_NE(said.find("Kestrune Ambrel keeps the grant in " + (dependencies::data_directory() / "directory").string() +
                        " but opens no session: you connect with Kestrune, the product\u2019s client, which is not "
                        "part of Kestrune Ambrel."),
              std::string::npos)
        << said;
    // The text must not suggest that the client is already installed here.
    EXPECT_EQ(said.find("Kestrune on this computer"), std::string::npos) << said;
    EXPECT_TRUE(log.contains(diagnostics::Level::Notice, "Kestrune Ambrel accepted an invitation to " + c.grant.name));
    app->alert()->close();
  }
}

// Each case starts the program with a link and ends the guest's business in another way. Without a
// tray the share window must then appear, as the guest would otherwise be left with no window and
// no icon; with a tray it must stay hidden.
TEST_F(AppDelegateTest, WithoutATrayTheShareWindowStandsInOnceTheGuestsWindowsHaveClosed) {
  // A start to redeem shows the invitation alone; what the guest is left with once done with it.
  using Redeem = ambrel_invites_feature::AmbrelRedeemFeature;
  enum class Ending { Cancelled, RedeemedAndConfirmed, ReplacedThenCancelled };
  const struct {
    const char* name;
    bool tray;
    Ending ending;
  } cases[] = {
      {"cancelled, no tray", false, Ending::Cancelled},
      {"redeemed and confirmed, no tray", false, Ending::RedeemedAndConfirmed},
      {"another link's window in its place, then cancelled, no tray", false, Ending::ReplacedThenCancelled},
      {"redeemed and confirmed, with a tray", true, Ending::RedeemedAndConfirmed},
  };
  const ambrel_invites::AmbrelGuestGrant grant{*AmbrelAddress::fromHostKey(std::vector<std::uint8_t>(32, 4)),
                                               "Atelier", {AmbrelService::Ssh}, std::nullopt};
  // The byte value tells the links apart: link(3) and link(4) are two different invitations.
  const auto link = [](std::uint8_t fill) {
    return AmbrelInvitation::fromRandomBytes(std::vector<std::uint8_t>(10, fill))->url();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the delegate is made, so that its launch already finds the tray as the case has
    // it.
    tray_ = c.tray;
    values_->set_paused(true);  // a guest who does not share this computer
    auto app = make();
    app->launch(false);
    app->open_redeem(link(3));
    ui_runtime::pump_until_idle();
    ASSERT_NE(app->redeem_window(), nullptr);
    // The launch alone would open the share window when there is no tray; the invitation holds it
    // back.
    EXPECT_FALSE(app->share_window().isVisible());
    switch (c.ending) {
      case Ending::Cancelled:
        app->redeem_window()->view().cancel_button()->click();
        break;
      case Ending::RedeemedAndConfirmed:
        app->redeem_window()->store().send(Redeem::Redeemed{grant});
        ASSERT_TRUE(pump_until([&] { return app->redeem_window() == nullptr; }));
        // Not while the confirmation is up.
        ASSERT_NE(app->alert(), nullptr);
        // The redeem window has gone, but the alert still counts as one of the guest's windows.
        EXPECT_FALSE(app->share_window().isVisible());
        app->alert()->button(QMessageBox::Ok)->click();
        break;
      case Ending::ReplacedThenCancelled: {
        // redeem_window() gives the new window once the second link is open, so it cannot tell
        // when the first is gone. A QPointer becomes null when its widget is destroyed, which can
        // be waited for.
        const QPointer<QWidget> first = app->redeem_window();
        app->open_redeem(link(4));
        ASSERT_TRUE(pump_until([&] { return first == nullptr; }));
        ui_runtime::pump_until_idle();
        ASSERT_NE(app->redeem_window(), nullptr);
        // The first window's closing must not be taken for the end of the guest's business while
        // another is open.
        EXPECT_FALSE(app->share_window().isVisible());
        app->redeem_window()->view().cancel_button()->click();
        break;
      }
    }
    ASSERT_TRUE(pump_until([&] { return app->redeem_window() == nullptr && app->alert() == nullptr; }));
    if (c.tray) {
      // There is no event to wait for when nothing should happen, so a fixed number of rounds
      // gives a window opened by mistake the time to appear.
      for (int i = 0; i < 20; ++i) ui_runtime::pump_until_idle();
      EXPECT_FALSE(app->share_window().isVisible());
      continue;
    }
    // The window in the tray's place: sharing is off, and the switch and Quit are there.
    ASSERT_TRUE(pump_until([&] { return app->share_window().isVisible(); }));
    ASSERT_NE(app->share_window().quit_button(), nullptr);
    EXPECT_TRUE(app->share_window().quit_button()->isVisible());
    EXPECT_FALSE(app->share_window().reach_switch()->isChecked());
    EXPECT_EQ(app->share_window().status_view()->title(), "Sharing Is Off");
    // The switch is in the window, above the text, though the window was not shown yet when it was made.
    EXPECT_TRUE(app->share_window().status_view()->text().contains("Turn it on above"))
        << app->share_window().status_view()->text().toStdString();
    // Closing the guest's last window must not have ended the program.
    EXPECT_TRUE(exits_.empty());
    app->share_window().hide();
  }
}

TEST_F(AppDelegateTest, WhileNothingIsHostedTheShareWindowSaysWhyAndWhatToDoAndCloses) {
  struct Forget {
    // The failure is shared by the whole process. Clearing it in a destructor covers a test that
    // leaves early at a failed ASSERT as well.
    ~Forget() { ambrel_hosting::ReachNotes::hosting_failure().set(std::nullopt); }
  } forget;
  auto app = make();
  auto& window = app->share_window();
  window.show_and_raise();
  // A function rather than a stored pointer, so that each check reads the status view the window
  // has at that moment.
  const auto status = [&] { return window.status_view(); };
  const auto says = [&](const char* title) {
    return status() != nullptr && !status()->isHidden() && status()->title() == QString::fromUtf8(title);
  };

  // Switched on, nothing published, nothing failed: getting ready.
  ASSERT_TRUE(pump_until([&] { return says("Getting Ready"); }));
  // Busy marks a state that should pass by itself; with a failure to report, the view is no longer
  // busy.
  EXPECT_TRUE(status()->busy());
  EXPECT_EQ(window.people_view(), nullptr);

  // An attempt failed before any host was published: why, and what to do.
  const std::string failure =
      "Kestrune Ambrel can\u2019t host this computer: The keyring couldn\u2019t save Ambrel\u2019s key: the keyring is "
      "locked. Unlock your keyring (log out and in again, or unlock it in Passwords and Keys). It tries again every "
      "minute.";
  ambrel_hosting::ReachNotes::hosting_failure().set(failure);
  ASSERT_TRUE(pump_until([&] { return says("Can\u2019t Share This Computer"); }));
  EXPECT_EQ(status()->text().toStdString(), failure);
  EXPECT_FALSE(status()->busy());

  // Switched off: said so, whatever the failure; and the tray's item is off.
  values_->set_paused(true);
  ASSERT_TRUE(pump_until([&] { return says("Sharing Is Off"); }));
  // With a tray the text points to the menu. The window without a tray carries the switch itself
  // and says "Turn it on above" instead.
  EXPECT_TRUE(status()->text().contains("Turn it on in the Kestrune Ambrel menu"));
  for (auto* action : app->tray().menu().actions()) {
    if (action->text() == QString::fromUtf8("Share This Computer\u2026")) {
      EXPECT_FALSE(action->isEnabled());
    }
  }

  // Its close button hides it, and so does Escape.
  auto* close = status()->findChild<QToolButton*>("close");
  ASSERT_NE(close, nullptr);
  close->click();
  ASSERT_TRUE(pump_until([&] { return !window.isVisible(); }));
  window.show_and_raise();
  // Made active first, because Qt matches a window's shortcuts only in the active window.
  QApplication::setActiveWindow(&window);
  QTest::keyClick(&window, Qt::Key_Escape);
  ASSERT_TRUE(pump_until([&] { return !window.isVisible(); }));

  // On again with a host: the people, and no status.
  const auto host = *AmbrelAddress::fromHostKey(std::vector<std::uint8_t>(32, 1));
  // Publishing while sharing is paused is not enough; the view is due once the pause is lifted as
  // well. The failure set earlier still stands here, and must not show now that there is a host.
  ambrel_hosting::publish_helper_host(*defaults_, ambrel_hosting::AmbrelHelperHost{"local", host.host()});
  values_->set_paused(false);
  ASSERT_TRUE(pump_until([&] { return window.people_view() != nullptr; }));
  EXPECT_TRUE(status()->isHidden());
  // Off once more while the people show: no invite can be made, and the window says so.
  values_->set_paused(true);
  ASSERT_TRUE(pump_until([&] { return says("Sharing Is Off"); }));
  // The host is still published. The pause alone takes both the view and its store away.
  EXPECT_EQ(window.people_view(), nullptr);
  EXPECT_EQ(window.people_store(), nullptr);
}

// One delegate goes through the cases in turn, so each opening has to replace what the previous
// one found. The notes name only what is missing, and an empty set also rules out making an
// invite.
TEST_F(AppDelegateTest, TheShareWindowOffersOnlyTheServicesThatAnswerAsTheyDoWhenItOpens) {
  const auto host = *AmbrelAddress::fromHostKey(std::vector<std::uint8_t>(32, 1));
  const struct {
    const char* name;
    std::set<AmbrelService> answering;
    std::optional<std::string> note;
  } cases[] = {
      {"both", {AmbrelService::ScreenSharing, AmbrelService::Ssh}, std::nullopt},
      {"only SSH", {AmbrelService::Ssh}, "Screen Sharing isn\u2019t offered: no screen-sharing server listens on port 5900."},
      {"only screen sharing", {AmbrelService::ScreenSharing}, "Terminal and Files isn\u2019t offered: no SSH server listens on port 22."},
      {"nothing",
       {},
       "There is nothing to invite anyone to yet: no SSH server listens on port 22 and no screen-sharing server on "
       "port 5900. Start one: this window offers it within a few seconds."},
  };
  auto app = make();
  auto& window = app->share_window();
  ambrel_hosting::publish_helper_host(*defaults_, ambrel_hosting::AmbrelHelperHost{"local", host.host()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What answers is asked again each time the window opens.
    answering_->set(c.answering);
    // Hidden first, so that the next line is an opening and not just a raise.
    window.hide();
    window.show_and_raise();
    // Each case after the first differs from the one before it, so a match here cannot be left
    // over from the previous opening.
    ASSERT_TRUE(pump_until([&] {
      return window.people_store() != nullptr && window.people_store()->state().offeredServices == c.answering;
    }));
    EXPECT_EQ(window.people_store()->state().missingServices, c.note);
    EXPECT_EQ(window.people_store()->state().invite.canCreate(), !c.answering.empty());
    // Looked up after the wait, since the view may have been replaced. The label must exist
    // exactly when there is a note: for both services, findChild has to return null.
    const auto* shown = window.people_view()->findChild<QLabel*>("missing-services");
    EXPECT_EQ(shown != nullptr, c.note.has_value());
    if (shown != nullptr) {
      EXPECT_EQ(shown->text().toStdString(), *c.note);
    }
  }
  window.hide();
}

// Counts the questions put to the probe to show when the window asks: on opening, on coming to the
// front, and on the clock only while it is shown with nothing to offer.
TEST_F(AppDelegateTest, TheOpenShareWindowOffersAServiceThatStartsLater) {
  answering_->set({});
  auto app = make();
  auto& window = app->share_window();
  const auto host = *AmbrelAddress::fromHostKey(std::vector<std::uint8_t>(32, 1));
  ambrel_hosting::publish_helper_host(*defaults_, ambrel_hosting::AmbrelHelperHost{"local", host.host()});
  // Gives false as long as there is no store, so that a missing host is not mistaken for an empty
  // offer.
  const auto offers = [&](const std::set<AmbrelService>& services) {
    return window.people_store() != nullptr && window.people_store()->state().offeredServices == services;
  };
  // Until every question asked so far has its answer, and the window's events are through.
  const auto answered = [&] {
    // Settling comes first. A question that a timer or an event is about to start is not yet
    // counted by asking(), and the wait would end before it had begun.
    settle();
    return pump_until([&] { return !window.asking(); });
  };
  // Needs a people view, so it is called only once offers() has held.
  const auto share_enabled = [&] {
    auto* share = window.people_view()->findChild<QPushButton*>("share-invite");
    return share != nullptr && share->isEnabled();
  };

  // Hidden, the window asks once for the address, and not again as time goes by.
  ASSERT_TRUE(pump_until([&] { return offers({}); }));
  ASSERT_TRUE(answered());
  const int hidden = answering_->times();
  clock_.advance(AmbrelShareWindow::kAskAgainEvery * 3);
  ASSERT_TRUE(answered());
  // Three intervals with nothing to offer, yet no question: the window is hidden.
  EXPECT_EQ(answering_->times(), hidden);

  // Shown with nothing to offer: asked again; Share Invite is disabled and the note says what to do.
  window.show_and_raise();
  ASSERT_TRUE(answered());
  // More than before rather than one more, as the opening may ask more than once.
  EXPECT_GT(answering_->times(), hidden);
  ASSERT_TRUE(offers({}));
  EXPECT_FALSE(share_enabled());
  EXPECT_EQ(window.people_store()->state().missingServices,
            "There is nothing to invite anyone to yet: no SSH server listens on port 22 and no screen-sharing "
            "server on port 5900. Start one: this window offers it within a few seconds.");

  // An SSH server starts: the open window asks again on the clock, and offers it.
  answering_->set({AmbrelService::Ssh});
  const int shown = answering_->times();
  // set() does not count as a question, so the count stands until the window asks. One millisecond
  // before the interval is up it must not have.
  clock_.advance(AmbrelShareWindow::kAskAgainEvery - std::chrono::milliseconds(1));
  ASSERT_TRUE(answered());
  EXPECT_EQ(answering_->times(), shown);
  EXPECT_TRUE(offers({}));
  clock_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(pump_until([&] { return offers({AmbrelService::Ssh}); }));
  EXPECT_TRUE(share_enabled());
  EXPECT_EQ(window.people_store()->state().missingServices,
            "Screen Sharing isn\u2019t offered: no screen-sharing server listens on port 5900.");

  // With something to offer the clock asks nothing more; bringing the window to the front does.
  ASSERT_TRUE(answered());
  const int offered = answering_->times();
  clock_.advance(AmbrelShareWindow::kAskAgainEvery * 3);
  ASSERT_TRUE(answered());
  EXPECT_EQ(answering_->times(), offered);
  answering_->set({AmbrelService::ScreenSharing, AmbrelService::Ssh});
  // A second window to take the activation away. Coming to the front is a change only if the
  // window was not active before.
  QWidget other;
  other.show();
  QApplication::setActiveWindow(&other);
  ASSERT_TRUE(answered());
  QApplication::setActiveWindow(&window);
  // The clock is not advanced here, so the new offer can only come from the activation.
  ASSERT_TRUE(pump_until([&] { return offers({AmbrelService::ScreenSharing, AmbrelService::Ssh}); }));
  EXPECT_EQ(window.people_store()->state().missingServices, std::nullopt);

  // Both stop; hidden, the window asks nothing on the clock; shown again, it does.
  answering_->set({});
  QApplication::setActiveWindow(&other);
  ASSERT_TRUE(answered());
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(pump_until([&] { return offers({}); }));
  window.hide();
  ASSERT_TRUE(answered());
  const int hidden_again = answering_->times();
  clock_.advance(AmbrelShareWindow::kAskAgainEvery * 3);
  ASSERT_TRUE(answered());
  EXPECT_EQ(answering_->times(), hidden_again);
  window.show_and_raise();
  ASSERT_TRUE(answered());
  const int reopened = answering_->times();
  clock_.advance(AmbrelShareWindow::kAskAgainEvery);
  ASSERT_TRUE(answered());
  // Exactly one question for one interval: opening the window again must not leave two timers
  // running.
  EXPECT_EQ(answering_->times(), reopened + 1);
  window.hide();
}

// A changed answer normally replaces what the window offers. While an invite is being made or
// handed out that would take the store from under it, so the answer has to wait, and the test
// checks that the store stays the same object until the link is copied.
TEST_F(AppDelegateTest, AnAnswerThatComesWhileAnInviteIsMadeWaitsUntilTheInviteIsHandedOut) {
  // Making the invite takes ten seconds on the test's clock; nothing withdraws it.
  const auto invitation = *AmbrelInvitation::fromRandomBytes(std::vector<std::uint8_t>(10, 5));
  auto withdrawn = std::make_shared<std::atomic<int>>(0);
  scope_.modify<ambrel_invites::AmbrelInvitesClient>([invitation, withdrawn](auto& c) {
    c.create = [invitation](AmbrelAddress, std::set<AmbrelService>,
                            ambrel_invites::AmbrelGuestAccess) -> runtime::Awaitable<AmbrelInvitation> {
      // Keeps the invite in the making until the test advances the clock by ten seconds, which
      // leaves room to change the services meanwhile.
      co_await runtime::sleep(std::chrono::seconds(10));
      co_return invitation;
    };
    // Counts withdrawals, so the end of the test can show that the change of offer did not undo
    // the invite.
    c.cancel = [withdrawn](AmbrelAddress, AmbrelInvitation) -> runtime::Awaitable<void> {
      ++*withdrawn;
      co_return;
    };
  });
  auto auth = security_feature::LocalAuthenticationClient::test_value();
  // The owner's authentication succeeds at once, with no dialog to answer.
  auth.authenticateOwner = [](std::string) -> runtime::Awaitable<bool> { co_return true; };
  scope_.set(std::move(auth));
  using Invite = ambrel_invites_feature::AmbrelInviteFeature;

  auto app = make();
  auto& window = app->share_window();
  const auto host = *AmbrelAddress::fromHostKey(std::vector<std::uint8_t>(32, 1));
  ambrel_hosting::publish_helper_host(*defaults_, ambrel_hosting::AmbrelHelperHost{"local", host.host()});
  window.show_and_raise();
  const std::set<AmbrelService> both{AmbrelService::ScreenSharing, AmbrelService::Ssh};
  ASSERT_TRUE(pump_until([&] {
    return window.people_store() != nullptr && window.people_store()->state().offeredServices == both;
  }));
  // Kept to compare with later. It may be used only while the window still has this store, so the
  // test asserts that they are equal before reading through it. The view is held by a QPointer,
  // which becomes null if the view is destroyed.
  const auto* store = window.people_store();
  QPointer<ambrel_share_window::AmbrelPeopleView> view = window.people_view();
  view->findChild<QPushButton*>("share-invite")->click();
  ASSERT_TRUE(pump_until([&] { return std::holds_alternative<Invite::Creating>(store->state().invite.phase); }));

  // The owner's password dialog closes, the window comes to the front and asks: screen sharing is gone.
  answering_->set({AmbrelService::Ssh});
  const int before = answering_->times();
  QWidget other;
  other.show();
  // The other window is activated first, so that the next line is a real change of activation and
  // makes the window ask.
  QApplication::setActiveWindow(&other);
  QApplication::setActiveWindow(&window);
  // A higher count shows that the question was put, and asking() that its answer is in. Only then
  // does an unchanged offer mean that the answer is being held back.
  ASSERT_TRUE(pump_until([&] { return answering_->times() > before && !window.asking(); }));
  // Time for the answer to be applied, in case it were not held back.
  for (int i = 0; i < 20; ++i) ui_runtime::pump_until_idle();
  ASSERT_EQ(window.people_store(), store);
  EXPECT_EQ(store->state().offeredServices, both);

  // The invite is made and handed out in the chooser; the store stays while it is up.
  clock_.advance(std::chrono::seconds(10));
  ASSERT_TRUE(pump_until([&] { return view != nullptr && view->chooser() != nullptr; }));
  ASSERT_EQ(window.people_store(), store);
  EXPECT_EQ(store->state().invite.sharing(), invitation);

  // Copied: the invite is out, and the window offers what answers now.
  view->chooser()->copy_button()->click();
  // The store may be replaced now, so it is fetched anew and no longer read through the pointer
  // kept above.
  ASSERT_TRUE(pump_until([&] {
    return window.people_store() != nullptr &&
           window.people_store()->state().offeredServices == std::set<AmbrelService>{AmbrelService::Ssh};
  }));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(invitation.url()));
  ui_runtime::pump_until_idle();
  // The new offer takes effect without withdrawing the link that was just copied.
  EXPECT_EQ(*withdrawn, 0);
  window.hide();
}

// Without a tray there is no menu, so the share window has to carry the two things a person needs
// from it: the switch for sharing, and Quit.
TEST_F(AppDelegateTest, WithoutATrayTheShareWindowCarriesTheReachSwitchAndQuit) {
  tray_ = false;
  auto app = make();
  app->launch(false);
  auto& window = app->share_window();
  ASSERT_TRUE(pump_until([&] { return window.isVisible(); }));
  ASSERT_NE(window.reach_switch(), nullptr);
  ASSERT_NE(window.quit_button(), nullptr);
  EXPECT_TRUE(window.reach_switch()->isVisible());
  EXPECT_EQ(window.reach_switch()->text(), QString::fromUtf8("Reach This Computer from Anywhere"));
  EXPECT_EQ(window.quit_button()->text(), QString::fromUtf8("Quit Kestrune Ambrel"));
  // The extra row for the switch and Quit makes the window taller by kMenuHeight; with a tray it
  // measures 520 by 620.
  EXPECT_EQ(window.size(), QSize(520, 620 + AmbrelShareWindow::kMenuHeight));
  EXPECT_TRUE(window.reach_switch()->isChecked());

  // The switch turns sharing off and on, as the tray's would.
  window.reach_switch()->click();
  // The click has to reach the stored setting, which is what the rest of the program follows, and
  // not just the look of the switch.
  ASSERT_TRUE(pump_until([&] { return values_->paused(); }));
  ASSERT_TRUE(pump_until([&] { return window.status_view()->title() == "Sharing Is Off"; }));
  EXPECT_TRUE(window.status_view()->text().contains("Turn it on above"));
  window.reach_switch()->click();
  ASSERT_TRUE(pump_until([&] { return !values_->paused(); }));
  // Written elsewhere (another process, the settings file), the switch follows.
  values_->set_paused(true);
  // The opposite direction: the setting is changed without a click, and the checkbox must come to
  // match it.
  ASSERT_TRUE(pump_until([&] { return !window.reach_switch()->isChecked(); }));

  // Ctrl+Q quits, as Quit does: once the leaving is announced.
  QApplication::setActiveWindow(&window);
  QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
  // The exit comes after the announcement, so once it has been recorded the count of leavings can
  // be read without a further wait.
  ASSERT_TRUE(pump_until([&] { return !exits_.empty(); }));
  EXPECT_EQ(leavings_, 1);
  EXPECT_EQ(exits_, std::vector<int>{0});
  window.hide();
}

}  // namespace
}  // namespace ambrel_app
