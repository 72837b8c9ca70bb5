/*
 * Takes one invitation through the redeem reducer, whose phase goes from Inspecting to Inspected
 * and Redeeming, or ends in Failed. Task has the invites client inspect the invitation, the
 * reducer compares the answer with the user's own hosts, and Accept redeems it and keeps the grant
 * in the directory. The tests set the presence client, the invites client and the directory before
 * they make a store, because the reducer's effects reach them. The closures log to `calls_`, which
 * lets the tests check the order and number of calls as well as the state.
 */
#include "ambrel_invites_feature/ambrel_redeem_feature.hpp"

#include <gtest/gtest.h>

#include "ambrel_presence/ambrel_presence.hpp"
#include "feature_fixture.hpp"
#include "feature_store/test_store.hpp"

namespace ambrel_invites_feature::testing {
namespace {

using F = AmbrelRedeemFeature;
using Store = feature_store::TestStore<F::State, F::Action>;
using ambrel_presence::AmbrelPresenceClient;

const AmbrelInviteDetails kOffer{address(5), "Studio", {AmbrelService::ScreenSharing, AmbrelService::Ssh}, date(99)};
// Has one service fewer than kOffer, so a grant built from the offer instead of the host's answer
// would not compare equal.
const AmbrelGuestGrant kGrant{address(5), "Studio", {AmbrelService::ScreenSharing}, date(99)};

class RedeemFeatureTest : public FeatureTest {
 protected:
  // Serves no host by default, so tests that are not about the user's own hosts get past that
  // check to Inspected.
  RedeemFeatureTest() { serving(std::nullopt); }

  void serving(std::optional<AmbrelAddress> host) {
    // Starts from the test value and replaces a single operation; the others keep their test
    // behaviour.
    AmbrelPresenceClient presence = AmbrelPresenceClient::test_value();
    presence.thisHost = [calls = calls_, host] {
      calls->log.push_back("thisHost");
      return host;
    };
    scope_.set(std::move(presence));
  }

  // Both calls succeed. Redeeming answers with kGrant whatever `details` holds; `details` is just
  // what inspection returns.
  void host_offering(AmbrelInviteDetails details) {
    use_invites([calls = calls_, details](AmbrelInvitesClient& c) {
      c.inspect = [calls, details](AmbrelInvitation) -> runtime::Awaitable<AmbrelInviteDetails> {
        calls->log.push_back("inspect");
        co_return details;
      };
      c.redeem = [calls](AmbrelInvitation, AmbrelInviteDetails, std::string name) -> runtime::Awaitable<AmbrelGuestGrant> {
        calls->log.push_back("redeem");
        calls->redeemed_names.push_back(name);
        co_return kGrant;
      };
    });
  }

  // The empty default name is enough for tests that do not accept; Accept does nothing until the
  // name has more than whitespace.
  F::State state(std::string name = {}) {
    F::State s(invitation(4), std::move(name));
    s.directory = directory();
    return s;
  }

  // Writes through a client made on the spot over the current `store_`, so call it after `store_`
  // has been replaced, or the entry lands in the old one.
  void list_own_host(const AmbrelAddress& host) {
    AmbrelDirectoryClient::backed_by(store_).publishHost({"mac-1", host, "Desk", std::nullopt, {}});
  }
};

TEST_F(RedeemFeatureTest, AnInvitationToOneOfTheUsersOwnHostsIsRefused) {
  struct Row {
    const char* name;
    bool listed;
    std::optional<AmbrelAddress> served;
    bool refused;
    std::vector<std::string> calls;
  };
  // The offer is for address(5). The expected calls also fix the order of the checks: the
  // directory comes first, and `thisHost` is asked only if the host is not listed there. So
  // "listed and served" stops after "inspect", while address(6) is asked about and does not match.
  const std::vector<Row> cases = {
      {"listed in the directory", true, std::nullopt, true, {"inspect"}},
      {"listed and served", true, address(5), true, {"inspect"}},
      {"served by this computer", false, address(5), true, {"inspect", "thisHost"}},
      {"another host served", false, address(6), false, {"inspect", "thisHost"}},
      {"nothing served", false, std::nullopt, false, {"inspect", "thisHost"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_->log.clear();
    store_ = AmbrelDirectoryStoreClient::in_memory();
    if (c.listed) list_own_host(address(5));
    serving(c.served);
    host_offering(kOffer);
    Store store(state(), F::reducer());
    store.send(F::Task{});
    // The response carries kOffer even in the refused rows: the refusal is decided when the
    // reducer handles the answer, not by the client.
    store.receive(F::InspectResponse{kOffer}, [&](F::State& s) {
      if (c.refused) {
        s.phase = F::Failed{AmbrelInviteError(Case::OwnHost)};
      } else {
        s.phase = F::Inspected{kOffer};
      }
    });
    EXPECT_EQ(calls_->log, c.calls);
  }
}

TEST_F(RedeemFeatureTest, AcceptSendsTheTrimmedNameKeepsTheGrantAndTellsTheParent) {
  host_offering(kOffer);
  Store store(state(), F::reducer());
  store.send(F::Task{});
  store.receive(F::InspectResponse{kOffer}, [](F::State& s) { s.phase = F::Inspected{kOffer}; });
  // Blank means more than ASCII whitespace: the last entry is a no-break space and a line
  // separator. The state keeps the text as typed, and Accept changes nothing.
  for (const char* blank : {"", "   ", " \n\t ", "\u00A0\u2028"}) {
    store.send(F::Binding{blank}, [&](F::State& s) { s.name = blank; });
    EXPECT_FALSE(store.state().canAccept());
    store.send(F::AcceptButtonTapped{});
  }
  // Trimming takes the ends only: the two spaces between "Ann" and "Lee" are part of the name that
  // is sent.
  const std::string typed = " \n Ann  Lee \t";
  store.send(F::Binding{typed}, [&](F::State& s) { s.name = typed; });
  EXPECT_TRUE(store.state().canAccept());
  store.send(F::AcceptButtonTapped{}, [](F::State& s) { s.phase = F::Redeeming{kOffer}; });
  // Neither action changes the state. The phase stays Redeeming, and that is what keeps a second
  // Accept from redeeming the invitation again.
  store.receive(F::RedeemResponse{kGrant});
  store.receive(F::Redeemed{kGrant});
  // Still redeeming: Accept again, and task, start nothing.
  store.send(F::AcceptButtonTapped{});
  store.send(F::Task{});
  EXPECT_EQ(calls_->redeemed_names, std::vector<std::string>{"Ann  Lee"});
  EXPECT_EQ(std::count(calls_->log.begin(), calls_->log.end(), "redeem"), 1);
  EXPECT_EQ(store.state().directory->get().guest_grants, std::vector<AmbrelGuestGrant>{kGrant});
  // Trimming applies to what is sent; the text in the field is left as the user typed it.
  EXPECT_EQ(store.state().name, typed);
}

TEST_F(RedeemFeatureTest, FailuresAreFinalAndAnythingButAnInviteErrorIsUnreachable) {
  struct Row {
    const char* name;
    bool at_inspection;
    Failure failure;
    Case reported;
  };
  const std::vector<Row> cases = {
      {"inspection not found", true, Failure::invite(Case::NotFound), Case::NotFound},
      {"inspection failed otherwise", true, Failure::other(), Case::Unreachable},
      {"redemption rate limited", false, Failure::invite(Case::RateLimited), Case::RateLimited},
      {"redemption failed otherwise", false, Failure::other(), Case::Unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_offering(kOffer);
    use_invites([&c](AmbrelInvitesClient& client) {
      // Copied out of the row, so the closures below do not refer to `c`.
      auto raise = c.failure.raise;
      client.inspect = [raise, at = c.at_inspection](AmbrelInvitation) -> runtime::Awaitable<AmbrelInviteDetails> {
        // Rows about redemption let inspection succeed, since Accept needs the Inspected phase.
        // `redeem` raises in every row, but the inspection rows end before it.
        if (at) raise();
        co_return kOffer;
      };
      client.redeem = [raise](AmbrelInvitation, AmbrelInviteDetails, std::string) -> runtime::Awaitable<AmbrelGuestGrant> {
        raise();
        // Not reached when raise() throws, but the co_return is what makes the lambda a coroutine.
        co_return kGrant;
      };
    });
    // The name is filled in so that, after a failure, it is the Failed phase and not a blank name
    // that stops Accept.
    Store store(state("Ann"), F::reducer());
    store.send(F::Task{});
    const AmbrelInviteError error(c.reported);
    if (c.at_inspection) {
      store.receive(F::InspectResponse{error}, [&](F::State& s) { s.phase = F::Failed{error}; });
    } else {
      store.receive(F::InspectResponse{kOffer}, [](F::State& s) { s.phase = F::Inspected{kOffer}; });
      store.send(F::AcceptButtonTapped{}, [](F::State& s) { s.phase = F::Redeeming{kOffer}; });
      store.receive(F::RedeemResponse{error}, [&](F::State& s) { s.phase = F::Failed{error}; });
    }
    store.send(F::AcceptButtonTapped{});
    store.send(F::Task{});
    EXPECT_TRUE(store.state().directory->get().guest_grants.empty());
  }
}

TEST_F(RedeemFeatureTest, CancelAsksThePresenterToCloseInEveryPhase) {
  int dismissed = 0;
  // One reducer serves the four stores below, so the counter adds up to one dismissal for each
  // phase.
  auto reducer = F::reducer([&dismissed]() -> runtime::Awaitable<void> {
    ++dismissed;
    co_return;
  });
  for (F::Phase phase : {F::Phase(F::Inspecting{}), F::Phase(F::Inspected{kOffer}), F::Phase(F::Redeeming{kOffer}),
                         F::Phase(F::Failed{AmbrelInviteError(Case::NotFound)})}) {
    F::State s = state();
    s.phase = phase;
    Store store(s, reducer);
    store.send(F::CancelButtonTapped{});
  }
  EXPECT_EQ(dismissed, 4);
}

TEST_F(RedeemFeatureTest, WithTheTestClientsEachCallReportsItsUnimplementedOperation) {
  dependencies::TestScope plain;
  plain.set(AmbrelPresenceClient::test_value());
  plain.set(AmbrelDirectoryClient::test_value());
  // The phase is set directly, so that a single action is enough to reach the operation named in
  // `issue`.
  struct Step {
    F::Phase phase;
    F::Action action;
    const char* issue;
  };
  const std::vector<Step> steps = {
      {F::Inspecting{}, F::Task{}, "Unimplemented: 'AmbrelInvitesClient.inspect'"},
      {F::Inspected{kOffer}, F::AcceptButtonTapped{}, "Unimplemented: 'AmbrelInvitesClient.redeem'"},
      {F::Inspecting{}, F::InspectResponse{kOffer}, "Unimplemented: 'AmbrelPresenceClient.thisHost'"},
      {F::Inspecting{}, F::CancelButtonTapped{}, "Unimplemented: 'DismissEffect.dismiss'"},
  };
  // InspectResponse leads to `thisHost` because the directory does not list the offered host; a
  // listed one would be refused before that question.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.issue);
    issues_.clear();
    F::State s = state("Ann");
    s.phase = step.phase;
    feature_store::Store<F::State, F::Action> store(s, F::reducer(), ex(), ex());
    store.send(step.action);
    run();
    EXPECT_TRUE(issues_.contains(step.issue)) << ::testing::PrintToString(issues_.messages());
  }
  // A grant that the test directory cannot keep is reported too.
  use_invites([](AmbrelInvitesClient& c) {
    // Redeeming now succeeds, which takes the flow one step further, to publishing the grant. The
    // directory is still the test client set above.
    c.redeem = [](AmbrelInvitation, AmbrelInviteDetails, std::string) -> runtime::Awaitable<AmbrelGuestGrant> {
      co_return kGrant;
    };
  });
  issues_.clear();
  F::State s = state("Ann");
  s.phase = F::Inspected{kOffer};
  feature_store::Store<F::State, F::Action> store(s, F::reducer(), ex(), ex());
  store.send(F::AcceptButtonTapped{});
  run();
  EXPECT_TRUE(issues_.contains("Unimplemented: 'AmbrelDirectoryClient.publishGrant'"));
}

}  // namespace
}  // namespace ambrel_invites_feature::testing
