// The endpoints' delivery of retirements and pending removals, the key reset
// and the following of the account, over a scripted engine client, an
// in-memory directory and keychain, on the manual clock.
#include <gtest/gtest.h>

#include <map>

#include "ambrel_directory_store/directory.hpp"
#include "ambrel_hosting/ambrel_endpoints.hpp"
#include "ambrel_hosting/shared_state.hpp"
#include "coroutine_harness/coroutine_harness.hpp"
#include "dependencies/dependencies.hpp"
#include "fake_keychain.hpp"
#include "test_ca/test_ca.hpp"
#include "user_defaults/user_defaults.hpp"

namespace ambrel_hosting {
namespace {

namespace bindings = ambrel_core_bindings;
using ambrel_directory_store::AmbrelDirectoryClient;
using ambrel_directory_store::AmbrelDirectoryStoreClient;
using ambrel_directory_store::AmbrelGuestGrant;
using ambrel_directory_store::AmbrelHostEntry;
using ambrel_directory_store::AmbrelPendingRemoval;
using ambrel_directory_store::AmbrelRetirement;

// Fills all 32 key bytes with one value, so different fills give different hosts and a test can
// name a host by a small number. The result of fromHostKey is dereferenced unchecked, so a fill
// has to be one it accepts.
AmbrelAddress address(std::uint8_t fill) {
  return *AmbrelAddress::fromHostKey(Bytes(32, fill));
}

// How a host answers a delivery.
enum class Answer { Takes, RefusesAsInvalid, Unreachable };

// Stands in for the engine and keeps a log of the calls the tests count: retirements, guest
// removals and closes. The other operations finish at once with empty values, because nothing in
// these tests looks at their results.
class DeliveryClient : public AmbrelClientProtocol {
 public:
  std::map<std::string, Answer> answers;  // by host text; Takes when absent
  std::vector<std::string> calls;         // "retire <host>", "remove <host>"

  runtime::Awaitable<void> cancel_invite(Bytes, Bytes, std::string) override { co_return; }
  runtime::Awaitable<void> close() override {
    // Closes go into the same log as the deliveries. One client object serves every bind of the
    // fixture, so the number of "close" entries adds up across accounts.
    calls.push_back("close");
    co_return;
  }
  runtime::Awaitable<void> create_invite(Bytes, Bytes, std::string, std::vector<std::uint16_t>,
                                         std::optional<std::uint64_t>) override {
    co_return;
  }
  runtime::Awaitable<void> deliver_retirement(Bytes host, Bytes) override { co_await answer("retire", host); }
  Bytes id() override { return Bytes(32, 0); }
  runtime::Awaitable<bindings::InviteDetails> inspect_invite(Bytes, std::string) override {
    co_return bindings::InviteDetails{};
  }
  runtime::Awaitable<bindings::MediaSession> open_media_session(Bytes, std::uint16_t, Bytes, std::uint8_t) override {
    co_return bindings::MediaSession{};
  }
  runtime::Awaitable<std::int32_t> open_stream(Bytes, std::uint16_t, Bytes) override { co_return -1; }
  std::optional<bindings::SessionPath> path(const Bytes&) override { return std::nullopt; }
  runtime::Awaitable<bindings::AmbrelPeople> people(Bytes, Bytes) override { co_return bindings::AmbrelPeople{}; }
  runtime::Awaitable<bindings::Redemption> redeem_invite(Bytes, std::string, Bytes, std::string) override {
    co_return bindings::Redemption{};
  }
  runtime::Awaitable<void> remove_guest(Bytes host, Bytes, Bytes) override { co_await answer("remove", host); }
  runtime::Awaitable<void> remove_invite(Bytes, Bytes, Bytes) override { co_return; }

 private:
  // Logs the call first and then answers, so an attempt that fails still counts as sent. The host
  // is taken by reference; that holds because both callers are coroutines that own their copy and
  // wait here until this one ends.
  runtime::Awaitable<void> answer(const char* what, const Bytes& host) {
    // Turns the key back into host text, the form the tests use as the key of answers and in the
    // expected log entries. For address(13) the entry reads "retire " followed by
    // address(13).host().
    const auto text = AmbrelAddress::fromHostKey(host)->host();
    calls.push_back(std::string(what) + " " + text);
    const auto it = answers.find(text);
    const auto a = it == answers.end() ? Answer::Takes : it->second;
    // The two failures differ in what a pass does next: a refusal as invalid is the host's final
    // word and the entry is dropped, while a failed connection says nothing about the entry and it
    // is kept.
    if (a == Answer::RefusesAsInvalid) throw bindings::AmbrelError::refused(bindings::ControlRefusal::Invalid);
    if (a == Answer::Unreachable) throw bindings::AmbrelError::with_message(bindings::AmbrelError::Case::Connect, "x");
    co_return;
  }
};

// Wires real endpoints to the fakes. A test publishes through directory_, the engine's directory
// callback decodes the same store_ again when it is asked, and client_ logs what the endpoints
// send. Because the engine's callbacks capture the fixture, the endpoints must be gone before the
// other members are.
class DeliveryTest : public coroutine_harness::RuntimeTest {
 protected:
  static constexpr const char* kAccount = "alice";

  DeliveryTest() {
    scope_.set(keychain_.client());
    scope_.set(directory_);
    defaults_ = std::make_shared<user_defaults::UserDefaults>(dir_.path() / "settings.json");
    EndpointsEngine engine;
    // Counts the binds and hands out the same client each time. That lets a test script answers
    // before anything is bound and read one log after several accounts.
    engine.bind = [this](Bytes) -> runtime::Awaitable<std::shared_ptr<AmbrelClientProtocol>> {
      ++binds_;
      co_return client_;
    };
    engine.invite_host = [](std::string) -> runtime::Awaitable<Bytes> { co_return Bytes(32, 4); };
    engine.directory = [this] { return ambrel_directory_store::decode_directory_entries(store_.values()); };
    engine.defaults = defaults_;
    // Reads the helper host from the same defaults the tests write, so publish_helper_host in a
    // test is enough to make a host this computer's own.
    engine.published_host = [this] { return helper_host(*defaults_); };
    // Built last, after the keychain and directory are in scope and the engine has all its
    // callbacks.
    endpoints_.emplace(ex(), std::move(engine));
  }
  ~DeliveryTest() override {
    // The endpoints go first, and the loop then runs once more so that work they leave behind can
    // finish while the members it refers to still exist.
    endpoints_.reset();
    run();
  }

  // Runs an operation that has to finish without moving the clock and without failing. A failure
  // is thrown again, which ends the test with the original error; the ASSERT by itself would leave
  // only this helper.
  void done(runtime::Awaitable<void> op) {
    auto s = coroutine_harness::start(io_, std::move(op));
    run();
    ASSERT_TRUE(s.done());
    if (s.failed()) std::rethrow_exception(s.error());
  }
  void sign_in() {
    done(endpoints_->set_account(std::string(kAccount)));
    // The group key is put straight into the fake keychain under the pair of item and account.
    // Tests of the state without a group key call set_account alone.
    keychain_.items[{AmbrelKeyItem::Group, kAccount}] = {kAccount, Bytes(32, 2), keychain_.now};
  }
  // Decodes the store afresh on every call, so a copy taken before an operation does not show what
  // the operation changed.
  ambrel_directory_store::AmbrelDirectoryEntries directory() const {
    return ambrel_directory_store::decode_directory_entries(store_.values());
  }
  AmbrelHostEntry host_entry(const AmbrelAddress& a) const { return {"mark", a, "Office", std::nullopt, {}}; }
  AmbrelGuestGrant grant(const AmbrelAddress& a) const { return {a, "Host", {}, std::nullopt}; }

  FakeKeychain keychain_;
  AmbrelDirectoryStoreClient store_ = AmbrelDirectoryStoreClient::in_memory();
  AmbrelDirectoryClient directory_ = AmbrelDirectoryClient::backed_by(store_);
  dependencies::TestScope scope_;
  test_ca::TempDir dir_;
  std::shared_ptr<user_defaults::UserDefaults> defaults_;
  std::shared_ptr<DeliveryClient> client_ = std::make_shared<DeliveryClient>();
  int binds_ = 0;
  std::optional<AmbrelEndpoints> endpoints_;
};

// One pass over six entries, each at its own address. A retirement goes to whatever host it names;
// a removal goes out if the host is listed for the account or is this computer's own. An entry
// leaves the directory once its host took it or refused it as invalid.
TEST_F(DeliveryTest, APassDeliversWhatItsHostTakesOrRefusesAndKeepsTheRest) {
  sign_in();
  const auto own = address(10), owned = address(11), unlisted = address(12), far = address(13);
  // own is published in the defaults and never listed in the directory, so its removal can go out
  // just because it is this computer's host. owned is the reverse: listed, but not the helper
  // host.
  publish_helper_host(*defaults_, AmbrelHelperHost{kAccount, own.host()});
  directory_.publishHost(host_entry(owned));
  client_->answers[far.host()] = Answer::Unreachable;

  const struct {
    const char* name;
    AmbrelAddress at;
    bool retirement;  // else a pending removal
    Answer answer;
    // sent tells whether a call is logged, kept whether the entry is still in the directory
    // afterwards. Unreachable gives true and true; a host the account does not own gives false and
    // true, as no attempt is made.
    bool sent, kept;
  } cases[] = {
      {"retirement taken", address(20), true, Answer::Takes, true, false},
      {"retirement refused as invalid", address(21), true, Answer::RefusesAsInvalid, true, false},
      {"retirement at an unreachable host", far, true, Answer::Unreachable, true, true},
      {"removal at a listed host of the account", owned, false, Answer::Takes, true, false},
      {"removal at this computer's own host", own, false, Answer::Takes, true, false},
      {"removal at a host the account does not own", unlisted, false, Answer::Takes, false, true},
  };
  for (const auto& c : cases) {
    if (c.answer != Answer::Takes) client_->answers[c.at.host()] = c.answer;
    if (c.retirement) {
      directory_.publishRetirement({c.at, Bytes(96, 1)});
    } else {
      directory_.publishPendingRemoval({c.at, Bytes(32, 5)});
    }
  }
  // All six entries are in place before this single pass, so the test also shows that the
  // unreachable host does not hold back the entries of the others.
  done(endpoints_->deliver_pending());

  const auto left = directory();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string call = std::string(c.retirement ? "retire " : "remove ") + c.at.host();
    // Exactly one call is expected for a sent entry, so a repeat within the same pass would fail
    // here too.
    EXPECT_EQ(std::count(client_->calls.begin(), client_->calls.end(), call), c.sent ? 1 : 0);
    // Matching by address is enough because no two cases share one; a new case needs an address of
    // its own.
    const bool kept = c.retirement
                          ? std::any_of(left.retirements.begin(), left.retirements.end(),
                                        [&](const AmbrelRetirement& r) { return r.address == c.at; })
                          : std::any_of(left.pending_removals.begin(), left.pending_removals.end(),
                                        [&](const AmbrelPendingRemoval& r) { return r.address == c.at; });
    EXPECT_EQ(kept, c.kept);
  }
}

TEST_F(DeliveryTest, WithoutAGroupKeyOrAnAccountRemovalsWait) {
  const auto owned = address(11);
  directory_.publishHost(host_entry(owned));
  directory_.publishPendingRemoval({owned, Bytes(32, 5)});
  // No account: no client, nothing at all.
  done(endpoints_->deliver_pending());
  // The removal is addressed to a listed host, so the missing account is what stops the pass, and
  // it stops before a client is bound.
  EXPECT_EQ(binds_, 0);
  // An account without a group key: the removal waits.
  done(endpoints_->set_account(std::string(kAccount)));
  done(endpoints_->deliver_pending());
  // With an account but no group key nothing is sent, and the entry stays for a later pass instead
  // of being dropped.
  EXPECT_TRUE(client_->calls.empty());
  EXPECT_EQ(directory().pending_removals.size(), 1u);
}

// The number of removals sent stands for the number of passes. It goes from 1 at the start to 2
// after one interval, 3 after the next, and 4 after the host of this computer begins to serve.
TEST_F(DeliveryTest, TheLoopPassesAtOnceThenEveryFiveMinutesAndSoonAfterTheOwnHostServes) {
  sign_in();
  const auto owned = address(11);
  directory_.publishHost(host_entry(owned));
  // An unreachable host keeps the removal pending, so every pass sends it again. If the host took
  // it, the count would stop at 1 and say nothing about later passes.
  client_->answers[owned.host()] = Answer::Unreachable;
  directory_.publishPendingRemoval({owned, Bytes(32, 5)});
  const auto sends = [&] { return std::count(client_->calls.begin(), client_->calls.end(), "remove " + owned.host()); };

  done(endpoints_->apply(AmbrelAccountState::confirmed_as({kAccount})));
  EXPECT_EQ(sends(), 1);
  // Stops one second short of the interval, where the count must still be 1; the next second
  // brings the second pass. Together the two checks pin the interval from both sides.
  advance(AmbrelEndpoints::kDeliveryPass - std::chrono::seconds(1));
  EXPECT_EQ(sends(), 1);
  advance(std::chrono::seconds(1));
  EXPECT_EQ(sends(), 2);
  // Applying the account again starts no second loop.
  done(endpoints_->apply(AmbrelAccountState::confirmed_as({kAccount})));
  advance(AmbrelEndpoints::kDeliveryPass);
  // A second loop would have made a pass at once and another after the interval, which would take
  // the count past 3.
  EXPECT_EQ(sends(), 3);

  // Asks for an extra pass shortly after the host starts to serve, so that entries waiting for it
  // need not wait for the next regular pass.
  endpoints_->own_host_serving(owned);
  run();
  advance(AmbrelEndpoints::kOwnHostPass);
  EXPECT_EQ(sends(), 4);
  EXPECT_LT(AmbrelEndpoints::kOwnHostPass, std::chrono::seconds(15));
}

// Checks the order of a reset by stopping it partway. The retirements are published and the new
// group key stored before the public key is; the grants are cleared and the delivery pass runs
// after it. A failure in between therefore leaves the retirements on record.
TEST_F(DeliveryTest, AKeyResetRetiresTheOldGroupBeforeItsKeyIsReplaced) {
  const struct {
    const char* name;
    bool old_key;
    bool sync_fails;
  } cases[] = {
      {"with an old key", true, false},
      {"without a group key", false, false},
      {"when the public key cannot be stored", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so directory, keychain and call log are emptied first;
    // leftovers of the previous case would spoil the exact comparisons below.
    for (const auto& [key, value] : store_.values()) store_.remove(key);
    keychain_.items.clear();
    client_->calls.clear();
    done(endpoints_->set_account(std::string(kAccount)));
    const Bytes old(32, 2);
    if (c.old_key) keychain_.items[{AmbrelKeyItem::Group, kAccount}] = {kAccount, old, keychain_.now};
    auto keychain = keychain_.client();
    if (c.sync_fails) {
      auto add = keychain.add;
      // Wraps the fake's own add and fails for the public key alone. The private group key still
      // goes through to the fake, which places the failure between the two writes.
      keychain.add = [add](AmbrelKeyItem item, std::string account, Bytes data) {
        if (item == AmbrelKeyItem::GroupPublic) throw AmbrelKeyError::keychain(KeychainStep::Saving, -25308);
        add(item, std::move(account), std::move(data));
      };
    }
    scope_.set(keychain);
    const auto a = address(30), b = address(31);
    directory_.publishGrant(grant(a));
    directory_.publishGrant(grant(b));
    client_->answers[b.host()] = Answer::Unreachable;

    // Started directly instead of through done, which would throw the failure one case expects.
    auto reset = coroutine_harness::start(io_, endpoints_->reset_keys());
    run();
    ASSERT_TRUE(reset.done());
    EXPECT_EQ(reset.failed(), c.sync_fails);

    const auto left = directory();
    const auto statement = bindings::retirement_statement(old);
    if (c.old_key) {
      // b's retirement waits for b; a's was delivered (unless the reset stopped before the pass).
      std::vector<AmbrelRetirement> expected;
      // When the reset stops early no delivery has run, so a's retirement is still there beside
      // b's. The vectors are compared whole, so the order of publishing, a before b, counts as
      // well.
      if (c.sync_fails) expected.push_back({a, statement});
      expected.push_back({b, statement});
      EXPECT_EQ(left.retirements, expected);
    } else {
      EXPECT_TRUE(left.retirements.empty());
    }
    // Both grants survive the stopped reset; a finished one removes them, also when there was no
    // old key to retire.
    EXPECT_EQ(left.guest_grants.size(), c.sync_fails ? 2u : 0u);
    const auto group = keychain_.items.at({AmbrelKeyItem::Group, kAccount}).data;
    // Holds in all three cases: even when storing the public key fails, the new group key is
    // already in place of the old one.
    EXPECT_NE(group, old);
    if (!c.sync_fails) {
      EXPECT_EQ(keychain_.items.at({AmbrelKeyItem::GroupPublic, kAccount}).data, bindings::public_key(group));
      // With an old key, a is told exactly once. Without one there is no group to retire, so no
      // call is made although the grants existed.
      EXPECT_EQ(std::count(client_->calls.begin(), client_->calls.end(), "retire " + a.host()), c.old_key ? 1 : 0);
    }
    // Takes the failing add out of scope again, so it cannot reach a later case.
    scope_.set(keychain_.client());
  }
}

// The reset needs an account to know whose keys to replace. Without one it must fail before
// touching anything: the grant stays and no key is made.
TEST_F(DeliveryTest, AKeyResetWithoutAnAccountChangesNothing) {
  directory_.publishGrant(grant(address(30)));
  auto reset = coroutine_harness::start(io_, endpoints_->reset_keys());
  run();
  ASSERT_TRUE(reset.failed());
  EXPECT_EQ(directory().guest_grants.size(), 1u);
  EXPECT_TRUE(keychain_.items.empty());
}

// Follows the endpoints through two accounts and a sign-out, counting closes on the shared client:
// 0 while the account stays the same, 1 after the change to carol, 2 after the sign-out.
TEST_F(DeliveryTest, ApplyingAccountsClosesTheReplacedClientAndConfirms) {
  // A client key of an account that is never applied here, there to show that confirming others
  // clears it away.
  keychain_.items[{AmbrelKeyItem::Client, "bob"}] = {"bob", Bytes(32, 9), keychain_.now};
  done(endpoints_->apply(AmbrelAccountState::confirmed_as({kAccount})));
  EXPECT_EQ(defaults_->value(kConfirmedAccountKey), boost::json::value(kAccount));
  EXPECT_EQ(binds_, 1);  // the first delivery pass bound the client
  done(endpoints_->apply(AmbrelAccountState::confirmed_as({kAccount})));
  // Applying the account already in use keeps its client; closing it would cut the sessions
  // running over it.
  EXPECT_EQ(std::count(client_->calls.begin(), client_->calls.end(), "close"), 0);

  done(endpoints_->apply(AmbrelAccountState::confirmed_as({"carol"})));
  EXPECT_EQ(std::count(client_->calls.begin(), client_->calls.end(), "close"), 1);
  EXPECT_EQ(defaults_->value(kConfirmedAccountKey), boost::json::value("carol"));
  // The replaced account's client key went with the confirmation of another account.
  EXPECT_FALSE(keychain_.items.contains({AmbrelKeyItem::Client, "bob"}));
  EXPECT_FALSE(keychain_.items.contains({AmbrelKeyItem::Client, kAccount}));

  done(endpoints_->deliver_pending());  // binds carol's client
  done(endpoints_->apply(AmbrelAccountState::signed_out()));
  EXPECT_EQ(std::count(client_->calls.begin(), client_->calls.end(), "close"), 2);
  done(endpoints_->apply(AmbrelAccountState::signed_out()));
  // The first sign-out already gave up the client, so repeating it finds nothing to close and the
  // count stays at 2.
  EXPECT_EQ(std::count(client_->calls.begin(), client_->calls.end(), "close"), 2);
}

}  // namespace
}  // namespace ambrel_hosting
