/*
 * Checks the account value and its fingerprint, then the probe that answers which account is
 * present. The probe wraps a coroutine, so the tests drive it through run(). Most cloudKit tests
 * put a fake container behind the probe: its status decides whether the user record is asked for,
 * and container identifier plus record name make the fingerprint that an available account
 * carries. Query failures leave the probe as exceptions.
 */
#include "sync_runtime_models/account.hpp"

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "encoding/text.hpp"
#include "sync_runtime_models/cloud_account.hpp"

namespace sync_runtime_models {
namespace {

namespace asio = boost::asio;

// Drives one awaitable to its end on a private io_context. io.run() has to come before get():
// nothing else runs the context, so get() would block for good. An exception from the coroutine is
// stored in the future and rethrown by get(), which the failure tests rely on.
template <class T>
T run(asio::awaitable<T> awaitable) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(awaitable), asio::use_future);
  io.run();
  return future.get();
}

TEST(SyncRuntimeAccountTest, FingerprintEqualityAndHash) {
  const SyncRecipientFingerprint a{"acct"}, a2{std::string("ac") + "ct"}, prefix{"acc"};
  EXPECT_EQ(a, a2);
  EXPECT_NE(a, prefix);
  EXPECT_EQ(std::hash<SyncRecipientFingerprint>{}(a), std::hash<std::string>{}("acct"));
}

TEST(SyncRuntimeAccountTest, AccountEquality) {
  using A = SyncRuntimeAccount;
  // An available account differs from signedOut and unavailable even when its fingerprint is
  // empty.
  for (const char* text : {"", "x"}) {
    EXPECT_NE(A::available({text}), A::signedOut());
    EXPECT_NE(A::available({text}), A::unavailable());
  }
  EXPECT_EQ(A::signedOut(), A::signedOut());
  EXPECT_EQ(A::unavailable(), A::unavailable());
  EXPECT_NE(A::signedOut(), A::unavailable());
  EXPECT_EQ(A::available({"a"}), A::available({"a"}));
  EXPECT_NE(A::available({"a"}), A::available({"b"}));
}

TEST(SyncRuntimeAccountTest, ProbeAsksAfreshAndPassesErrorsUnchanged) {
  // The counter is shared by pointer, so probe and copy draw on one count: the first query yields
  // "1" and the second "2", which rules out a cached answer.
  auto calls = std::make_shared<std::atomic<int>>(0);
  const SyncRuntimeAccountProbe probe([calls]() -> asio::awaitable<SyncRuntimeAccount> {
    co_return SyncRuntimeAccount::available({std::to_string(++*calls)});
  });
  const SyncRuntimeAccountProbe copy = probe;
  EXPECT_EQ(run(probe.current()), SyncRuntimeAccount::available({"1"}));
  EXPECT_EQ(run(copy.current()), SyncRuntimeAccount::available({"2"}));
  EXPECT_EQ(calls->load(), 2);

  struct Marked : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  const SyncRuntimeAccountProbe failing([]() -> asio::awaitable<SyncRuntimeAccount> {
    throw Marked("query failed");
    // Not reached, but co_return is what makes the lambda a coroutine, so the throw happens when
    // it is awaited and not when it is called.
    co_return SyncRuntimeAccount::unavailable();
  });
  try {
    run(failing.current());
    FAIL() << "expected a failure";
  } catch (const Marked& e) {
    EXPECT_STREQ(e.what(), "query failed");
  }
}

TEST(CloudAccountProbeTest, FingerprintVectors) {
  const auto input = recipientFingerprintInput("c", "r");
  // Each field is an eight-byte big-endian length followed by its bytes: 1 and 0x63 for "c", then
  // 1 and 0x72 for "r", 18 bytes in total.
  EXPECT_EQ(encoding::hex_encode(input),
            "00000000000000016300000000000000"
            "0172");
  struct Case {
    const char* container;
    const char* record;
    const char* fingerprint;
  };
  for (const Case& c : {Case{"c", "r", "C0uFec7ZVq0qJ7+/3nki/idLv+/ohsriV3HeA6vC3CI="},
                        Case{"iCloud.c", "_r", "2T5WLO/1/fUqbVQ0y2wuxNikC3YHLhX8GcvbW/LnHrg="}}) {
    const auto fingerprint = recipientFingerprint(c.container, c.record);
    EXPECT_EQ(fingerprint.value, c.fingerprint);
    EXPECT_EQ(fingerprint.value.size(), 44u);
  }
  // Lengths count UTF-8 bytes.
  const auto two_byte = recipientFingerprintInput("", "\xC3\xA9");
  EXPECT_EQ(encoding::hex_encode(two_byte),
            "0000000000000000"
            "0000000000000002"
            "c3a9");
  // Each field carries its own length.
  EXPECT_NE(recipientFingerprint("ab", "c"), recipientFingerprint("a", "bc"));
}

// Hands back the completions a test has set and counts the queries. The counters rise inside the
// coroutine bodies, so a query counts once it is awaited.
class FakeContainer final : public CloudAccountContainer {
 public:
  std::optional<std::string> identifier = "iCloud.c";
  CloudQueryCompletion<std::int64_t> status;
  CloudQueryCompletion<std::string> record;
  int status_calls = 0;
  int record_calls = 0;

  std::optional<std::string> containerIdentifier() const override { return identifier; }
  asio::awaitable<CloudQueryCompletion<std::int64_t>> accountStatus() override {
    ++status_calls;
    co_return status;
  }
  asio::awaitable<CloudQueryCompletion<std::string>> userRecordName() override {
    ++record_calls;
    co_return record;
  }
};

TEST(CloudAccountProbeTest, StatusMapping) {
  struct Case {
    std::int64_t status;
    SyncRuntimeAccount expected;
    int record_calls;
  };
  const Case cases[] = {
      {1, SyncRuntimeAccount::available({"2T5WLO/1/fUqbVQ0y2wuxNikC3YHLhX8GcvbW/LnHrg="}), 1},
      {3, SyncRuntimeAccount::signedOut(), 0},
      {0, SyncRuntimeAccount::unavailable(), 0},
      {2, SyncRuntimeAccount::unavailable(), 0},
      {4, SyncRuntimeAccount::unavailable(), 0},
      {99, SyncRuntimeAccount::unavailable(), 0},
  };
  for (const Case& c : cases) {
    // A new container per case starts the counters at zero. The record name is set even where it
    // must not be asked for, so record_calls is what shows the query was skipped.
    auto container = std::make_shared<FakeContainer>();
    container->status.value = c.status;
    container->record.value = "_r";
    EXPECT_EQ(run(SyncRuntimeAccountProbe::cloudKit(container).current()), c.expected) << c.status;
    EXPECT_EQ(container->record_calls, c.record_calls) << c.status;
  }

  // Status 1 alone is not enough: without a container identifier the account is unavailable and
  // the record is not asked for.
  auto no_identifier = std::make_shared<FakeContainer>();
  no_identifier->status.value = 1;
  no_identifier->identifier.reset();
  EXPECT_EQ(run(SyncRuntimeAccountProbe::cloudKit(no_identifier).current()),
            SyncRuntimeAccount::unavailable());
  EXPECT_EQ(no_identifier->record_calls, 0);
}

TEST(CloudAccountProbeTest, QueryFailuresCarryTheProviderCode) {
  using E = SyncRuntimeAccountProbeError;
  struct Case {
    bool fail_status;
    std::optional<std::int64_t> code;
    E expected;
  };
  const Case cases[] = {
      {true, 4, E::accountStatusQueryFailed(4)},
      {true, std::nullopt, E::accountStatusQueryFailed(std::nullopt)},
      {false, 4, E::recipientIdentityQueryFailed(4)},
      {false, std::nullopt, E::recipientIdentityQueryFailed(std::nullopt)},
  };
  for (const Case& c : cases) {
    auto container = std::make_shared<FakeContainer>();
    container->status.value = 1;  // an error wins over a value delivered with it
    container->record.value = "_r";
    (c.fail_status ? container->status.error : container->record.error) = CloudQueryError{c.code};
    try {
      run(SyncRuntimeAccountProbe::cloudKit(container).current());
      // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would return from the
      // test.
      ADD_FAILURE() << "expected a failure";
    } catch (const E& e) {
      EXPECT_EQ(e, c.expected);
    }
  }
  EXPECT_NE(E::accountStatusQueryFailed(4), E::accountStatusQueryFailed(std::nullopt));
  EXPECT_NE(E::accountStatusQueryFailed(4), E::recipientIdentityQueryFailed(4));
}

// The live container goes through the same probe and must give signedOut, which is distinct from
// unavailable and from a thrown query error.
TEST(CloudAccountProbeTest, LiveContainerHasNoAccount) {
  EXPECT_EQ(run(SyncRuntimeAccountProbe::cloudKit(liveCloudAccountContainer()).current()),
            SyncRuntimeAccount::signedOut());
}

}  // namespace
}  // namespace sync_runtime_models
