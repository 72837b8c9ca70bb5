// The endpoints and the live sharing clients over a scripted engine client,
// an in-memory keychain and the manual clock.
#include <gtest/gtest.h>

#include <cstdlib>

#include "coroutine_harness/coroutine_harness.hpp"
#include "dependencies/dependencies.hpp"
#include "fake_keychain.hpp"
#include "ambrel_hosting/ambrel_endpoints.hpp"
#include "ambrel_hosting/sharing_clients.hpp"
#include "user_defaults/user_defaults.hpp"

namespace ambrel_hosting {
namespace {

using ambrel_core_bindings::AmbrelError;
using ambrel_core_bindings::ControlRefusal;
using ambrel_directory_store::AmbrelService;
using ambrel_invites::AmbrelGuestAccess;
using ambrel_invites::AmbrelInviteError;
using ambrel_presence::AmbrelPath;
using ambrel_streams::AmbrelStreamError;
namespace bindings = ambrel_core_bindings;

// Repeats one byte over the 32 of a host key. address(4) is thus the host that the scripted
// invite_host returns, which the inspection test relies on.
AmbrelAddress address(std::uint8_t fill) {
  return *AmbrelAddress::fromHostKey(Bytes(32, fill));
}

// An engine client whose answers the test scripts.
class ScriptedClient : public AmbrelClientProtocol {
 public:
  std::exception_ptr failure;  // thrown by every asynchronous operation when set
  std::vector<std::string> calls;
  // The arguments of the last create that went through, kept so that a test can compare what the
  // host was told with what the caller got back.
  std::vector<std::uint16_t> ports;
  std::optional<std::uint64_t> access_for;
  std::string code;
  bindings::AmbrelPeople people_answer;
  std::optional<bindings::SessionPath> path_answer;
  bool closed = false;

  runtime::Awaitable<void> cancel_invite(Bytes, Bytes, std::string c) override {
    // The step comes before the assignment, so a scripted failure leaves the recorded code as it
    // was.
    co_await step("cancel");
    code = c;
  }
  runtime::Awaitable<void> close() override {
    // Does not go through step, so closing works even while failure is set. That is how a test can
    // see a client closed after its operation failed.
    closed = true;
    co_return;
  }
  runtime::Awaitable<void> create_invite(Bytes, Bytes, std::string c, std::vector<std::uint16_t> p,
                                         std::optional<std::uint64_t> a) override {
    co_await step("create");
    code = c;
    ports = p;
    access_for = a;
  }
  runtime::Awaitable<void> deliver_retirement(Bytes, Bytes) override { co_await step("retire"); }
  Bytes id() override { return Bytes(32, 0); }
  runtime::Awaitable<bindings::InviteDetails> inspect_invite(Bytes, std::string) override {
    co_await step("inspect");
    // Port 22 stands for a service the application knows and 80 for none, so the conversion has
    // something to drop. The 3600 is a time in seconds since the epoch.
    co_return bindings::InviteDetails{"Office", {22, 80}, 3600};
  }
  runtime::Awaitable<bindings::MediaSession> open_media_session(Bytes, std::uint16_t, Bytes, std::uint8_t) override {
    co_await step("media");
    co_return bindings::MediaSession{7, {8, 9}};
  }
  runtime::Awaitable<std::int32_t> open_stream(Bytes, std::uint16_t, Bytes) override {
    co_await step("open");
    co_return 5;
  }
  std::optional<bindings::SessionPath> path(const Bytes&) override { return path_answer; }
  runtime::Awaitable<bindings::AmbrelPeople> people(Bytes, Bytes) override {
    co_await step("people");
    co_return people_answer;
  }
  runtime::Awaitable<bindings::Redemption> redeem_invite(Bytes, std::string, Bytes, std::string) override {
    co_await step("redeem");
    co_return bindings::Redemption{{5900}, std::nullopt};
  }
  runtime::Awaitable<void> remove_guest(Bytes, Bytes, Bytes) override { co_await step("removeGuest"); }
  runtime::Awaitable<void> remove_invite(Bytes, Bytes, Bytes) override { co_await step("removeInvite"); }

 private:
  // Logs the operation and then throws the scripted failure, which comes out at the caller's
  // co_await as an engine error would. failure stays set until the test clears it, so it hits
  // every later operation too.
  runtime::Awaitable<void> step(std::string name) {
    calls.push_back(std::move(name));
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
};

// Runs the endpoints over a client whose answers, bind delay and failures are plain members. The
// engine's callbacks read them at the time of the call, so a test can change them between
// operations without building new endpoints.
class EndpointsTest : public coroutine_harness::RuntimeTest {
 protected:
  // endpoints_ is already constructed when this body runs, so the endpoints have to look up the
  // keychain when they use it. One test relies on the same thing to swap in a failing keychain
  // halfway.
  EndpointsTest() { scope_.set(keychain_.client()); }

  EndpointsEngine scripted_engine() {
    EndpointsEngine engine;
    engine.bind = [this](Bytes) -> runtime::Awaitable<std::shared_ptr<AmbrelClientProtocol>> {
      // Counted before the delay and the failure, so binds_ gives the attempts, including those
      // that fail.
      ++binds_;
      // Keeps the bind open until the test advances the clock, which leaves room for a second
      // caller to arrive while the first still waits.
      if (slow_bind_) co_await runtime::sleep(std::chrono::seconds(1));
      if (bind_failure_) std::rethrow_exception(bind_failure_);
      co_return client_;
    };
    engine.invite_host = [this](std::string) -> runtime::Awaitable<Bytes> {
      if (invite_host_failure_) std::rethrow_exception(invite_host_failure_);
      co_return Bytes(32, 4);
    };
    engine.directory = [this] { return directory_; };
    return engine;
  }

  // Values are held in an optional: the harness needs a default value.
  template <class T>
  static runtime::Awaitable<std::optional<T>> held(runtime::Awaitable<T> op) {
    co_return co_await std::move(op);
  }
  template <class T>
  auto outcome(runtime::Awaitable<T> op) {
    // An operation without a result is started as it is; one with a result goes through held. A
    // test therefore gets an optional from get() and dereferences it for the value. The clock is
    // not advanced, so an operation that sleeps is not done here.
    if constexpr (std::is_void_v<T>) {
      auto s = coroutine_harness::start(io_, std::move(op));
      run();
      EXPECT_TRUE(s.done());
      return s;
    } else {
      auto s = coroutine_harness::start(io_, held(std::move(op)));
      run();
      EXPECT_TRUE(s.done());
      return s;
    }
  }
  template <class E, class T>
  std::optional<E> failure_of(runtime::Awaitable<T> op) {
    // Empty in two cases: the operation succeeded, or it failed with another type than E.
    // Comparing the returned optional with an expected error covers both.
    auto s = outcome(std::move(op));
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
    outcome(endpoints_.set_account("alice"));
    // Puts in a ready group key, so the operations that need one find it and none has to be made.
    keychain_.items[{AmbrelKeyItem::Group, "alice"}] = {"alice", Bytes(32, 2), keychain_.now};
  }

  FakeKeychain keychain_;
  dependencies::TestScope scope_;
  std::shared_ptr<ScriptedClient> client_ = std::make_shared<ScriptedClient>();
  int binds_ = 0;
  bool slow_bind_ = false;  // a bind that takes a second of the manual clock
  std::exception_ptr bind_failure_;
  std::exception_ptr invite_host_failure_;
  ambrel_directory_store::AmbrelDirectoryEntries directory_;
  // Declared last: its engine captures the fixture, so the members the callbacks read are
  // constructed before it and destroyed after it.
  AmbrelEndpoints endpoints_{io_.get_executor(), scripted_engine()};
};

// Counts binds over three rounds. Two callers at once share one attempt and its failure, the next
// pair shares a second attempt that succeeds, and a change of account leads to a third.
TEST_F(EndpointsTest, CallersShareOneBindAndAFailedBindIsNotKept) {
  sign_in();
  slow_bind_ = true;
  bind_failure_ = std::make_exception_ptr(AmbrelError::with_message(AmbrelError::Case::Bind, "no"));
  // Both callers start before the clock moves, so the second one arrives while the bind of the
  // first is still sleeping.
  auto a = coroutine_harness::start(io_, endpoints_.client());
  auto b = coroutine_harness::start(io_, endpoints_.client());
  run();
  advance(std::chrono::seconds(1));
  EXPECT_TRUE(a.failed() && b.failed());
  // Both callers failed after a single attempt, so the second was given the outcome of the first
  // bind instead of making its own.
  EXPECT_EQ(binds_, 1);
  bind_failure_ = nullptr;
  auto c = coroutine_harness::start(io_, endpoints_.client());
  auto d = coroutine_harness::start(io_, endpoints_.client());
  run();
  advance(std::chrono::seconds(1));
  EXPECT_EQ(c.get(), client_);
  EXPECT_EQ(d.get(), client_);
  // The failure was not remembered: the new pair made one more attempt and both got the client
  // from it.
  EXPECT_EQ(binds_, 2);
  EXPECT_EQ(keychain_.items.count({AmbrelKeyItem::Client, "alice"}), 1u);  // the client key, made once

  // Another account closes the client; the next operation binds afresh.
  outcome(endpoints_.set_account("bob"));
  EXPECT_TRUE(client_->closed);
  // The next call goes through outcome, which does not advance the clock, so a bind that sleeps
  // would never be done there.
  slow_bind_ = false;
  outcome(endpoints_.client());
  EXPECT_EQ(binds_, 3);
}

// First checks the mapping by itself, then through two operations. Invalid reads as NotFound, a
// key failure as NoKey, an invite error keeps its kind, and errors without a closer match, even a
// plain runtime_error, end as Unreachable.
TEST_F(EndpointsTest, EngineFailuresBecomeInviteErrors) {
  using C = AmbrelInviteError::Case;
  const std::vector<std::pair<std::exception_ptr, C>> cases = {
      {std::make_exception_ptr(AmbrelError::refused(ControlRefusal::NotFound)), C::NotFound},
      {std::make_exception_ptr(AmbrelError::refused(ControlRefusal::Invalid)), C::NotFound},
      {std::make_exception_ptr(AmbrelError::refused(ControlRefusal::NotOwner)), C::NotOwner},
      {std::make_exception_ptr(AmbrelError::refused(ControlRefusal::OwnGroup)), C::OwnHost},
      {std::make_exception_ptr(AmbrelError::refused(ControlRefusal::RateLimited)), C::RateLimited},
      {std::make_exception_ptr(AmbrelError::with_message(AmbrelError::Case::Connect, "x")), C::Unreachable},
      {std::make_exception_ptr(AmbrelError::plain(AmbrelError::Case::InvalidKey)), C::Unreachable},
      {std::make_exception_ptr(AmbrelKeyError::keychain(KeychainStep::Reading, -25308)), C::NoKey},
      {std::make_exception_ptr(AmbrelInviteError(C::RateLimited)), C::RateLimited},
      {std::make_exception_ptr(std::runtime_error("other")), C::Unreachable},
  };
  for (const auto& [failure, expected] : cases) EXPECT_EQ(AmbrelEndpoints::invite_error(failure).kind(), expected);

  sign_in();
  // The same refusals, now thrown by the engine client, show that the operations pass their
  // failures through this mapping before the caller sees them.
  client_->failure = std::make_exception_ptr(AmbrelError::refused(ControlRefusal::NotOwner));
  EXPECT_EQ(failure_of<AmbrelInviteError>(endpoints_.people(address(1)))->kind(), C::NotOwner);
  client_->failure = std::make_exception_ptr(AmbrelError::refused(ControlRefusal::Invalid));
  EXPECT_EQ(failure_of<AmbrelInviteError>(endpoints_.remove_guest(address(1), Bytes(32, 9)))->kind(), C::NotFound);
}

TEST_F(EndpointsTest, WithoutAnAccountOwnerOperationsFailWithNoKey) {
  const auto no_key = AmbrelInviteError(AmbrelInviteError::Case::NoKey);
  // All three operations act for the owner and need the group key, so they fail the same way
  // without an account and never get as far as the engine.
  EXPECT_EQ(failure_of<AmbrelInviteError>(endpoints_.create(address(1), {AmbrelService::Ssh}, AmbrelGuestAccess::OneDay)),
            no_key);
  EXPECT_EQ(binds_, 0);  // the key is looked up before the client
  EXPECT_EQ(failure_of<AmbrelInviteError>(endpoints_.people(address(1))), no_key);
  EXPECT_EQ(failure_of<AmbrelInviteError>(endpoints_.remove_invite(address(1), {1})), no_key);
  EXPECT_EQ(binds_, 0);
}

TEST_F(EndpointsTest, CreateRegistersPortsAccessAndTheCodeItReturns) {
  sign_in();
  auto made = outcome(endpoints_.create(address(1), {AmbrelService::ScreenSharing, AmbrelService::Ssh},
                                        AmbrelGuestAccess::OneWeek));
  ASSERT_FALSE(made.failed());
  // The services become ports in ascending order, 22 for Ssh and 5900 for ScreenSharing, although
  // the call names them the other way round.
  EXPECT_EQ(client_->ports, (std::vector<std::uint16_t>{22, 5900}));
  // One week in seconds: 7 x 86400 = 604800. The engine gets a length of time here, not a date.
  EXPECT_EQ(client_->access_for, 604800u);
  // The code handed to the caller must be the one registered at the host, or the guest could not
  // redeem it.
  EXPECT_EQ(client_->code, made.get()->code().rawValue());
  EXPECT_EQ(client_->code.size(), 16u);

  outcome(endpoints_.create(address(1), {AmbrelService::Ssh}, AmbrelGuestAccess::UntilRemoved));
  // Access until removal is passed as no value at all, so it cannot be mistaken for a very short
  // or very long time.
  EXPECT_EQ(client_->access_for, std::nullopt);
  EXPECT_EQ(binds_, 1);
}

TEST_F(EndpointsTest, PeopleConvertPortsAndDates) {
  sign_in();
  // Port 80 belongs to no known service. The guest must still be listed, with an empty set of
  // services, so that the owner can see and remove them.
  client_->people_answer.guests.push_back({Bytes(32, 6), "Ann", {80}, std::nullopt, 100});
  client_->people_answer.invites.push_back({Bytes(32, 7), {22, 5900}, 0});
  auto people = *outcome(endpoints_.people(address(1))).get();
  ASSERT_EQ(people.guests.size(), 1u);
  EXPECT_TRUE(people.guests[0].services.empty());
  EXPECT_EQ(people.guests[0].lastConnected, ambrel_directory_store::Date(std::chrono::seconds(100)));
  ASSERT_EQ(people.invites.size(), 1u);
  // A time of 0 is the epoch itself and a real date, not a missing one.
  EXPECT_EQ(people.invites[0].redeemUntil, ambrel_directory_store::Date{});
  EXPECT_EQ(people.invites[0].services.size(), 2u);
}

TEST(EngineDateTest, TimesBeyondTheLatestDateSaturate) {
  using ambrel_directory_store::Date;
  // The last whole second a Date can hold, rounded down. If Date counts nanoseconds in 64 bits
  // this is 9223372036, and one second more would overflow, so from there on the result has to be
  // Date::max().
  const std::int64_t last = std::chrono::duration_cast<std::chrono::seconds>(Date::duration::max()).count();
  const std::vector<std::pair<std::uint64_t, Date>> cases = {
      {0, Date{}},
      {1'700'000'000, Date(std::chrono::seconds(1'700'000'000))},
      {static_cast<std::uint64_t>(last), Date(std::chrono::seconds(last))},
      {static_cast<std::uint64_t>(last) + 1, Date::max()},
      {std::uint64_t{1} << 63, Date::max()},
      // What the engine gives a guest whose access has no end.
      {UINT64_MAX, Date::max()},
  };
  // At last the conversion is still exact, one second later it saturates. The case of 2^63 covers
  // values that would turn negative in a signed 64-bit count.
  for (const auto& [seconds, date] : cases) EXPECT_EQ(engine_date(seconds), date) << seconds;
}

TEST_F(EndpointsTest, AGuestWithoutAnAccessEndIsListedUntilTheLatestDate) {
  sign_in();
  client_->people_answer.guests.push_back({Bytes(32, 6), "Ann", {22}, UINT64_MAX, std::nullopt});
  auto people = *outcome(endpoints_.people(address(1))).get();
  ASSERT_EQ(people.guests.size(), 1u);
  EXPECT_EQ(people.guests[0].accessUntil, ambrel_directory_store::Date::max());
  // An overflow in the conversion could give a date in the past, and a guest with endless access
  // would then look expired.
  EXPECT_GT(*people.guests[0].accessUntil, std::chrono::system_clock::now());
}

// Inspection works without sign_in, since whoever holds an invitation may have no account yet. It
// finds the host first, then binds a client for this one question and closes it again, also when
// the question fails.
TEST_F(EndpointsTest, InspectUsesAThrowawayClient) {
  invite_host_failure_ = std::make_exception_ptr(AmbrelError::refused(ControlRefusal::NotFound));
  const auto invitation = *AmbrelInvitation::fromRandomBytes(Bytes(10, 1));
  EXPECT_EQ(failure_of<AmbrelInviteError>(endpoints_.inspect(invitation))->kind(), AmbrelInviteError::Case::NotFound);
  // The lookup of the host failed, so no client was bound for it.
  EXPECT_EQ(binds_, 0);

  invite_host_failure_ = nullptr;
  client_->failure = std::make_exception_ptr(AmbrelError::with_message(AmbrelError::Case::Stream, "cut"));
  EXPECT_EQ(failure_of<AmbrelInviteError>(endpoints_.inspect(invitation))->kind(),
            AmbrelInviteError::Case::Unreachable);
  EXPECT_TRUE(client_->closed);  // closed before the failure left

  client_->failure = nullptr;
  const auto details = *outcome(endpoints_.inspect(invitation)).get();
  // The host comes from the lookup, not from the engine's answer, which names none: invite_host
  // gave 32 bytes of 4, hence address(4).
  EXPECT_EQ(details.host, address(4));
  // Of the ports 22 and 80 in the scripted answer just 22 has a service, so 80 is dropped.
  EXPECT_EQ(details.services, std::set{AmbrelService::Ssh});
  EXPECT_EQ(details.accessUntil, ambrel_directory_store::Date(std::chrono::seconds(3600)));
}

TEST_F(EndpointsTest, RedeemMakesTheGroupKeyOnlyOnTheAccountsFirstDevice) {
  outcome(endpoints_.set_account("alice"));
  const auto invitation = *AmbrelInvitation::fromRandomBytes(Bytes(10, 1));
  const ambrel_invites::AmbrelInviteDetails details{address(3), "Office", {}, std::nullopt};
  // A listed host means the account already has a device, whose group key should still arrive
  // here. Making another key now would split the account into two groups, so redeeming fails with
  // NoKey and stores nothing.
  directory_.hosts.push_back({"mac", address(9), "Mine", std::nullopt, {}});
  EXPECT_EQ(failure_of<AmbrelInviteError>(endpoints_.redeem(invitation, details, "Ann"))->kind(),
            AmbrelInviteError::Case::NoKey);
  EXPECT_FALSE(keychain_.items.contains({AmbrelKeyItem::Group, "alice"}));

  // With an empty directory no other device is known, so this one may make the group key.
  directory_ = {};
  const auto grant = *outcome(endpoints_.redeem(invitation, details, "Ann")).get();
  // The grant takes host and name from the inspected details but its services from the redemption:
  // the details list none, and port 5900 gives ScreenSharing.
  EXPECT_EQ(grant, (ambrel_directory_store::AmbrelGuestGrant{address(3), "Office", {AmbrelService::ScreenSharing},
                                                             std::nullopt}));
  const auto& group = keychain_.items.at({AmbrelKeyItem::Group, "alice"}).data;
  // The public half is stored along with the private one and must match it.
  EXPECT_EQ(keychain_.items.at({AmbrelKeyItem::GroupPublic, "alice"}).data, bindings::public_key(group));
}

// Goes through the states in which a stream can fail, in the order an account passes through them:
// no account, no group key yet, then failures of the engine and of the keychain. The first two are
// found before anything is bound.
TEST_F(EndpointsTest, StreamFailuresReachTheCallerAsTheClientSays) {
  const auto streams = live_streams(endpoints_);
  using C = AmbrelStreamError::Case;
  EXPECT_EQ(failure_of<AmbrelStreamError>(streams.open(address(1), 22))->kind(), C::SignedOut);
  outcome(endpoints_.set_account("alice"));
  EXPECT_EQ(failure_of<AmbrelStreamError>(streams.open(address(1), 22))->kind(), C::KeyNotReceived);
  EXPECT_EQ(binds_, 0);

  keychain_.items[{AmbrelKeyItem::Group, "alice"}] = {"alice", Bytes(32, 2), keychain_.now};
  // Once the group key is there the same call succeeds and returns the scripted descriptor 5. Just
  // the keychain has changed since the failure before.
  EXPECT_EQ(outcome(streams.open(address(1), 22)).get(), 5);
  EXPECT_EQ(outcome(streams.openMedia(address(1), 5900, 2)).get(), (ambrel_streams::AmbrelMediaStreams{7, {8, 9}}));
  client_->failure = std::make_exception_ptr(AmbrelError::with_message(AmbrelError::Case::Connect, "x"));
  EXPECT_EQ(failure_of<AmbrelStreamError>(streams.openMedia(address(1), 5900, 2))->kind(), C::Unreachable);
  client_->failure = std::make_exception_ptr(AmbrelError::plain(AmbrelError::Case::MediaUnavailable));
  EXPECT_EQ(failure_of<AmbrelStreamError>(streams.openMedia(address(1), 5900, 2))->kind(), C::MediaUnavailable);
  client_->failure = std::make_exception_ptr(AmbrelError::plain(AmbrelError::Case::InvalidKey));
  // InvalidKey has no stream error of its own, so the engine's error reaches the caller unchanged
  // instead of being reported as an unreachable host.
  EXPECT_EQ(failure_of<AmbrelError>(streams.open(address(1), 22)), AmbrelError::plain(AmbrelError::Case::InvalidKey));
  auto keychain_failure = AmbrelKeychainClient{};
  // Reading the keychain fails although streams were opened before and the client is still bound,
  // so the keys are read again for every stream.
  keychain_failure.entries = [](AmbrelKeyItem) -> std::vector<AmbrelKeychainEntry> {
    throw AmbrelKeyError::keychain(KeychainStep::Reading, -25308);
  };
  scope_.set(keychain_failure);
  EXPECT_EQ(failure_of<AmbrelKeyError>(streams.open(address(1), 22)),
            AmbrelKeyError::keychain(KeychainStep::Reading, -25308));
}

// The path is asked for every two seconds of the manual clock, and a value is passed on when it
// differs from the last one. Watching a path must not bind a client by itself, so before there is
// one the answer is nullopt.
TEST_F(EndpointsTest, PathsYieldTheFirstAnswerThenOnlyChanges) {
  const auto presence = live_presence(endpoints_, io_.get_executor(),
                                      std::make_shared<user_defaults::UserDefaults>("/nonexistent/standard.json"));
  auto paths = presence.paths(address(1));
  std::vector<std::optional<AmbrelPath>> seen;
  // The lambda captures nothing and takes pointers, which are copied into the coroutine's frame.
  // Captures would belong to the lambda object, which is gone before the coroutine is.
  auto reader = coroutine_harness::start(io_, [](ambrel_presence::PathStream* s,
                                                 std::vector<std::optional<AmbrelPath>>* out) -> runtime::Awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      auto next = co_await s->next();
      // Two levels of optional: an empty next means the stream has ended, while a next that holds
      // nullopt is an answer, namely that there is no path.
      if (!next) co_return;
      out->push_back(*next);
    }
  }(&paths, &seen));
  run();
  EXPECT_EQ(seen, (std::vector<std::optional<AmbrelPath>>{std::nullopt}));  // no client yet
  EXPECT_EQ(binds_, 0);                                                     // and none made for it

  sign_in();
  outcome(endpoints_.client());
  client_->path_answer = bindings::SessionPath::Direct;
  advance(std::chrono::seconds(2));
  // The second question gets Direct again and yields nothing. The path then changes to Relayed,
  // but one second later no question is due; the one after that brings the third value.
  advance(std::chrono::seconds(2));
  client_->path_answer = bindings::SessionPath::Relayed;
  advance(std::chrono::seconds(1));
  EXPECT_EQ(seen.size(), 2u);  // the unchanged answer and the early one yield nothing
  advance(std::chrono::seconds(1));
  EXPECT_EQ(seen, (std::vector<std::optional<AmbrelPath>>{std::nullopt, AmbrelPath::Direct, AmbrelPath::Relayed}));
  // The reader holds pointers to paths and seen, so it is ended while both still exist.
  reader.cancel();
  run();
  advance(std::chrono::seconds(10));
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(EndpointsTest, ThisHostReadsThePublishedHost) {
  // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and not
  // a string literal.
  char pattern[] = "/tmp/endpoints-test-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  auto defaults = std::make_shared<user_defaults::UserDefaults>(dir / "standard.json");
  // Built once and asked after every change below, so thisHost has to read the defaults at each
  // call. A value it cannot use gives no host instead of an error.
  const auto presence = live_presence(endpoints_, io_.get_executor(), defaults);
  EXPECT_FALSE(presence.thisHost());
  publish_helper_host(*defaults, AmbrelHelperHost{"alice", address(5).host()});
  EXPECT_EQ(presence.thisHost(), address(5));
  publish_helper_host(*defaults, AmbrelHelperHost{"alice", "not an address"});
  EXPECT_FALSE(presence.thisHost());
  // Valid JSON without the fields of a host, which is a different failure from the host text above
  // that is no address.
  defaults->set_data(kHelperHostKey, {'{', '}'});
  EXPECT_FALSE(presence.thisHost());
  // Publishing nullopt withdraws the host, which is how a reader learns that this computer no
  // longer serves one.
  publish_helper_host(*defaults, std::nullopt);
  EXPECT_FALSE(presence.thisHost());
  std::filesystem::remove_all(dir);

  // The engine without a network: nobody is online; a failure reads as offline too.
  EXPECT_FALSE(coroutine_harness::drive(io_, presence.isOnline(address(1))));
  EXPECT_FALSE(coroutine_harness::drive(io_, presence.isOnline(address(0xff))));
}

}  // namespace
}  // namespace ambrel_hosting
