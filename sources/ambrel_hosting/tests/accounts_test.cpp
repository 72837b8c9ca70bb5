// Following the account: the states a probe's answers give over ticks and
// change events on the manual clock, and the confirmation of an account.
#include <gtest/gtest.h>

#include <deque>

#include "ambrel_hosting/ambrel_accounts.hpp"
#include "ambrel_hosting/shared_state.hpp"
#include "coroutine_harness/coroutine_harness.hpp"
#include "dependencies/dependencies.hpp"
#include "diagnostics/issue.hpp"
#include "fake_keychain.hpp"
#include "test_ca/test_ca.hpp"
#include "user_defaults/user_defaults.hpp"

namespace ambrel_hosting {
namespace {

using sync_runtime_models::SyncRecipientFingerprint;
using sync_runtime_models::SyncRuntimeAccount;
using sync_runtime_models::SyncRuntimeAccountProbe;

// One scripted answer: an account, or a failure (none).
using Answer = std::optional<SyncRuntimeAccount>;
// Makes the scripted probe throw. That differs from unavailable(), which is an answer the probe
// returns normally.
const Answer kFail = std::nullopt;
Answer available(const char* f) { return SyncRuntimeAccount::available(SyncRecipientFingerprint{f}); }
Answer unavailable() { return SyncRuntimeAccount::unavailable(); }
Answer signed_out() { return SyncRuntimeAccount::signedOut(); }

AmbrelAccountState confirmed(const char* f) { return AmbrelAccountState::confirmed_as(SyncRecipientFingerprint{f}); }

// Runs the account states on a scripted probe and a hand-fed change stream, and collects each
// reported state in `seen_`. follow() and change() end with run(), so a test can check `asked_`
// and `seen_` straight after them.
class AccountStatesTest : public coroutine_harness::RuntimeTest {
 protected:
  ~AccountStatesTest() override {
    // The collecting coroutine uses this fixture through a pointer. Dropping the stream and
    // running the loop once more lets pending work end while the members still exist.
    stream_.reset();
    run();
  }

  // Starts following a probe that gives `answers` in turn (the last one for ever after).
  void follow(std::deque<Answer> answers) {
    answers_ = std::move(answers);
    SyncRuntimeAccountProbe probe([this]() -> runtime::Awaitable<SyncRuntimeAccount> {
      ++asked_;
      auto a = answers_.front();
      // The last answer is never popped, so a script of one answer serves any number of questions.
      if (answers_.size() > 1) answers_.pop_front();
      if (!a) throw std::runtime_error("probe failed");
      co_return *a;
    });
    auto [changes_in, changes] = runtime::make_stream<AccountChange>();
    changes_ = changes_in;
    stream_.emplace(ambrel_accounts::states(ex(), std::move(probe), std::move(changes)));
    // The fixture is a parameter and not a capture: parameters are copied into the coroutine's
    // frame, while captures would die with this temporary lambda.
    coroutine_harness::start(io_, [](AccountStatesTest* self) -> runtime::Awaitable<void> {
      for (;;) {
        auto s = co_await self->stream_->next();
        if (!s) co_return;
        self->seen_.push_back(*s);
      }
    }(this));
    run();
  }
  void change() {
    changes_.yield(AccountChange{});
    run();
  }

  std::deque<Answer> answers_;
  int asked_ = 0;
  runtime::StreamProducer<AccountChange> changes_;
  std::optional<runtime::AsyncStream<AmbrelAccountState>> stream_;
  std::vector<AmbrelAccountState> seen_;
};

// One question on following, none in ten minutes of ticks because an account is known, then one
// for each change: 1 + 2 = 3. All three answers are X, so it is reported once.
TEST_F(AccountStatesTest, AStableAccountIsReportedOnceAndNotAskedOnTicks) {
  follow({available("X")});
  EXPECT_EQ(seen_, std::vector{confirmed("X")});
  advance(std::chrono::minutes(10));
  EXPECT_EQ(asked_, 1);
  change();
  change();
  EXPECT_EQ(asked_, 3);
  EXPECT_EQ(seen_, std::vector{confirmed("X")});
}

// Questions fall at 0, 60, 120 and 180 seconds. The first three answers are unavailable, which is
// not reported as a state; the fourth gives X.
TEST_F(AccountStatesTest, NoAnswerIsAskedAgainEveryMinute) {
  follow({unavailable(), unavailable(), unavailable(), available("X")});
  for (int minute = 1; minute <= 2; ++minute) {
    advance(std::chrono::seconds(60));
    EXPECT_TRUE(seen_.empty()) << minute;
  }
  advance(std::chrono::seconds(60));
  EXPECT_EQ(seen_, std::vector{confirmed("X")});
  EXPECT_EQ(asked_, 4);
}

// The first answer is a throw and reports nothing. Each of the five changes then brings a state
// unlike the one just before, so all five are reported. X appears twice because the comparison is
// with the latest state, not with everything seen.
TEST_F(AccountStatesTest, FailuresReportNothingAndChangesReportEachDifference) {
  follow({kFail, signed_out(), available("X"), signed_out(), available("X"), available("Y")});
  EXPECT_TRUE(seen_.empty());
  change();  // signed out
  change();  // X
  change();  // signed out
  change();  // X
  change();  // Y
  EXPECT_EQ(seen_, (std::vector{AmbrelAccountState::signed_out(), confirmed("X"), AmbrelAccountState::signed_out(),
                                confirmed("X"), confirmed("Y")}));
}

// Asked at the start and after one minute, which makes two. Five more minutes without the stream
// add no question, and the change producer finds its own consumer gone as well.
TEST_F(AccountStatesTest, DroppingTheStreamStopsTheTicker) {
  follow({unavailable()});
  advance(std::chrono::seconds(60));
  EXPECT_EQ(asked_, 2);
  stream_.reset();
  run();
  advance(std::chrono::minutes(5));
  EXPECT_EQ(asked_, 2);
  EXPECT_EQ(changes_.yield(AccountChange{}), runtime::YieldResult::Terminated);
}

// Keys are deleted only if a different account was confirmed before, and then only the listed
// items. With A stored and B confirmed, Host and Guests go for both A and C, while B keeps
// everything.
TEST(AccountConfirmationTest, OnlyAReplacedAccountLosesItsKeys) {
  const std::vector items{AmbrelKeyItem::Host, AmbrelKeyItem::Guests};
  const struct {
    const char* name;
    std::optional<std::string> stored;
    std::string account;
    bool deletes;
  } cases[] = {
      {"first confirmation", std::nullopt, "B", false},
      {"the same account again", "B", "B", false},
      {"another account", "A", "B", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKeychain keychain;
    // C is neither the stored nor the new account; it shows that the deletion covers every account
    // but the confirmed one.
    for (const char* account : {"A", "B", "C"}) {
      for (auto item : kAllKeyItems) keychain.items[{item, account}] = {account, Bytes(32, 1), keychain.now};
    }
    dependencies::TestScope scope;
    scope.set(keychain.client());
    test_ca::TempDir dir;
    user_defaults::UserDefaults defaults(dir.path() / "settings.json");
    if (c.stored) defaults.set(kConfirmedAccountKey, boost::json::value(*c.stored));
    int writes = 0;
    auto stop = defaults.observe([&] { ++writes; });

    ambrel_accounts::confirm(defaults, c.account, items);

    EXPECT_EQ(defaults.value(kConfirmedAccountKey), boost::json::value(c.account));
    // An empty optional never equals a string, so a first confirmation expects one write, as a
    // replaced account does. Confirming the same account again must write nothing.
    EXPECT_EQ(writes, c.stored == c.account ? 0 : 1);
    for (const char* account : {"A", "B", "C"}) {
      for (auto item : kAllKeyItems) {
        const bool gone = c.deletes && account != c.account &&
                          (item == AmbrelKeyItem::Host || item == AmbrelKeyItem::Guests);
        EXPECT_EQ(keychain.items.contains({item, account}), !gone) << account << " " << raw_value(item);
      }
    }
    // The observer refers to `writes`, which is destroyed before `defaults`, so it is removed
    // first.
    stop();
  }
}

TEST(AccountConfirmationTest, AFailedDeletionIsReportedAndTheAccountStillConfirmed) {
  FakeKeychain keychain;
  auto client = keychain.client();
  // Only deletion is replaced; the client's other operations still work on the fake's items.
  client.deleteItem = [](AmbrelKeyItem, std::string) {
    throw AmbrelKeyError::keychain(KeychainStep::Deleting, -25308);
  };
  keychain.items[{AmbrelKeyItem::Host, "A"}] = {"A", Bytes(32, 1), keychain.now};
  dependencies::TestScope scope;
  scope.set(client);
  diagnostics::IssueCapture issues;
  test_ca::TempDir dir;
  user_defaults::UserDefaults defaults(dir.path() / "settings.json");
  defaults.set(kConfirmedAccountKey, boost::json::value("A"));

  // The deletion throws inside confirm, which reports one issue and goes on: B is recorded
  // although A's key is still there.
  ambrel_accounts::confirm(defaults, "B", {AmbrelKeyItem::Host});

  EXPECT_EQ(issues.count(), 1u);
  EXPECT_EQ(defaults.value(kConfirmedAccountKey), boost::json::value("B"));
  EXPECT_TRUE(keychain.items.contains({AmbrelKeyItem::Host, "A"}));
}

}  // namespace
}  // namespace ambrel_hosting
