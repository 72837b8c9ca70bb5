// The hosting service over the engine host double on the manual clock: the
// attempt and its duties, the switch, leaving, sleep and wake, and the loop
// that follows the account.
#include <gtest/gtest.h>

#include "ambrel_hosting/ambrel_helper_error.hpp"
#include "ambrel_hosting/reach_notes.hpp"
#include "hosting_fakes.hpp"

namespace ambrel_hosting {
namespace {

using ambrel_directory_store::AmbrelService;
using std::chrono::seconds;

// The journal entry that tests count as evidence that a host got as far as serving. Its ports, 22
// and 5900, are the ones the session tests expect to see mirrored as Ssh and ScreenSharing.
const std::string kServeLine = "serve 22 5900 media 5900 as Test Computer";

// Starts with the stored switch off, so the attempt has to wait before it opens or publishes
// anything. Turning the switch on then has to produce one bind, one published address for the
// account and one serving host, all without a further wait on the clock.
TEST_F(HostingTest, NothingIsBoundWhileTheSwitchIsOffAndASuccessfulAttemptPublishesAndServes) {
  set_paused(true);
  start_hosting();
  advance(seconds(600));
  EXPECT_EQ(count("bind"), 0);
  EXPECT_EQ(helper_host(*defaults_), std::nullopt);

  // Written but not posted: seen only at the next signal.
  defaults_->set(kPausedKey, false);
  // Sixty seconds is the delay after which a failed attempt is retried, so this also shows that
  // waiting for the switch does not read the stored value again at that pace. Only the signal that
  // set_paused sends brings a new read.
  advance(seconds(60));
  EXPECT_EQ(count("bind"), 0);
  set_paused(false);

  // Asserted rather than expected because the lines below call back() on this vector, which is
  // undefined when it is empty. The same holds for started_ before its first element is read.
  ASSERT_EQ(hosts_.size(), 1u);
  EXPECT_EQ(helper_host(*defaults_), (AmbrelHelperHost{kAccount, own_address()}));
  EXPECT_EQ(count(kServeLine), 1);
  EXPECT_EQ(serving_.host(), hosts_.back());
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].host(), own_address());
  EXPECT_EQ(prepared_, 1);
}

// The switch going off ends the attempt without counting as a failure: it announces, closes,
// empties the mirrored sessions and clears the serving host, but leaves the published address in
// the defaults. Cancelling the task, tested further down, does remove that address.
TEST_F(HostingTest, SwitchingOffLeavesAndClosesQuietlyAndOnAgainServesTheSameAddress) {
  start_hosting();
  ASSERT_EQ(hosts_.size(), 1u);
  host().push_sessions({{std::nullopt, 22}});
  run();
  ASSERT_EQ(sessions_.get().size(), 1u);

  // Dropping the entries of the start makes the first three entries below those of the switch-off,
  // and lets the later count of binds cover only the time the switch is off.
  journal_.clear();
  set_paused(true);
  // The switch duty announces and closes; the keep-alive duty closes again as the attempt ends.
  ASSERT_GE(journal_.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(journal_.begin(), journal_.begin() + 3),
            (std::vector<std::string>{"leaving", "left", "close"}));
  EXPECT_TRUE(host().closed);
  EXPECT_TRUE(sessions_.get().empty());
  EXPECT_FALSE(logged("could not host"));
  EXPECT_TRUE(logged("Ambrel stopped hosting this computer: \u201cReach This Computer from Anywhere\u201d was turned off"));
  // The stopping line checked above is also the beginning of the variant that reports a failed
  // announcement, so finding it does not tell the two apart. Ruling out the suffix does.
  EXPECT_FALSE(logged("announcing its leaving failed"));
  EXPECT_EQ(helper_host(*defaults_), (AmbrelHelperHost{kAccount, own_address()}));
  EXPECT_EQ(serving_.host(), nullptr);
  advance(seconds(600));
  EXPECT_EQ(count("bind"), 0);

  set_paused(false);
  ASSERT_EQ(hosts_.size(), 2u);
  // Equal ids show that the second bind used the identity of the first rather than a fresh one.
  // That is why the address published before the pause still holds after it.
  EXPECT_EQ(hosts_[0]->id(), hosts_[1]->id());
  EXPECT_EQ(helper_host(*defaults_), (AmbrelHelperHost{kAccount, own_address()}));

  // A leaving that cannot be announced is said in words, and the host is closed all the same.
  host().leaving_fails = true;
  set_paused(true);
  EXPECT_TRUE(hosts_[1]->closed);
  EXPECT_TRUE(logged("Ambrel stopped hosting this computer: \u201cReach This Computer from Anywhere\u201d was turned "
                     "off (announcing its leaving failed: KR_DISCOVERY_RELAY names no discovery relay it can use)"));
}

// Covers the attempt that is ending because of the switch although the stored switch already says
// on again by the time the ending is complete.
TEST_F(HostingTest, SwitchedBackOnWhileTheLeavingIsAnnouncedServesAgainAtOnceAndQuietly) {
  start_hosting();
  ASSERT_EQ(hosts_.size(), 1u);
  // Five seconds of leaving leave room for both switch changes to arrive while the first host is
  // still announcing.
  host().leaving_takes = seconds(5);
  set_paused(true);
  set_paused(false);  // before the host has even been closed
  // The same five seconds must close the first host and bring up the second. Were the ending
  // handled as a failed attempt, the next bind would come a minute later and an error line would
  // be logged.
  advance(seconds(5));
  EXPECT_TRUE(hosts_[0]->closed);
  EXPECT_FALSE(logged("could not host"));
  ASSERT_EQ(hosts_.size(), 2u);
  EXPECT_EQ(hosts_[0]->id(), hosts_[1]->id());
  EXPECT_EQ(helper_host(*defaults_), (AmbrelHelperHost{kAccount, own_address()}));
}

// Both cases fail exactly once, so the attempt after the wait succeeds. In between, the reason
// must be in the log as one error and in ReachNotes::hosting_failure for the owner; the note has
// to vanish once a host serves.
TEST_F(HostingTest, AFailedAttemptIsLoggedOnceAndRetriedAfterAMinute) {
  const struct {
    const char* name;
    // Takes the fixture as an argument because the table's lambdas are written without access to
    // this; the loop passes the running test in.
    std::function<void(HostingTest&)> arrange;
    std::string message;
    std::string advice;  ///< what the share window adds for the owner
  } cases[] = {
      {"bind fails", [](HostingTest& t) { t.bind_failures_ = 1; },
       "Ambrel could not host: this computer's network endpoint could not be opened (no socket)",
       "It tries again every minute."},
      {"keychain fails",
       [](HostingTest& t) {
         auto client = t.keychain_.client();
         int failures = 1;
         // Only add is replaced in the copied client, so reads still work and the failure falls on
         // saving. The closure keeps its own count, hence mutable: the first call sees 1 > 0 and
         // throws, the next sees 0 > 0 and stores the item. Status -25308 is the one whose message
         // says that the keyring is locked.
         client.add = [&t, failures](AmbrelKeyItem item, std::string account, Bytes data) mutable {
           if (failures-- > 0) throw AmbrelKeyError::keychain(KeychainStep::Saving, -25308);
           t.keychain_.items[{item, account}] = {account, std::move(data), t.keychain_.now};
         };
         t.scope_.set(client);
       },
       "Ambrel could not host: ",
       "the keyring is locked. Unlock your keyring (log out and in again, or unlock it in Passwords and Keys). It "
       "tries again every minute."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostingTest& t = *this;
    journal_.clear();
    hosts_.clear();
    log_.clear();
    // Without a stored key the second case has one to save, and so reaches the add that fails. A
    // key left over from the first case would let the attempt go past it.
    keychain_.items.clear();
    c.arrange(t);
    auto task = start_hosting();
    EXPECT_TRUE(hosts_.empty());
    const auto entries = log_.entries();
    ASSERT_EQ(std::count_if(entries.begin(), entries.end(),
                            [&](const auto& e) {
                              // Only the beginning is compared, because in the keychain case the
                              // message goes on with the keyring's own explanation. That part is
                              // checked through the note's ending instead.
                              return e.level == diagnostics::Level::Error && e.message.starts_with(c.message);
                            }),
              1);
    // Until a host serves, the share window has why and what to do.
    const auto note = ReachNotes::hosting_failure().get();
    ASSERT_TRUE(note.has_value());
    EXPECT_TRUE(note->starts_with("Kestrune Ambrel can\u2019t host this computer: ")) << *note;
    EXPECT_TRUE(note->ends_with(c.advice)) << *note;
    // Stopping at 59 s and then adding one more second pins the retry to the full minute: a
    // shorter delay would already have bound a host here.
    advance(seconds(59));
    EXPECT_TRUE(hosts_.empty());
    advance(seconds(1));
    EXPECT_EQ(hosts_.size(), 1u);
    EXPECT_EQ(ReachNotes::hosting_failure().get(), std::nullopt);
    // The host of this case would otherwise stay up, with its duties running, while the next case
    // clears the fixture and starts its own attempt. The run afterwards lets the cancellation
    // finish.
    task.cancel();
    run();
  }
}

// Serving that ends by itself raises no error of its own, so the attempt has to turn it into
// EndpointClosed. With the switch on that is logged as a failure and retried after 60 s, unlike
// the quiet end when the switch goes off.
TEST_F(HostingTest, TheEndOfServingIsAFailureWhileTheSwitchIsOn) {
  start_hosting();
  ASSERT_EQ(hosts_.size(), 1u);
  host().end();  // the engine stops serving by itself
  run();
  EXPECT_TRUE(log_.contains(diagnostics::Level::Error,
                            std::string("Ambrel could not host: ") +
                                AmbrelHelperError(AmbrelHelperError::Case::EndpointClosed).what()));
  advance(seconds(60));
  EXPECT_EQ(hosts_.size(), 2u);
}

// Each pass reads the public group key and compares it with what was handed over last; the host
// hears of it only when it differs. A key that is gone counts as a change and is handed over as an
// empty list, while the kept guests are restored a single time for the host.
TEST_F(HostingTest, OwnerGroupPassesHandOverChangesOnlyAndTheKeptGuestsOnce) {
  const Bytes key1(32, 1), key2(32, 2), guests{'g'};
  keychain_.items[{AmbrelKeyItem::GroupPublic, kAccount}] = {kAccount, key1, keychain_.now};
  keychain_.items[{AmbrelKeyItem::Guests, kAccount}] = {kAccount, guests, keychain_.now};
  // The share window asks for the people again after each hand-over.
  int told = 0;
  const auto stop = people_changes_.observe([&] { ++told; });
  start_hosting();
  ASSERT_EQ(hosts_.size(), 1u);

  struct Pass {
    const char* name;
    std::function<void()> change;
    std::vector<std::vector<Bytes>> groups;  // every hand-over so far
  };
  // The expected lists are cumulative. After "new key" the host has been given {key1} and then
  // {key2}; "key gone" adds one empty list, making three hand-overs, and "still gone" must leave
  // it at three.
  const Pass passes[] = {
      {"first pass", [] {}, {{key1}}},
      {"same key", [] {}, {{key1}}},
      {"new key",
       [&] {
         keychain_.items[{AmbrelKeyItem::GroupPublic, kAccount}].data = key2;
       },
       {{key1}, {key2}}},
      {"key gone",
       [&] {
         keychain_.items.erase({AmbrelKeyItem::GroupPublic, kAccount});
       },
       {{key1}, {key2}, {}}},
      {"still gone", [] {}, {{key1}, {key2}, {}}},
  };
  bool first = true;
  for (const auto& p : passes) {
    SCOPED_TRACE(p.name);
    p.change();
    // The first row is judged on the pass that start_hosting has already run, so the clock moves
    // only from the second row on.
    if (!first) advance(AmbrelHelper::kOwnerGroupPass);
    first = false;
    EXPECT_EQ(host().owner_groups, p.groups);
    EXPECT_EQ(host().restored, std::vector<Bytes>{guests});
    // Observers are told once per hand-over, so their count equals the number of groups: 1, 1, 2,
    // 3, 3 over the five rows. A pass that changes nothing tells no one.
    EXPECT_EQ(told, static_cast<int>(p.groups.size()));
  }
  stop();
  // The entry straight after the first hand-over must be the restore: the owner's group goes to
  // the host before the kept guests do.
  const auto g = std::find(journal_.begin(), journal_.end(), "groups 1");
  ASSERT_NE(g, journal_.end());
  EXPECT_EQ(*(g + 1), "restore");
}

// A key that cannot be read is not treated as a missing one. A missing key would be handed over as
// an empty list; here nothing is handed over at all, the error is logged, and the next pass tries
// again while the host stays up.
TEST_F(HostingTest, AnUnreadableOwnerKeyIsLoggedAndTheFullPassRetried) {
  const Bytes key(32, 1);
  keychain_.items[{AmbrelKeyItem::GroupPublic, kAccount}] = {kAccount, key, keychain_.now};
  auto client = keychain_.client();
  auto entries = client.entries;
  bool locked = true;
  // The former entries function is copied into the lambda, since client.entries is the replacement
  // from here on and calling it from inside would recurse. The locked flag is held by reference,
  // so clearing it later changes what the client already in use does.
  client.entries = [&, entries](AmbrelKeyItem item) {
    if (locked && item == AmbrelKeyItem::GroupPublic) throw AmbrelKeyError::keychain(KeychainStep::Reading, -25308);
    return entries(item);
  };
  scope_.set(client);
  start_hosting();
  EXPECT_TRUE(logged("Ambrel could not read its owner key: "));
  EXPECT_TRUE(host().owner_groups.empty());
  locked = false;
  advance(AmbrelHelper::kOwnerGroupPass);
  EXPECT_EQ(host().owner_groups, std::vector<std::vector<Bytes>>{{key}});
}

// With every read failing, the attempt stops before it binds, so no host exists whose passes could
// log further lines. Recovery comes from the retry of the whole attempt, which then also makes the
// group key pair.
TEST_F(HostingTest, AKeyringUnlockedAfterTheStartGivesTheGroupKeysAtTheNextAttemptWithOneLineMeanwhile) {
  make_group_keys();
  int told = 0;
  const auto stop = people_changes_.observe([&] { ++told; });
  // Locked, as a keyring is: every read fails.
  auto client = keychain_.client();
  auto entries = client.entries;
  bool locked = true;
  client.entries = [&, entries](AmbrelKeyItem item) {
    if (locked) throw AmbrelKeyError::keychain(KeychainStep::Reading, -25308);
    return entries(item);
  };
  scope_.set(client);
  start_hosting();
  EXPECT_TRUE(hosts_.empty());
  EXPECT_EQ(logged_at_least(diagnostics::Level::Error),
            std::vector<std::string>{
                "Ambrel could not host: The keyring couldn\u2019t read Ambrel\u2019s key: the keyring is locked."});
  // Nothing may be created while reads fail. Taking an unreadable keyring for an empty one would
  // make new keys beside those it may already hold.
  EXPECT_TRUE(keychain_.items.empty());

  // Unlocked: the next attempt hosts, and the account's group keys are made and handed over.
  locked = false;
  advance(AmbrelHelper::kRetry);
  ASSERT_EQ(hosts_.size(), 1u);
  ASSERT_TRUE(keychain_.items.contains({AmbrelKeyItem::Group, kAccount}));
  const auto group = keychain_.items.at({AmbrelKeyItem::Group, kAccount}).data;
  EXPECT_EQ(group.size(), 32u);
  // The public key is derived again from the stored 32-byte private one, so the pair in the
  // keychain is shown to belong together and the host to have received that same public key.
  const auto group_public = bindings::public_key(group);
  EXPECT_EQ(keychain_.items.at({AmbrelKeyItem::GroupPublic, kAccount}).data, group_public);
  EXPECT_EQ(host().owner_groups, std::vector<std::vector<Bytes>>{{group_public}});
  EXPECT_EQ(told, 1);
  // Made once: later passes keep them and hand nothing over again.
  advance(AmbrelHelper::kOwnerGroupPass * 3);
  EXPECT_EQ(keychain_.items.at({AmbrelKeyItem::Group, kAccount}).data, group);
  EXPECT_EQ(host().owner_groups.size(), 1u);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(logged_at_least(diagnostics::Level::Error).size(), 1u);
  stop();
}

// Two settings in turn: first a program that is not to make group keys, which leaves the keychain
// without one, then a program that makes them but whose first save is refused. The refusal must
// not end hosting, and a later pass has to finish the job.
TEST_F(HostingTest, AGroupKeyTheKeychainRefusesIsMadeAtALaterPassAndOnlyWhereThisProgramMakesIt) {
  // Where the group key comes from the account's other devices, none is made here.
  auto elsewhere = start_hosting();
  advance(AmbrelHelper::kOwnerGroupPass * 2);
  EXPECT_FALSE(keychain_.items.contains({AmbrelKeyItem::Group, kAccount}));
  // The nested braces stand for one hand-over holding no keys. That differs from no hand-over at
  // all, which the refused save further down has to leave behind.
  EXPECT_EQ(host().owner_groups, std::vector<std::vector<Bytes>>{{}});
  elsewhere.cancel();
  run();

  make_group_keys();
  int told = 0;
  const auto stop = people_changes_.observe([&] { ++told; });
  auto client = keychain_.client();
  auto add = client.add;
  bool refusing = true;
  // Only the private group key is refused; other items still go through the original add. So the
  // host's own key can be saved, a host comes up, and the failure stays within the owner key pass.
  client.add = [&, add](AmbrelKeyItem item, std::string account, Bytes data) {
    if (refusing && item == AmbrelKeyItem::Group) throw AmbrelKeyError::keychain(KeychainStep::Saving, -25308);
    add(item, std::move(account), std::move(data));
  };
  scope_.set(client);
  start_hosting();
  ASSERT_EQ(hosts_.size(), 2u);
  EXPECT_TRUE(
      logged("Ambrel could not make its owner key: The keyring couldn\u2019t save Ambrel\u2019s key: the "
             "keyring is locked."));
  EXPECT_FALSE(logged("could not read its owner key"));
  // A pair that could not be saved must not reach the host: the owner group is handed over only
  // once the key is kept, and the observers hear nothing until then.
  EXPECT_TRUE(host().owner_groups.empty());
  EXPECT_EQ(told, 0);

  refusing = false;
  advance(AmbrelHelper::kOwnerGroupPass);
  ASSERT_TRUE(keychain_.items.contains({AmbrelKeyItem::Group, kAccount}));
  const auto group = keychain_.items.at({AmbrelKeyItem::Group, kAccount}).data;
  EXPECT_EQ(host().owner_groups, std::vector<std::vector<Bytes>>{{bindings::public_key(group)}});
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(logged("could not host"));
  stop();
}

// Guests pushed by the engine replace the account's Guests item as a whole, first 'a' and then
// 'b', and each push tells the observers once. After stop() the observer must not be called again,
// so the count stays at 2 when 'c' arrives.
TEST_F(HostingTest, ChangedGuestsAreKeptInTheKeychainAndEachChangeIsReported) {
  int reported = 0;
  const auto stop = people_changes_.observe([&] { ++reported; });
  start_hosting();
  EXPECT_EQ(reported, 1);  // the owner group's first hand-over
  reported = 0;
  host().push_guests(Bytes{'a'});
  run();
  EXPECT_EQ(keychain_.items.at({AmbrelKeyItem::Guests, kAccount}).data, Bytes{'a'});
  EXPECT_EQ(reported, 1);
  host().push_guests(Bytes{'b'});
  run();
  EXPECT_EQ(keychain_.items.at({AmbrelKeyItem::Guests, kAccount}).data, Bytes{'b'});
  EXPECT_EQ(reported, 2);
  stop();
  host().push_guests(Bytes{'c'});
  run();
  EXPECT_EQ(reported, 2);
}

TEST_F(HostingTest, OpenSessionsAreMirroredAndNotified) {
  start_hosting();
  using K = AmbrelSessionNotice::Kind;
  const AmbrelOpenSession owner{std::nullopt, AmbrelService::Ssh};
  const AmbrelOpenSession ann{"Ann", AmbrelService::ScreenSharing};
  // Each row gives the engine's full list, and the notices come from comparing it with the row
  // before. Bob's port 3389 belongs to no known service, so he is left out. Ann's second
  // connection is mirrored but brings no notice; when the list shrinks from owner, ann, ann to
  // ann, only the owner is reported as gone, since Ann still has one connection.
  const struct {
    std::vector<bindings::OpenSession> engine;
    std::vector<AmbrelOpenSession> open;
    std::vector<AmbrelSessionNotice> notices;
  } steps[] = {
      {{{std::nullopt, 22}, {"Ann", 5900}, {"Bob", 3389}}, {owner, ann}, {{K::Connected, owner}, {K::Connected, ann}}},
      {{{std::nullopt, 22}, {"Ann", 5900}, {"Ann", 5900}}, {owner, ann, ann}, {}},
      {{{"Ann", 5900}}, {ann}, {{K::Disconnected, owner}}},
      {{}, {}, {{K::Disconnected, ann}}},
  };
  for (const auto& s : steps) {
    notices_.clear();
    host().push_sessions(s.engine);
    run();
    EXPECT_EQ(sessions_.get(), s.open);
    EXPECT_EQ(notices_, s.notices);
  }
  // Each session is logged as it opens and as it closes, by the name its notices give, once each
  // however many connections it has.
  std::vector<std::string> said;
  for (const auto& e : log_.entries()) {
    if (e.message.starts_with("Session ")) {
      EXPECT_EQ(e.level, diagnostics::Level::Notice) << e.message;
      said.push_back(e.message);
    }
  }
  EXPECT_EQ(said, (std::vector<std::string>{
                      "Session opened: One of your devices is connected with Remote Login (Terminal and Files)",
                      "Session opened: Ann is viewing your screen (Screen Sharing)",
                      "Session closed: One of your devices has disconnected (Terminal and Files)",
                      "Session closed: Ann has disconnected (Screen Sharing)",
                  }));
  // The mirror must be emptied by the end of hosting too, not only by a list that the engine
  // pushes.
  set_paused(true);
  EXPECT_TRUE(sessions_.get().empty());
}

TEST_F(HostingTest, HostEventsAreLogged) {
  start_hosting();
  Bytes group(32);
  // Multiplying by 17 doubles the hex digit: 1 gives 0x11 and 7 gives 0x77, so the first eight
  // bytes read 0011223344556677. The log line shows just those eight of the 32, while the two-byte
  // group below is shown whole. From index 16 on the product passes 255 and the cast keeps its low
  // byte.
  for (std::size_t i = 0; i < group.size(); ++i) group[i] = static_cast<std::uint8_t>(i * 17);
  host().push_event(bindings::SessionOpened{group, 22});
  host().push_event(bindings::SessionOpened{Bytes{0xab, 0xcd}, 5900});
  host().push_event(bindings::ClockJumped{-3600});
  run();
  // Each connection the engine admits, for debugging only: the sessions are said by name.
  EXPECT_TRUE(log_.contains(diagnostics::Level::Debug, "Connection to port 22 admitted for group 0011223344556677"));
  EXPECT_TRUE(log_.contains(diagnostics::Level::Debug, "Connection to port 5900 admitted for group abcd"));
  EXPECT_FALSE(log_.contains(diagnostics::Level::Notice, "admitted"));
  EXPECT_TRUE(log_.contains(diagnostics::Level::Error,
                            "The clock jumped by -3600 s; guest and invite expiries move with it"));
}

// The system hands over a callback that lets it go to sleep, and the callback has to wait for the
// announcement. Waking is announced with retries, which stop on the first success or when another
// sleep begins.
TEST_F(HostingTest, SleepIsAllowedOnlyAfterTheLeavingAndWakeIsAnnouncedUntilItWorks) {
  start_hosting();
  host().leaving_takes = seconds(20);
  host().here_failures = 2;
  journal_.clear();

  power_in_.yield(power::SystemPower::WillSleep{[this] { journal_.push_back("proceed"); }});
  run();
  // The announcement still has 20 s to go, so the sleep must not have been allowed yet.
  EXPECT_EQ(count("proceed"), 0);
  advance(seconds(20));
  EXPECT_EQ(journal_, (std::vector<std::string>{"leaving", "left", "proceed"}));

  journal_.clear();
  power_in_.yield(power::SystemPower::DidWake{});
  run();
  advance(AmbrelHelper::kWakeRetry);
  advance(AmbrelHelper::kWakeRetry);
  // Two failures are set up, so the attempt made on waking and the first retry fail and the second
  // retry succeeds: three in all. The 600 s that follow must add none.
  EXPECT_EQ(count("here"), 3);
  advance(seconds(600));
  EXPECT_EQ(count("here"), 3);

  // A sleep stops the retries of a wake that keeps failing.
  host().here_failures = 100;
  host().leaving_takes = seconds(0);
  power_in_.yield(power::SystemPower::DidWake{});
  run();
  power_in_.yield(power::SystemPower::WillSleep{[this] { journal_.push_back("proceed"); }});
  run();
  // Attempts made before the sleep are dropped here; what is counted below can only come from a
  // retry that outlived it.
  journal_.clear();
  advance(seconds(600));
  EXPECT_EQ(count("here"), 0);
}

// The announcement fails, so "left" is missing from the journal, yet the callback is still called.
// Without that call a relay problem would hold up the computer's sleep.
TEST_F(HostingTest, AFailedSleepAnnouncementIsLoggedAndTheSleepAllowed) {
  start_hosting();
  host().leaving_fails = true;
  journal_.clear();
  power_in_.yield(power::SystemPower::WillSleep{[this] { journal_.push_back("proceed"); }});
  run();
  EXPECT_EQ(journal_, (std::vector<std::string>{"leaving", "proceed"}));
  EXPECT_TRUE(logged("Ambrel could not announce sleep: KR_DISCOVERY_RELAY names no discovery relay it can use"));
}

// Losing the power events costs one duty, not the attempt: the host is bound, serves and stays
// open. The owner gets a notice in plain words, and the raw reason goes to the debug level.
TEST_F(HostingTest, WithoutPowerEventsHostingGoesOnAndSaysWhyOnce) {
  power_available_ = false;
  start_hosting();
  EXPECT_TRUE(
      log_.contains(diagnostics::Level::Notice,
                    "Ambrel cannot follow sleep and wake, so guests are not told when this computer goes to "
                    "sleep: This computer\u2019s system bus is not running, so logind cannot be asked."));
  // What the bus itself said is kept for debugging.
  EXPECT_TRUE(log_.contains(diagnostics::Level::Debug, "no system bus here"));
  EXPECT_FALSE(log_.contains(diagnostics::Level::Notice, "no system bus here"));
  EXPECT_EQ(count(kServeLine), 1);
  EXPECT_FALSE(host().closed);
  // The next host of the process says nothing more.
  set_paused(true);
  set_paused(false);
  // The journal was not cleared, so two entries mean one for each of the two hosts.
  EXPECT_EQ(count(kServeLine), 2);
  int said = 0;
  for (const auto& m : log_.messages()) said += m.find("cannot follow sleep and wake") != std::string::npos;
  EXPECT_EQ(said, 1);
}

// The probe's answer decides only what is logged; both services are served in all four cases. With
// neither answering there is a single combined line, so a null text in the table means that no
// such line may appear.
TEST_F(HostingTest, OnceItServesItSaysWhichLocalServiceDoesNotAnswerAndServesBoth) {
  const struct {
    const char* name;
    std::set<AmbrelService> answering;
    const char* said;
  } cases[] = {
      {"both answer", {AmbrelService::ScreenSharing, AmbrelService::Ssh}, nullptr},
      {"only SSH", {AmbrelService::Ssh},
       "Nothing listens on 127.0.0.1 port 5900: Screen Sharing reaches no one until a screen-sharing server listens "
       "there"},
      {"only screen sharing", {AmbrelService::ScreenSharing},
       "Nothing listens on 127.0.0.1 port 22: Terminal and Files reaches no one until an SSH server listens there"},
      {"nothing", {},
       "Nothing listens on 127.0.0.1 port 22 (SSH) or port 5900 (screen sharing): whoever connects reaches no "
       "service until an SSH server or a screen-sharing server listens there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answering_ = c.answering;
    log_.clear();
    journal_.clear();
    auto task = start_hosting();
    EXPECT_EQ(count(kServeLine), 1);
    // Compares both directions at once: the line has to be there when the case names a text and
    // absent when it does not.
    EXPECT_EQ(log_.contains(diagnostics::Level::Notice, "Nothing listens"), c.said != nullptr);
    if (c.said != nullptr) {
      EXPECT_TRUE(log_.contains(diagnostics::Level::Notice, c.said));
    }
    task.cancel();
    run();
  }
}

// The probe is a one-time help for the log, so its failure becomes one error line and must not end
// the attempt as a failing bind would.
TEST_F(HostingTest, AProbeOfTheLocalServicesThatFailsIsOneLineAndHostingGoesOn) {
  probe_fails_ = true;
  start_hosting();
  ASSERT_EQ(hosts_.size(), 1u);
  EXPECT_EQ(logged_at_least(diagnostics::Level::Error),
            std::vector<std::string>{"Ambrel could not tell which local services answer: the probe could not make a "
                                     "socket (Too many open files)"});
  EXPECT_FALSE(logged("Nothing listens"));
  // Every other duty goes on: sessions are mirrored, the host stays open, nothing is bound again.
  host().push_sessions({{std::nullopt, 22}});
  run();
  EXPECT_EQ(sessions_.get().size(), 1u);
  // An hour holds sixty of the one-minute retries. One bind in the journal after it shows that the
  // attempt never ended.
  advance(seconds(3600));
  EXPECT_FALSE(host().closed);
  EXPECT_EQ(count("bind"), 1);
  EXPECT_FALSE(logged("could not host"));
}

// The wait for a relay has a limit of 30 s, after which one error is logged while the host goes on
// trying. First a relay that answers, to show that the line stays away, then a second host without
// one.
TEST_F(HostingTest, AHostThatReachesNoRelaySaysSoOnceAndServesOn) {
  const std::string line = "Ambrel could not reach any relay";
  // A relay that answers in time: nothing is said.
  start_hosting();
  advance(seconds(3600));
  EXPECT_FALSE(logged(line));

  // None within 30 s: said once, at the error level, and the host serves on; the attempt is no
  // failure.
  set_paused(true);
  // Changed while the switch is off, so the next host starts without a relay from its first second
  // and the 30 s count from there.
  relays_answer_ = false;
  set_paused(false);
  ASSERT_EQ(hosts_.size(), 2u);
  // Silent at 29 s and logged at 30 s: the two steps pin the limit from both sides.
  advance(seconds(29));
  EXPECT_FALSE(logged(line));
  advance(seconds(1));
  EXPECT_TRUE(log_.contains(diagnostics::Level::Error, line + "; it keeps trying"));
  advance(seconds(3600));
  int said = 0;
  for (const auto& m : log_.messages()) said += m.find(line) != std::string::npos ? 1 : 0;
  EXPECT_EQ(said, 1);
  EXPECT_FALSE(host().closed);
  EXPECT_FALSE(logged("could not host"));
  // A relay that accepts the host long after the line was logged must not disturb it; the host
  // simply stays open.
  host().reach_relay();
  run();
  EXPECT_FALSE(host().closed);
}

// Follows one note through its life: silent for 30 s, then both problems in one sentence, then
// shorter as each is mended, and gone at the end. The log keeps to one line per problem, while the
// note follows the present state.
TEST_F(HostingTest, WhatKeepsOthersFromReachingTheHostIsLoggedOnceAndShownUntilMended) {
  auto& notes = ReachNotes::shared();
  int told = 0;
  const auto stop = notes.observe([&] { ++told; });
  const std::string relay_line = "Ambrel could not reach any relay";
  const std::string discovery_line = "Ambrel could not publish this computer on the discovery relay";
  const auto said = [this](const std::string& line) {
    int n = 0;
    for (const auto& m : log_.messages()) n += m.find(line) != std::string::npos ? 1 : 0;
    return n;
  };
  relays_answer_ = false;
  start_hosting();
  // Set after the start, which is early enough because the host's state is not reported before the
  // 30 s are over.
  host().discovery_failure = "https://discovery.test/: connection refused";
  advance(seconds(29));
  EXPECT_EQ(notes.get(), std::nullopt);
  advance(seconds(1));
  // Each problem in one line, with what the engine knows of it, and both in the window's sentence.
  // Without a relay no other computer finds this one, whatever reaches it directly: the record that
  // others look it up by names only its relay.
  EXPECT_TRUE(log_.contains(diagnostics::Level::Error,
                            relay_line + "; it keeps trying, and until a relay accepts this computer no other "
                                         "computer can connect, as they find it only through its relay "
                                         "(https://relay.test/: it refuses relay connections (it answered 503 "
                                         "Service Unavailable))"));
  EXPECT_TRUE(log_.contains(diagnostics::Level::Error,
                            discovery_line + "; it keeps trying, and until it answers other computers cannot find "
                                             "this one (https://discovery.test/: connection refused)"));
  ASSERT_TRUE(notes.get().has_value());
  EXPECT_NE(notes.get()->find("Until a relay accepts this computer, no other computer can connect to it: they find "
                              "it only through its relay (https://relay.test/"),
            std::string::npos)
      << *notes.get();
  EXPECT_NE(notes.get()->find("other computers can\u2019t find this one (https://discovery.test/"), std::string::npos)
      << *notes.get();
  // Two problems found at the same moment make one change of the note, so the observer is called
  // once and not twice.
  EXPECT_EQ(told, 1);

  // Still so an hour later: nothing said again, the sentence unchanged.
  advance(seconds(3600));
  EXPECT_EQ(said(relay_line), 1);
  EXPECT_EQ(said(discovery_line), 1);
  EXPECT_EQ(told, 1);

  // The relay accepts the host: only the discovery relay is left in the sentence; then that too.
  host().reach_relay();
  // The state is looked at again within 30 s, so this step is enough for the accepted relay to
  // drop out of the sentence while the discovery failure stays in it.
  advance(seconds(30));
  ASSERT_TRUE(notes.get().has_value());
  EXPECT_EQ(notes.get()->find("relay.test"), std::string::npos) << *notes.get();
  host().discovery_failure.reset();
  advance(seconds(30));
  EXPECT_EQ(notes.get(), std::nullopt);

  // A failure noted when the attempt ends goes with it.
  host().discovery_failure = "https://discovery.test/: timed out";
  advance(seconds(30));
  EXPECT_TRUE(notes.get().has_value());
  // The discovery failure is still set on the host, so the note cannot have been cleared by a
  // recovery; ending the attempt is what removes it.
  set_paused(true);
  EXPECT_EQ(notes.get(), std::nullopt);
  EXPECT_FALSE(logged("could not host"));
  stop();
}

// Cancelling has to close the host, empty the sessions and withdraw the published address. The
// second round puts another account's value in its place first, and that one must survive: the
// value is removed only while it still names the account that is leaving.
TEST_F(HostingTest, CancellingClosesTheHostAndClearsOnlyThisAccountsValue) {
  for (const bool another_account_published : {false, true}) {
    SCOPED_TRACE(another_account_published);
    auto task = start_hosting();
    ASSERT_FALSE(hosts_.empty());
    host().push_sessions({{std::nullopt, 22}});
    run();
    const AmbrelHelperHost other{"b3RoZXI=", own_address()};
    if (another_account_published) publish_helper_host(*defaults_, other);

    task.cancel();
    // The cancellation takes effect as the loop runs, and the task is done only after its closing
    // work. Checking before this run would look at a host that is still up.
    run();
    EXPECT_TRUE(task.done());
    EXPECT_TRUE(host().closed);
    EXPECT_TRUE(sessions_.get().empty());
    EXPECT_EQ(serving_.host(), nullptr);
    EXPECT_EQ(helper_host(*defaults_), another_account_published ? std::optional(other) : std::nullopt);
  }
}

// The wait ends with true once the stored value is the wanted one. Of the eight combinations, four
// match and answer true at once, two differ without waiting and answer false at once, and two
// differ while waiting and stay pending.
TEST_F(HostingTest, WaitingForTheSwitch) {
  const auto ask = [&](bool paused, bool waits) {
    auto w = coroutine_harness::start(io_, wait_for_switch(*defaults_, *switch_, paused, waits));
    run();
    return w;
  };
  // Answers at once without waiting.
  for (const bool stored : {false, true}) {
    defaults_->set(kPausedKey, stored);
    for (const bool want : {false, true}) {
      for (const bool waits : {false, true}) {
        auto w = ask(want, waits);
        if (stored == want || !waits) {
          ASSERT_TRUE(w.done());
          EXPECT_EQ(w.get(), stored == want);
        } else {
          EXPECT_FALSE(w.done());
          w.cancel();
          run();
          ASSERT_TRUE(w.done());
          // Cancelling a pending wait gives false rather than a failure, so a caller can treat it
          // as a switch that did not reach the wanted state.
          EXPECT_FALSE(w.get());
        }
      }
    }
  }
  // Waiting: a signal without a change is read again and waited on.
  defaults_->set(kPausedKey, true);
  // Waits for the switch to be on while off is stored. The first signal below repeats the stored
  // value, and taking the signal itself as the answer would end the wait too early.
  auto w = ask(false, true);
  set_paused(true);
  EXPECT_FALSE(w.done());
  set_paused(false);
  ASSERT_TRUE(w.done());
  EXPECT_TRUE(w.get());
}

// Runs the same four cases through announce_leaving, which does not say how it went, and
// leaving_announcement, which does. Both give up after 3 s, so a host that needs 10 s is reported
// as TimedOut.
TEST_F(HostingTest, TheLeavingAnnouncementIsBounded) {
  const struct {
    const char* name;
    bool hosted;
    runtime::Duration takes;
    bool fails;
    runtime::Duration returns_after;
    LeavingAnnouncement told;
  } cases[] = {
      {"nothing hosted", false, seconds(0), false, seconds(0), LeavingAnnouncement::NothingHosted},
      {"quick", true, std::chrono::milliseconds(100), false, std::chrono::milliseconds(100),
       LeavingAnnouncement::Announced},
      {"slow", true, seconds(10), false, seconds(3), LeavingAnnouncement::TimedOut},
      {"failing", true, seconds(0), true, seconds(0), LeavingAnnouncement::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.clear();
    Serving serving;
    auto fake = std::make_shared<FakeHost>(Bytes(32, 1), &journal_);
    fake->leaving_takes = c.takes;
    fake->leaving_fails = c.fails;
    if (c.hosted) serving.set(fake);
    const auto start = clock_.now();
    auto leaving = coroutine_harness::start(io_, announce_leaving(serving));
    run();
    // Small steps keep the measured time exact: 100 ms is two steps and the 3 s limit is sixty.
    // The 200 steps, 10 s in all, keep the test from looping forever should the announcement never
    // end.
    for (int step = 0; step < 200 && !leaving.done(); ++step) advance(std::chrono::milliseconds(50));
    ASSERT_TRUE(leaving.done());
    // A host whose announcement fails must not make the caller fail; the last case sets up exactly
    // that.
    EXPECT_FALSE(leaving.failed());
    EXPECT_EQ(clock_.now() - start, c.returns_after);
    EXPECT_EQ(count("leaving"), c.hosted ? 1 : 0);
    // Clearing the host meanwhile does not matter to an announcement in progress.
    serving.clear();

    // The same bounds when the caller is told how it ended.
    journal_.clear();
    if (c.hosted) serving.set(fake);
    const auto again = clock_.now();
    auto told = coroutine_harness::start(io_, leaving_announcement(serving));
    run();
    for (int step = 0; step < 200 && !told.done(); ++step) advance(std::chrono::milliseconds(50));
    ASSERT_TRUE(told.done());
    EXPECT_EQ(told.get(), c.told);
    EXPECT_EQ(clock_.now() - again, c.returns_after);
    serving.clear();
  }
}

// Follows one account, then another, then signing out. At each change the loop asks the probe
// again, ends the running hosting task completely, and starts a new one if an account is
// available.
TEST_F(HostingTest, TheServeLoopRunsOneHostingTaskPerConfirmedAccount) {
  std::deque<sync_runtime_models::SyncRuntimeAccount> answers{
      sync_runtime_models::SyncRuntimeAccount::available({"QQ=="}),
      sync_runtime_models::SyncRuntimeAccount::available({"Qg=="}),
      sync_runtime_models::SyncRuntimeAccount::signedOut(),
  };
  sync_runtime_models::SyncRuntimeAccountProbe probe([&]() -> runtime::Awaitable<sync_runtime_models::SyncRuntimeAccount> {
    auto a = answers.front();
    // The last answer is never removed, so signed out is repeated however often the loop asks, and
    // front() always has an element to read.
    if (answers.size() > 1) answers.pop_front();
    co_return a;
  });
  auto [changes_in, changes] = runtime::make_stream<AccountChange>();
  auto loop = coroutine_harness::start(io_, helper_->serve(probe, std::move(changes)));
  running_.push_back(loop);
  run();
  ASSERT_EQ(hosts_.size(), 1u);
  EXPECT_EQ(defaults_->value(kConfirmedAccountKey), boost::json::value("QQ=="));
  EXPECT_EQ(helper_host(*defaults_)->account, "QQ==");
  EXPECT_TRUE(keychain_.items.contains({AmbrelKeyItem::Host, "QQ=="}));

  // The change carries no account; it only makes the loop ask the probe, which now gives the
  // second one.
  changes_in.yield(AccountChange{});
  run();
  ASSERT_EQ(hosts_.size(), 2u);
  EXPECT_TRUE(hosts_[0]->closed);
  // A's task ended (and with it its value and its keys) before B's started.
  const auto a_closed = std::find(journal_.begin(), journal_.end(), "close");
  // The search for the bind starts at the first close, so the first account's own bind is not
  // found. An overlap of the two tasks would put the second bind ahead of that close.
  EXPECT_LT(a_closed - journal_.begin(), std::find(a_closed, journal_.end(), "bind") - journal_.begin());
  EXPECT_FALSE(keychain_.items.contains({AmbrelKeyItem::Host, "QQ=="}));
  EXPECT_EQ(defaults_->value(kConfirmedAccountKey), boost::json::value("Qg=="));
  EXPECT_EQ(helper_host(*defaults_)->account, "Qg==");
  EXPECT_NE(hosts_[0]->id(), hosts_[1]->id());

  changes_in.yield(AccountChange{});
  run();
  EXPECT_TRUE(hosts_[1]->closed);
  // Being signed out ends the second host without starting a third, and the loop itself keeps
  // running until it is cancelled below.
  EXPECT_EQ(hosts_.size(), 2u);
  EXPECT_EQ(helper_host(*defaults_), std::nullopt);

  loop.cancel();
  run();
  EXPECT_TRUE(loop.done());
}

// Checks the wording and the comparison of two session lists without a host. A missing name means
// one of the owner's devices, while an empty name means a guest who has none; only connecting
// makes a sound.
TEST(SessionNoticeTest, TextsAndTheNoticesOfAChange) {
  using K = AmbrelSessionNotice::Kind;
  const AmbrelOpenSession owner{std::nullopt, AmbrelService::Ssh};
  const AmbrelOpenSession unnamed{"", AmbrelService::ScreenSharing};
  const AmbrelOpenSession ann{"Ann", AmbrelService::ScreenSharing};
  const AmbrelOpenSession ann_ssh{"Ann", AmbrelService::Ssh};
  const AmbrelOpenSession bob{"Bob", AmbrelService::Ssh};

  const struct {
    AmbrelSessionNotice notice;
    std::string title, body;
    bool sound;
  } texts[] = {
      {{K::Connected, owner}, "One of your devices", "is connected with Remote Login", true},
      {{K::Connected, unnamed}, "A guest", "is viewing your screen", true},
      {{K::Disconnected, ann}, "Ann", "has disconnected", false},
  };
  for (const auto& t : texts) {
    EXPECT_EQ(t.notice.title(), t.title);
    EXPECT_EQ(t.notice.body(), t.body);
    EXPECT_EQ(t.notice.sound(), t.sound);
  }

  // Newly opened sessions are reported before ended ones: from ann, bob to bob, owner gives owner
  // connected, then ann disconnected. Repeated entries count as one session, so ann, ann to ann
  // gives nothing. The service is part of the comparison, so Ann adding Ssh to ScreenSharing is a
  // new session.
  const struct {
    std::vector<AmbrelOpenSession> from, to;
    std::vector<AmbrelSessionNotice> notices;
  } changes[] = {
      {{}, {owner}, {{K::Connected, owner}}},
      {{ann, bob}, {bob, owner}, {{K::Connected, owner}, {K::Disconnected, ann}}},
      {{ann, ann}, {ann}, {}},
      {{}, {ann, ann, bob}, {{K::Connected, ann}, {K::Connected, bob}}},
      {{ann}, {ann, ann_ssh}, {{K::Connected, ann_ssh}}},
  };
  for (const auto& c : changes) EXPECT_EQ(AmbrelSessionNotice::notices(c.from, c.to), c.notices);
}

}  // namespace
}  // namespace ambrel_hosting
