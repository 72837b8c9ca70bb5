// The endpoints' control of the sharing helper, their account probe before
// the first state and the listing of this computer, and the hosting control
// client, over an in-memory keychain and directory, a scripted login item and
// the manual clock.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "ambrel_directory_store/directory.hpp"
#include "ambrel_hosting/ambrel_endpoints.hpp"
#include "ambrel_hosting/ambrel_helper_error.hpp"
#include "ambrel_hosting/kestrune_ambrel_client.hpp"
#include "ambrel_hosting/session_notices.hpp"
#include "coroutine_harness/coroutine_harness.hpp"
#include "dependencies/dependencies.hpp"
#include "dependencies/unimplemented.hpp"
#include "diagnostics/issue.hpp"
#include "fake_keychain.hpp"
#include "login_item/errors.hpp"
#include "runtime/executor.hpp"
#include "test_ca/test_ca.hpp"
#include "user_defaults/user_defaults.hpp"

namespace ambrel_hosting {
namespace {

using ambrel_directory_store::AmbrelDirectoryClient;
using ambrel_directory_store::AmbrelDirectoryStoreClient;
using ambrel_directory_store::AmbrelService;
using sync_runtime_models::SyncRuntimeAccount;
using sync_runtime_models::SyncRuntimeAccountProbe;
using namespace std::chrono_literals;

// Runs real endpoints over fakes whose lambdas capture the fixture and read its fields at each
// call, so a test steers them by assigning `status_`, `mark_` or `unregister_fails_` between
// steps. The helper is played by `publish`, which writes the defaults the endpoints read, and time
// passes through `polls`.
class HostingControlTest : public coroutine_harness::RuntimeTest {
 protected:
  static constexpr const char* kAccount = "alice";

  HostingControlTest() {
    scope_.set(keychain_.client());
    scope_.set(AmbrelDirectoryClient::backed_by(store_));
    scope_.set(HostingLoginItemClient{
        .status = [this] { return status_; },
        .register_item = [this]() -> diagnostics::Result<void> {
          journal_.push_back("register");
          // Registering succeeds whatever the status becomes, so a test can have a registration
          // that went through and still reads RequiresApproval or NotFound.
          status_ = status_after_register_;
          return {};
        },
        .unregister = [this]() -> runtime::Awaitable<diagnostics::Result<void>> {
          journal_.push_back("unregister");
          // Fails before the status changes: the item stays as it was, while the journal still
          // shows the attempt.
          if (unregister_fails_) co_return diagnostics::Error(login_item::LoginItemErrc::Io, "read-only");
          status_ = LoginItemStatus::NotRegistered;
          co_return diagnostics::Result<void>{};
        },
    });
    scope_.set(ThisMachineClient{
        .name = [] { return std::string("Office"); },
        .model = [] { return std::optional<std::string>("Workstation 5"); },
        .directoryMark = [this] { return mark_; },
        .setup = []() -> runtime::Awaitable<this_machine::MachineSetup> {
          co_return this_machine::MachineSetup{{22}, false};
        },
    });
    defaults_ = std::make_shared<user_defaults::UserDefaults>(dir_.path() / "settings.json");
    switch_ = std::make_shared<AmbrelSwitch>(std::nullopt, ex());
    EndpointsEngine engine;
    engine.bind = [](Bytes) -> runtime::Awaitable<std::shared_ptr<AmbrelClientProtocol>> {
      throw std::runtime_error("no engine here");
      // Not reached, but a co_return makes the lambda a coroutine, so the throw above travels
      // through the awaitable instead of out of the call itself.
      co_return nullptr;
    };
    engine.invite_host = [](std::string) -> runtime::Awaitable<Bytes> { co_return Bytes(32, 4); };
    // Decoded from the store at each call, so the endpoints see entries published after they were
    // made.
    engine.directory = [this] { return ambrel_directory_store::decode_directory_entries(store_.values()); };
    engine.defaults = defaults_;
    // Reads the same defaults that `publish` writes, which is how a test lets the helper's host
    // appear.
    engine.published_host = [this] { return helper_host(*defaults_); };
    engine.switch_signal = switch_;
    engine.standalone = false;
    endpoints_.emplace(ex(), std::move(engine));
  }
  ~HostingControlTest() override {
    // The endpoints go first, then the loop runs once more, so that work they leave behind
    // finishes while the members captured by the fakes still exist.
    endpoints_.reset();
    run();
  }

  // Puts the value into an optional, which is why tests read a result as `*s.get()`.
  template <class T>
  static runtime::Awaitable<std::optional<T>> held(runtime::Awaitable<T> op) {
    co_return co_await std::move(op);
  }
  // Runs the loop right after starting, so an operation that needs no time is done on return, and
  // one that waits on the clock stays pending until the test advances it. A void operation has no
  // value to wrap and skips `held`.
  template <class T>
  auto start(runtime::Awaitable<T> op) {
    if constexpr (std::is_void_v<T>) {
      auto s = coroutine_harness::start(io_, std::move(op));
      run();
      return s;
    } else {
      auto s = coroutine_harness::start(io_, held(std::move(op)));
      run();
      return s;
    }
  }
  // Empty both when the operation did not fail and when it failed with another type; the error is
  // matched by rethrowing it.
  template <class E, class S>
  static std::optional<E> failure(const S& s) {
    if (!s.failed()) return std::nullopt;
    try {
      std::rethrow_exception(s.error());
    } catch (const E& e) {
      return e;
    } catch (...) {
      return std::nullopt;
    }
  }
  void sign_in() {
    auto s = start(endpoints_->set_account(std::string(kAccount)));
    ASSERT_TRUE(s.done());
    // Written straight into the map, so that hosting finds a group key and neither makes one nor
    // waits for it.
    keychain_.items[{AmbrelKeyItem::Group, kAccount}] = {kAccount, Bytes(32, 2), keychain_.now};
  }
  void publish(const std::string& account, const AmbrelAddress& address) {
    publish_helper_host(*defaults_, AmbrelHelperHost{account, address.host()});
  }
  // Moves the clock on by the helper's poll interval `n` times.
  void polls(int n) {
    // One interval at a time, so that a poll woken by one step can set its next wait before the
    // clock moves again.
    for (int i = 0; i < n; ++i) advance(AmbrelEndpoints::kHelperPoll);
  }
  // Reads the store itself rather than asking the endpoints, so it shows what was really written.
  std::vector<ambrel_directory_store::AmbrelHostEntry> listed() const {
    return ambrel_directory_store::decode_directory_entries(store_.values()).hosts;
  }
  // The fill byte tells addresses apart: address(2) is the address of a key of 32 bytes that are
  // all 2.
  static AmbrelAddress address(std::uint8_t fill) { return *AmbrelAddress::fromHostKey(Bytes(32, fill)); }
  static std::string text_of(AmbrelHelperError::Case c) { return std::string(AmbrelHelperError::description(c)); }

  FakeKeychain keychain_;
  AmbrelDirectoryStoreClient store_ = AmbrelDirectoryStoreClient::in_memory();
  dependencies::TestScope scope_;
  test_ca::TempDir dir_;
  std::shared_ptr<user_defaults::UserDefaults> defaults_;
  std::shared_ptr<AmbrelSwitch> switch_;
  LoginItemStatus status_ = LoginItemStatus::NotRegistered;
  // Taken over by `status_` when the item is registered.
  LoginItemStatus status_after_register_ = LoginItemStatus::Enabled;
  bool unregister_fails_ = false;
  // Identifies this computer's directory entry, and ends the entry's key in the store. Without it
  // the entry is named by the host's address.
  std::optional<std::string> mark_ = std::string(32, 'a');
  // Calls to register and unregister in order, so a test can also show that none was made.
  std::vector<std::string> journal_;
  // Declared last, so it would be destroyed before the members its engine captures; an optional,
  // so the destructor can drop it earlier still and run the loop.
  std::optional<AmbrelEndpoints> endpoints_;
};

// A probe whose first question (the state stream's) waits until released;
// every other is answered with `answer` at once.
struct HeldProbe {
  // The fields are shared pointers because `probe` captures a copy of this struct: the copy and
  // the test's own object then see the same values, and a test can change the answer after handing
  // the probe over.
  std::shared_ptr<SyncRuntimeAccount> answer = std::make_shared<SyncRuntimeAccount>();
  std::shared_ptr<bool> failing = std::make_shared<bool>(false);
  std::shared_ptr<int> asked = std::make_shared<int>(0);
  std::shared_ptr<bool> released = std::make_shared<bool>(false);
  std::shared_ptr<runtime::Notify> release_notify = std::make_shared<runtime::Notify>();

  void release() const {
    *released = true;
    // The flag is set before the notification, so a woken waiter finds its condition true. A first
    // question asked after the release finds the flag set too and does not wait.
    release_notify->notify_all();
  }
  SyncRuntimeAccountProbe probe() const {
    return SyncRuntimeAccountProbe([held = *this] { return ask(held); });
  }

 private:
  // The state is taken by value: the question may outlive the probe that asked it.
  static runtime::Awaitable<SyncRuntimeAccount> ask(HeldProbe held) {
    // The count goes up before the wait, so a second question asked while the first is held gets
    // number 2 and passes straight through.
    if (++*held.asked == 1) {
      // Named before it is awaited: docs/compiler-notes.md, "A temporary in a `co_await` expression ...".
      auto released = held.release_notify->wait_until([r = held.released] { return *r; });
      co_await std::move(released);
    }
    // Read after the wait, so the held question gets what is set at its release, not what was set
    // when it was asked.
    if (*held.failing) throw std::runtime_error("the account service did not answer");
    co_return *held.answer;
  }
};

// Counts the switch's posts until cancelled.
runtime::Awaitable<void> count_posts(std::shared_ptr<AmbrelSwitch> signal, std::shared_ptr<int> posts) {
  // The postings are registered before the loop, so a test has to start this before the post it
  // wants counted.
  auto registration = signal->postings();
  auto postings = co_await std::move(registration);
  for (;;) {
    auto next = postings.next();
    // A false result means the postings have ended.
    if (!co_await std::move(next)) co_return;
    ++*posts;
  }
}

// With the state stream's question held, `account` has to put its own question to the probe. The
// failing row holds alice as its answer and still expects NoAccount, so an error of the probe
// counts as having no account and does not reach the caller.
TEST_F(HostingControlTest, BeforeTheFirstStateTheProbeNamesTheAccountWithoutKeepingIt) {
  HeldProbe held;
  // No change is sent on this stream: the first state comes from the probe's held answer alone.
  auto [changes_in, changes] = runtime::make_stream<AccountChange>();
  auto following = start(endpoints_->follow_account(held.probe(), std::move(changes)));
  ASSERT_EQ(*held.asked, 1);  // the state stream's question, held

  using Key = AmbrelKeyError::Case;
  struct Case {
    const char* what;
    SyncRuntimeAccount answer;
    bool fails;
    std::optional<Key> error;
  } cases[] = {
      {"available", SyncRuntimeAccount::available({"alice"}), false, std::nullopt},
      {"signed out", SyncRuntimeAccount::signedOut(), false, Key::NoAccount},
      {"unavailable", SyncRuntimeAccount::unavailable(), false, Key::NoAccount},
      {"failing", SyncRuntimeAccount::available({"alice"}), true, Key::NoAccount},
      // Not kept: the next question asks again.
      {"available, then gone", SyncRuntimeAccount::signedOut(), false, Key::NoAccount},
  };
  for (const auto& c : cases) {
    *held.answer = c.answer;
    *held.failing = c.fails;
    auto asked = start(endpoints_->account());
    ASSERT_TRUE(asked.done()) << c.what;
    if (c.error) {
      EXPECT_EQ(failure<AmbrelKeyError>(asked)->kind(), *c.error) << c.what;
    } else {
      EXPECT_EQ(*asked.get(), "alice") << c.what;
    }
  }

  // Once the first state arrives it is the account, whatever the probe says later.
  *held.answer = SyncRuntimeAccount::available({"bob"});
  // The held question now reads bob, the answer set just above. The probe is then switched to
  // signed out, so bob below can come from nowhere but the kept state.
  held.release();
  run();
  *held.answer = SyncRuntimeAccount::signedOut();
  auto asked = start(endpoints_->account());
  EXPECT_EQ(*asked.get(), "bob");
  // Cancelling takes effect when the loop runs, hence the run before the check.
  following.cancel();
  run();
  EXPECT_TRUE(following.done());
  (void)changes_in;
}

TEST_F(HostingControlTest, TheListingWaitsForTheHelpersHostAndEndsOnSignOut) {
  status_ = LoginItemStatus::Enabled;
  // Applying the state is done at once although no host is published yet: the wait for the helper
  // goes on in the background.
  auto applied = start(endpoints_->apply(AmbrelAccountState::confirmed_as({kAccount})));
  ASSERT_TRUE(applied.done());
  polls(10);
  EXPECT_TRUE(listed().empty());
  publish("bob", address(1));  // another account's host is not this one's
  polls(10);
  EXPECT_TRUE(listed().empty());
  publish(kAccount, address(2));
  polls(1);
  ASSERT_EQ(listed().size(), 1u);
  // The entry is put together from the fake machine: its mark, name and model, with Ssh to match
  // the 22 in its setup.
  EXPECT_EQ(listed()[0], (ambrel_directory_store::AmbrelHostEntry{std::string(32, 'a'), address(2), "Office",
                                                                   "Workstation 5", {AmbrelService::Ssh}}));

  // Signed out before the helper hosts: nothing is listed afterwards.
  store_.remove("ambrel-mac-" + std::string(32, 'a'));
  // The entry and the published host are both taken away, so that the next listing has to wait
  // again from an empty directory.
  defaults_->remove(kHelperHostKey);
  start(endpoints_->apply(AmbrelAccountState::confirmed_as({kAccount})));
  start(endpoints_->apply(AmbrelAccountState::signed_out()));
  // This is the host the signed-out listing was waiting for; were that wait still running, one of
  // the next polls would list it.
  publish(kAccount, address(2));
  polls(10);
  EXPECT_TRUE(listed().empty());

  // Nothing is listed while the login item is not active.
  status_ = LoginItemStatus::NotRegistered;
  // The host of the step before is still published for alice, so the login item's status is the
  // one thing that holds the listing back.
  start(endpoints_->apply(AmbrelAccountState::confirmed_as({kAccount})));
  polls(10);
  EXPECT_TRUE(listed().empty());
}

// The login item is enabled and the account's host is published, which is enough for a listing in
// the test above; here `standalone` alone prevents it, and without reporting an issue.
TEST_F(HostingControlTest, TheStandAloneProgramListsNothing) {
  EndpointsEngine engine;
  engine.directory = [] { return ambrel_directory_store::AmbrelDirectoryEntries{}; };
  engine.published_host = [this] { return helper_host(*defaults_); };
  engine.standalone = true;
  AmbrelEndpoints standalone(ex(), std::move(engine));
  status_ = LoginItemStatus::Enabled;
  publish(kAccount, address(2));
  diagnostics::IssueCapture issues;
  start(standalone.start_listing(kAccount));
  polls(2);
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(issues.count(), 0u);
}

// The rows also fix which condition wins. Approval is reported although the switch is off and
// there is no account, a login item that is not registered reads as off although a host is
// published, and a paused switch gives off before the lacking account can give a failure.
TEST_F(HostingControlTest, TheHostingStateFollowsTheLoginItemTheSwitchAndTheHelper) {
  struct Case {
    const char* what;
    LoginItemStatus status;
    bool paused;
    bool signed_in;
    std::optional<std::string> host_account;
    AmbrelHosting expected;
    int polls_needed;  // how many poll intervals the answer takes
  };
  const Case cases[] = {
      {"approval", LoginItemStatus::RequiresApproval, true, false, std::nullopt, AmbrelHosting::needs_approval(), 0},
      {"not registered", LoginItemStatus::NotRegistered, false, true, kAccount, AmbrelHosting::off(), 0},
      {"no helper program", LoginItemStatus::NotFound, false, true, kAccount,
       AmbrelHosting::failed(text_of(AmbrelHelperError::Case::Missing)), 0},
      {"switched off", LoginItemStatus::Enabled, true, false, std::nullopt, AmbrelHosting::off(), 0},
      {"no account", LoginItemStatus::Enabled, false, false, std::nullopt,
       AmbrelHosting::failed(AmbrelKeyError::no_account().what()), 0},
      {"hosting", LoginItemStatus::Enabled, false, true, kAccount, AmbrelHosting::on(address(3)), 0},
      // 60 looks, the last 29.5 s after the first.
      {"another account's host", LoginItemStatus::Enabled, false, true, "bob",
       AmbrelHosting::failed(text_of(AmbrelHelperError::Case::NotHosting)), 59},
  };
  for (const auto& c : cases) {
    status_ = c.status;
    // The rows share one set of endpoints and defaults, so each sets the switch, the host and the
    // account anew. The old host is removed first because some rows publish none.
    defaults_->set(kPausedKey, c.paused);
    defaults_->remove(kHelperHostKey);
    if (c.host_account) publish(*c.host_account, address(3));
    start(endpoints_->set_account(c.signed_in ? std::optional<std::string>(kAccount) : std::nullopt));
    auto state = start(endpoints_->hosting());
    if (c.polls_needed > 0) {
      // The first look comes at once and one more after each interval: 58 intervals make 59 looks
      // and leave the state pending, and the 59th brings the 60th look and the failure.
      polls(c.polls_needed - 1);
      EXPECT_FALSE(state.done()) << c.what;
      polls(1);
    }
    ASSERT_TRUE(state.done()) << c.what;
    EXPECT_EQ(*state.get(), c.expected) << c.what;
  }
}

TEST_F(HostingControlTest, WaitingForTheHelpersHostLooksOnceWithoutATimeout) {
  // A zero timeout still allows the first look, and the failure comes without the clock moving.
  auto once = start(endpoints_->wait_for_helper_host(kAccount, runtime::Duration::zero(), false));
  ASSERT_TRUE(once.done());
  EXPECT_EQ(failure<AmbrelHelperError>(once)->kind(), AmbrelHelperError::Case::NotHosting);
  // A host text that does not parse is no host.
  publish_helper_host(*defaults_, AmbrelHelperHost{kAccount, "not-an-address.example"});
  // Looks are half a second apart, so a timeout of 1 s allows two, at 0 s and 0.5 s. One poll
  // interval therefore brings the failure.
  auto bad = start(endpoints_->wait_for_helper_host(kAccount, 1s, false));
  polls(1);
  EXPECT_EQ(failure<AmbrelHelperError>(bad)->kind(), AmbrelHelperError::Case::NotHosting);
}

TEST_F(HostingControlTest, StartingRegistersTurnsTheSwitchOnWaitsAndLists) {
  sign_in();
  const auto posts = std::make_shared<int>(0);
  // Started before hosting is, so that the post made by switching on is counted.
  auto counting = start(count_posts(switch_, posts));
  defaults_->set(kPausedKey, true);
  // Published in advance, so the wait for the helper ends at its first look and starting is done
  // without moving the clock.
  publish(kAccount, address(4));
  mark_.reset();
  auto started = start(endpoints_->start_hosting());
  ASSERT_TRUE(started.done());
  EXPECT_EQ(*started.get(), address(4));
  EXPECT_EQ(journal_, std::vector<std::string>{"register"});
  EXPECT_FALSE(paused(*defaults_));
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_EQ(listed()[0].mac, address(4).host());  // no mark: the address names the computer

  EXPECT_EQ(*posts, 1);

  // Starting again with the switch on and the item enabled posts nothing and registers nothing.
  auto again = start(endpoints_->start_hosting());
  // The item is now enabled and the switch on, so the counts below stay as the first start left
  // them.
  ASSERT_TRUE(again.done());
  EXPECT_FALSE(again.failed());
  EXPECT_EQ(*posts, 1);
  EXPECT_EQ(journal_, std::vector<std::string>{"register"});
  // The counter loops for as long as postings come, so it is ended here.
  counting.cancel();
  run();
}

TEST_F(HostingControlTest, StartingFailsAsTheLoginItemAndTheAccountSay) {
  {
    auto no_account = start(endpoints_->start_hosting());
    // The account is asked for before the login item is touched: the journal stays empty.
    EXPECT_EQ(failure<AmbrelKeyError>(no_account)->kind(), AmbrelKeyError::Case::NoAccount);
    EXPECT_TRUE(journal_.empty());
  }
  sign_in();
  publish(kAccount, address(4));
  status_after_register_ = LoginItemStatus::RequiresApproval;
  // Registering itself succeeds here; the failure comes from the status read afterwards, and
  // nothing is listed although the account's host is published.
  auto approval = start(endpoints_->start_hosting());
  EXPECT_EQ(failure<AmbrelHelperError>(approval)->kind(), AmbrelHelperError::Case::NeedsApproval);
  EXPECT_TRUE(listed().empty());
  // Waiting for approval is registered again.
  status_after_register_ = LoginItemStatus::NotFound;
  // The status is still RequiresApproval from the step before, so the item is registered a second
  // time and then reads NotFound.
  auto missing = start(endpoints_->start_hosting());
  EXPECT_EQ(failure<AmbrelHelperError>(missing)->kind(), AmbrelHelperError::Case::Missing);
  EXPECT_EQ(journal_, (std::vector<std::string>{"register", "register"}));

  // A device whose account already has hosts waits for the group key rather than make one.
  keychain_.items.erase({AmbrelKeyItem::Group, kAccount});
  ambrel_directory_store::AmbrelHostEntry other{"other", address(9), "Other", std::nullopt, {}};
  dependencies::get<AmbrelDirectoryClient>()->publishHost(other);
  // The login item still reads NotFound, which gave Missing above, so the group key's failure
  // comes before the login item's.
  auto no_key = start(endpoints_->start_hosting());
  EXPECT_EQ(failure<AmbrelKeyError>(no_key)->kind(), AmbrelKeyError::Case::GroupKeyNotReceived);
}

// Goes through three stops over one directory entry: without an account, with a failing
// unregistration, and with both in order. The entry may go at the last one alone.
TEST_F(HostingControlTest, StoppingUnregistersAndWithdrawsOnlyTheFollowedAccountsHost) {
  // Without an account nothing is withdrawn.
  ambrel_directory_store::AmbrelHostEntry entry{"mark", address(5), "Office", std::nullopt, {}};
  dependencies::get<AmbrelDirectoryClient>()->publishHost(entry);
  // The published host matches the entry's address, so the lacking account is the one reason for
  // the entry to stay. The item is unregistered all the same.
  publish(kAccount, address(5));
  auto without = start(endpoints_->stop_hosting());
  ASSERT_TRUE(without.done());
  EXPECT_FALSE(without.failed());
  EXPECT_EQ(journal_, std::vector<std::string>{"unregister"});
  EXPECT_EQ(listed().size(), 1u);

  // A failed unregistration withdraws nothing.
  sign_in();
  unregister_fails_ = true;
  auto refused = start(endpoints_->stop_hosting());
  // The login item's error arrives wrapped in a LoginItemFailure, which keeps the original code
  // for callers to test.
  ASSERT_TRUE(failure<LoginItemFailure>(refused));
  EXPECT_TRUE(failure<LoginItemFailure>(refused)->error().is(login_item::LoginItemErrc::Io));
  EXPECT_EQ(listed().size(), 1u);

  unregister_fails_ = false;
  // The entry's id, `mark`, is not the fake machine's mark of 32 a's; what ties the entry to this
  // computer is address(5), which is also the published host.
  auto stopped = start(endpoints_->stop_hosting());
  EXPECT_FALSE(stopped.failed());
  EXPECT_TRUE(listed().empty());
  // The helper's own values stay.
  EXPECT_TRUE(helper_host(*defaults_));
}

TEST_F(HostingControlTest, TheControlClientForwardsAndItsTestValueReports) {
  // Works on the fixture's own endpoints, so a status set here shows through the client, and an
  // account followed through the client shows on the endpoints.
  const auto live = KestruneAmbrelClient::over(*endpoints_);
  auto failed = start(live.startHosting());
  EXPECT_EQ(failure<AmbrelKeyError>(failed)->kind(), AmbrelKeyError::Case::NoAccount);
  status_ = LoginItemStatus::RequiresApproval;
  EXPECT_EQ(*start(live.hosting()).get(), AmbrelHosting::needs_approval());

  // Following goes on for as long as the account is followed.
  HeldProbe held;
  *held.answer = SyncRuntimeAccount::available({"carol"});
  // Released before anything is asked, so the first question is answered at once with carol.
  held.release();
  auto following = start(live.follow_account(held.probe()));
  EXPECT_FALSE(following.done());
  EXPECT_EQ(*start(endpoints_->account()).get(), "carol");
  following.cancel();
  run();
  EXPECT_TRUE(following.done());

  diagnostics::IssueCapture issues;
  // The test value answers without endpoints. `hosting` gives off, `startHosting` fails as
  // unimplemented, and following ends at once where the live client goes on.
  const auto test = KestruneAmbrelClient::test_value();
  EXPECT_EQ(*start(test.hosting()).get(), AmbrelHosting::off());
  auto unimplemented = start(test.startHosting());
  EXPECT_EQ(failure<dependencies::UnimplementedOperation>(unimplemented)->operation(), "startHosting");
  EXPECT_TRUE(start(test.follow_account(held.probe())).done());
  // Issues come in the order of the calls and carry the operation's registered name, which can
  // differ from the member's: `follow_account` reports as followAccount.
  EXPECT_EQ(issues.messages(), (std::vector<std::string>{"Unimplemented: 'KestruneAmbrelClient.hosting'",
                                                         "Unimplemented: 'KestruneAmbrelClient.startHosting'",
                                                         "Unimplemented: 'KestruneAmbrelClient.followAccount'"}));
}

TEST(HostingStateTest, CaseAccess) {
  namespace cases = ambrel_hosting_cases;
  using sync_runtime_models::casePathOf;
  const auto a = *AmbrelAddress::fromHostKey(Bytes(32, 1));
  const auto& all = AmbrelHosting::allCasePaths();
  std::vector<std::string_view> names;
  for (const auto& p : all) names.push_back(p.name);
  // The order is part of the check, so adding or moving a case means changing this list.
  EXPECT_EQ(names, (std::vector<std::string_view>{"failed", "on", "needsApproval", "off", "starting"}));
  // Extracting gives the case's value when the case matches and nothing otherwise; embedding goes
  // the other way.
  EXPECT_EQ(cases::on.extract(AmbrelHosting::on(a)), a);
  EXPECT_FALSE(cases::on.extract(AmbrelHosting::off()));
  EXPECT_EQ(cases::failed.embed("no"), AmbrelHosting::failed("no"));
  // Equality takes in the value a case carries, not just the case.
  EXPECT_NE(AmbrelHosting::failed("no"), AmbrelHosting::failed("other"));
  EXPECT_EQ(casePathOf(all, AmbrelHosting::starting()).name, "starting");
  EXPECT_EQ(casePathOf(all, AmbrelHosting::needs_approval()).name, "needsApproval");
  EXPECT_EQ(AmbrelHosting::on(a).kind(), AmbrelHosting::Case::On);
}

}  // namespace
}  // namespace ambrel_hosting

namespace ambrel_hosting {
namespace {

// Nothing is set in this scope, so each lookup gives the client's test value. Its calls answer
// with a harmless default or an error, and each leaves one issue behind.
TEST(HostingClientsTest, TestValuesReportTheirIssueAndAnswerTheirDefaults) {
  dependencies::TestScope scope;
  diagnostics::IssueCapture issues;
  boost::asio::io_context io;

  const auto notices = dependencies::get<AmbrelSessionNoticeClient>();
  runtime::block_on(io, notices->prepare());
  runtime::block_on(io, notices->post({AmbrelSessionNotice::Kind::Connected, {}}));

  const auto machine = dependencies::get<ThisMachineClient>();
  EXPECT_EQ(machine->name(), this_machine::kFallbackName);
  EXPECT_EQ(machine->model(), std::nullopt);
  EXPECT_EQ(machine->directoryMark(), std::nullopt);
  EXPECT_EQ(runtime::block_on(io, machine->setup()), this_machine::MachineSetup{});

  const auto item = dependencies::get<HostingLoginItemClient>();
  EXPECT_EQ(item->status(), LoginItemStatus::NotRegistered);
  const auto registered = item->register_item();
  // Registering answers with an error rather than an empty success, so code under test cannot take
  // the item for registered. The error names the operation.
  ASSERT_FALSE(registered);
  EXPECT_EQ(dependencies::unimplemented_operation(registered.error()), "register");
  const auto unregistered = runtime::block_on(io, item->unregister());
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(dependencies::unimplemented_operation(unregistered.error()), "unregister");

  // Compared as a whole and in call order, so a call added or moved above has to be matched here.
  // The login item's issues carry the name AmbrelLoginItemClient, not that of the C++ type.
  EXPECT_EQ(issues.messages(), (std::vector<std::string>{
                                   "Unimplemented: 'AmbrelSessionNoticeClient.prepare'",
                                   "Unimplemented: 'AmbrelSessionNoticeClient.post'",
                                   "Unimplemented: 'ThisMachineClient.name'",
                                   "Unimplemented: 'ThisMachineClient.model'",
                                   "Unimplemented: 'ThisMachineClient.directoryMark'",
                                   "Unimplemented: 'ThisMachineClient.setup'",
                                   "Unimplemented: 'AmbrelLoginItemClient.status'",
                                   "Unimplemented: 'AmbrelLoginItemClient.register'",
                                   "Unimplemented: 'AmbrelLoginItemClient.unregister'",
                               }));
  // Registered under their keys, so they are listed with the program's other clients.
  for (const char* key : {"ambrelSessionNotices", "thisMachine", "AmbrelLoginItemClient"})
    EXPECT_TRUE(dependencies::describe(key)) << key;
}

}  // namespace
}  // namespace ambrel_hosting
