/*
 * Tests the menu's reducer, its rows and label, and the shared values beneath them, using a
 * settings file in a temporary directory and a switch signal the tests drive themselves. Most
 * tests send actions to a TestStore and state the expected change to the state's copy. Writes from
 * elsewhere are imitated by a second UserDefaults on the same file or by direct calls on the
 * shared objects, and show in the state only after an action rereads them.
 */
#include "ambrel_menu_feature/ambrel_menu_feature.hpp"

#include <gtest/gtest.h>

#include "ambrel_menu_feature/menu_switch_signal.hpp"
#include "coroutine_harness/runtime_test.hpp"
#include "dependencies/dependencies.hpp"
#include "diagnostics/issue.hpp"
#include "feature_store/test_store.hpp"
#include "test_ca/test_ca.hpp"
#include "user_defaults/user_defaults.hpp"

namespace ambrel_menu_feature {

// Found by the test framework through the state's namespace.
void PrintTo(const AmbrelMenuFeature::State& s, std::ostream* os) {
  *os << "MenuState{paused " << s.isPaused() << ", item " << s.showsMenuBarItem() << ", host "
      << (s.host() ? s.host()->host : "none") << ", " << s.sessions().size() << " sessions}";
}

namespace {

using F = AmbrelMenuFeature;
using Store = feature_store::TestStore<F::State, F::Action>;
using ambrel_directory_store::AmbrelService;


// Replaces both signal operations: post() only counts, and postings() hands the producer to the
// test. Member order matters: file_ is built from dir_, and values_ keeps a reference to sessions_
// and unsubscribes from it on destruction, so sessions_ must be declared first and so destroyed
// later.
class MenuFeatureTest : public coroutine_harness::RuntimeTest {
 protected:
  MenuFeatureTest() {
    MenuSwitchSignalClient signal = MenuSwitchSignalClient::test_value();
    signal.post = [this]() -> runtime::Awaitable<void> {
      ++posts_;
      co_return;
    };
    signal.postings = [this]() -> runtime::Awaitable<SwitchPostings> {
      auto [producer, stream] = runtime::make_stream<std::monostate>(runtime::StreamBuffering::unbounded());
      // Set only when an effect asks for postings, so a test has to send Task before it yields or
      // finishes through signals_.
      signals_ = producer;
      co_return std::move(stream);
    };
    scope_.set(std::move(signal));
  }

  F::State state() { return F::State(values_); }
  // Another process's write to the same settings.
  user_defaults::UserDefaults other() { return user_defaults::UserDefaults(file_); }

  dependencies::TestScope scope_;
  diagnostics::IssueCapture issues_;
  test_ca::TempDir dir_;
  std::filesystem::path file_ = dir_.path() / "group.json";
  std::shared_ptr<user_defaults::UserDefaults> defaults_ = std::make_shared<user_defaults::UserDefaults>(file_);
  ambrel_hosting::OpenSessions sessions_;
  std::shared_ptr<MenuValues> values_ = std::make_shared<MenuValues>(defaults_, sessions_);
  int posts_ = 0;
  runtime::StreamProducer<std::monostate> signals_;
};

TEST_F(MenuFeatureTest, TheSwitchIsWrittenAndSignalledEveryTime) {
  Store store(state(), F::reducer());
  EXPECT_FALSE(store.state().isPaused());
  store.send(F::ReachSwitchToggled{true});  // already on: written and posted anyway
  // on = false is stored as paused = true, the one change to the state that this test expects.
  store.send(F::ReachSwitchToggled{false}, [](F::State& s) { s.seen.paused = true; });
  EXPECT_TRUE(store.state().isPaused());
  EXPECT_EQ(defaults_->boolean("ambrelPaused"), true);
  // Two toggles give two posts, although the first changed no value.
  EXPECT_EQ(posts_, 2);
  // A new UserDefaults on the same file sees the value, so the write has reached the disk and not
  // just this process's memory.
  EXPECT_EQ(other().boolean("ambrelPaused"), true);
}

TEST_F(MenuFeatureTest, TheTrayIconFlagIsWrittenOnlyWhenItChanges) {
  Store store(state(), F::reducer());
  int changes = 0;
  auto stop = values_->observe([&] { ++changes; });
  store.send(F::MenuBarItemInserted{true});
  // The item is shown by default, so inserting it again must not even create the key.
  EXPECT_FALSE(defaults_->value("ambrelMenuBarItem").has_value());
  store.send(F::MenuBarItemInserted{false}, [](F::State& s) { s.seen.menu_bar_item = false; });
  EXPECT_EQ(defaults_->boolean("ambrelMenuBarItem"), false);
  EXPECT_FALSE(store.state().showsMenuBarItem());
  // The write reaches refresh() through the settings observer and again directly from
  // set_menu_bar_item(); only the first finds a difference, hence one change.
  EXPECT_EQ(changes, 1);
  stop();
}

TEST_F(MenuFeatureTest, EverySignalReloadsTheSwitchWrittenElsewhere) {
  Store store(state(), F::reducer());
  auto task = store.send(F::Task{});
  // Writes through a separate object, so the fixture's defaults_ and values_ hear nothing until
  // the signal makes them reload.
  auto writer = other();
  writer.set("ambrelPaused", true);
  writer.set("ambrelMenuBarItem", false);
  EXPECT_FALSE(store.state().isPaused());  // not yet read again
  signals_.yield(std::monostate{});
  store.receive(F::SwitchSignalled{});
  // Both flags arrive in one action because a reload rereads every setting, not just the switch.
  store.receive(F::SharedValuesChanged{}, [](F::State& s) {
    s.seen.paused = true;
    s.seen.menu_bar_item = false;
  });
  EXPECT_TRUE(store.state().isPaused());
  EXPECT_FALSE(store.state().showsMenuBarItem());
  // The stream ends (a failed registration ends it at once): the effect ends with it.
  signals_.finish();
  store.run();
  // An ended stream gives follow_switch an empty next(), so the Task effect completes without
  // being cancelled.
  EXPECT_FALSE(task.is_running());
  store.finish();
}

// Uses the plain Store, since the point here is how often its observers are called, which depends
// on whether the state really changed.
TEST_F(MenuFeatureTest, TheStoreSeesItsOwnWritesAndTheHostingServicesOnesWhenToldTheyChanged) {
  feature_store::Store<F::State, F::Action> store(state(), F::reducer(), ex(), ex());
  std::vector<MenuValues::Snapshot> seen;
  auto observation = store.observe([&](const F::State& s) { seen.push_back(s.seen); });

  store.send(F::ReachSwitchToggled{false});
  run();
  // Exactly one call: the toggle changes the state once, and the post that follows sends no action
  // back.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen.back().paused);

  // The hosting service writes from elsewhere; the store's owner passes the change on.
  int changes = 0;
  auto stop = values_->observe([&] { ++changes; });
  sessions_.exchange({{"Ann", AmbrelService::ScreenSharing}});
  ambrel_hosting::publish_helper_host(*defaults_, ambrel_hosting::AmbrelHelperHost{"local", "abc.ambrel"});
  // One change comes from the sessions' observer and one from the settings' observer. The store
  // has not been told yet, so seen still holds one entry.
  EXPECT_EQ(changes, 2);
  store.send(F::SharedValuesChanged{});
  // A single SharedValuesChanged collects both changes, because read() takes a whole snapshot.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(store.state().isInUse());
  EXPECT_EQ(seen.back().host, (ambrel_hosting::AmbrelHelperHost{"local", "abc.ambrel"}));

  // Nothing new: no observer call.
  store.send(F::SharedValuesChanged{});
  store.send(F::MenuBarItemInserted{true});
  EXPECT_EQ(seen.size(), 2u);
  stop();
}

TEST_F(MenuFeatureTest, WithoutTheMainProductOpeningItDoesNothing) {
  Store store(state(), F::reducer());
  store.send(F::OpenKestruneButtonTapped{});
  // reducer() without arguments has no address to open and no opener, so the tap returns before
  // any effect is made.
  EXPECT_EQ(store.running_effects(), 0u);
}

TEST_F(MenuFeatureTest, TheMenuFollowsTheSharedValues) {
  using K = MenuItem::Kind;
  const MenuItem divider{K::Divider, "", false, false};
  const MenuItem quit{K::Button, kQuitTitle, true, false};
  // The state copies the values when it is built; later writes stay invisible to it until read()
  // is called.
  F::State s = state();

  // On, nothing published yet: connecting.
  EXPECT_TRUE(s.isConnecting());
  EXPECT_TRUE(s.isReachable());
  EXPECT_EQ(menu_items(s), (std::vector<MenuItem>{{K::Toggle, kReachToggleTitle, true, true},
                                                  {K::Text, "Connecting\u2026", false, false},
                                                  divider,
                                                  {K::Header, "Connected Now", false, false},
                                                  {K::Text, "No One", false, false},
                                                  divider,
                                                  {K::Button, kShareWindowTitle, false, false},
                                                  divider,
                                                  quit}));
  EXPECT_EQ(menu_label(s), (MenuLabel{"point.3.connected.trianglepath.dotted", "Kestrune Ambrel"}));

  // A host published by an earlier run counts; sessions repeat.
  ambrel_hosting::publish_helper_host(*defaults_, ambrel_hosting::AmbrelHelperHost{"local", "abc.ambrel"});
  // Covers each way a row gets its name: a named guest, no guest ("You") and an empty name
  // ("Guest"), plus one exact repeat.
  sessions_.exchange({{"Ann", AmbrelService::ScreenSharing},
                      {"Ann", AmbrelService::ScreenSharing},
                      {std::nullopt, AmbrelService::Ssh},
                      {"", AmbrelService::Ssh},
                      {"Ann", AmbrelService::Ssh}});
  // The host is already published, but this state still holds the snapshot from before it.
  EXPECT_TRUE(s.isConnecting());  // as last read
  s.read();
  EXPECT_FALSE(s.isConnecting());
  EXPECT_TRUE(s.isInUse());
  // Five sessions give four entries: the second Ann on Screen Sharing equals the first and is
  // dropped, while Ann on Remote Login differs by service and stays.
  EXPECT_EQ(s.people().size(), 4u);
  // The rows keep the order in which the sessions were opened in the list, and the share button is
  // now enabled because a host exists and the switch is on.
  EXPECT_EQ(menu_items(s), (std::vector<MenuItem>{{K::Toggle, kReachToggleTitle, true, true},
                                                  divider,
                                                  {K::Header, "Connected Now", false, false},
                                                  {K::Text, "Ann \u00B7 Screen Sharing", false, false, "Ann"},
                                                  {K::Text, "You \u00B7 Remote Login", false, false, "You"},
                                                  {K::Text, "Guest \u00B7 Remote Login", false, false, "Guest"},
                                                  {K::Text, "Ann \u00B7 Remote Login", false, false, "Ann"},
                                                  divider,
                                                  {K::Button, kShareWindowTitle, true, false},
                                                  divider,
                                                  quit}));
  EXPECT_EQ(menu_label(s), (MenuLabel{"point.3.filled.connected.trianglepath.dotted", "Kestrune Ambrel, in use"}));

  // Off: no hint, no section, and nothing to share, though the earlier host is still published.
  values_->set_paused(true);
  // set_paused() changed the shared values only; this brings the change into the state under test.
  s.read();
  EXPECT_FALSE(s.isConnecting());
  EXPECT_TRUE(s.host().has_value());
  EXPECT_EQ(menu_items(s), (std::vector<MenuItem>{{K::Toggle, kReachToggleTitle, true, false},
                                                  divider,
                                                  {K::Button, kShareWindowTitle, false, false},
                                                  divider,
                                                  quit}));
  ambrel_hosting::publish_helper_host(*defaults_, std::nullopt);
  s.read();
  // With the switch off the rows begin toggle, divider, share button, so index 2 is the share
  // button.
  EXPECT_FALSE(menu_items(s)[2].enabled);
  // Without the share window the menu ends in the button that opens the main product, and has no
  // quit row.
  EXPECT_EQ(menu_items(s, false).back(), (MenuItem{K::Button, "Open Kestrune", true, false}));
}

TEST_F(MenuFeatureTest, WithTheTestClientTheSwitchReportsItsUnimplementedCalls) {
  // This inner scope overrides the fixture's client, so the counting post() is out of play.
  dependencies::TestScope plain;
  plain.set(MenuSwitchSignalClient::test_value());
  Store store(state(), F::reducer());
  // The shared value is written by the reducer itself, so the state changes even though the post
  // only reports an issue.
  store.send(F::ReachSwitchToggled{false}, [](F::State& s) { s.seen.paused = true; });
  auto task = store.send(F::Task{});
  store.finish();
  // The messages are compared as a whole list, so an extra call or another order would fail too.
  EXPECT_EQ(issues_.messages(), (std::vector<std::string>{"Unimplemented: 'AmbrelSwitchSignalClient.post'",
                                                          "Unimplemented: 'AmbrelSwitchSignalClient.postings'"}));
  // The test client's stream is already over, so the Task effect ends by itself and finish() has
  // nothing left running.
  EXPECT_FALSE(task.is_running());
}

}  // namespace
}  // namespace ambrel_menu_feature
