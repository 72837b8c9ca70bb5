/*
 * Drives the people list's reducer through a TestStore, where a send or receive carries the state
 * change expected of it and none means no change. The closures that host() installs on the invites
 * client write each call to the shared `calls_` record, which the tests compare afterwards. Host
 * calls answer through response actions, so a tap is usually followed by a receive, and removing a
 * guest has a confirmation in between. host() has to run before an action that reaches the client.
 * The last test uses a plain store and the test clients, and looks at reported issues instead of
 * state.
 */
#include "ambrel_invites_feature/ambrel_people_feature.hpp"

#include <gtest/gtest.h>

#include "ambrel_invites_feature/dismiss.hpp"
#include "ambrel_invites_feature/invite_error_message.hpp"
#include "feature_fixture.hpp"
#include "feature_store/test_store.hpp"

namespace ambrel_invites_feature::testing {
namespace {

using F = AmbrelPeopleFeature;
using I = AmbrelInviteFeature;
using Store = feature_store::TestStore<F::State, F::Action>;
using Presentation = feature_store::PresentationAction<F::Alert>;

// Two of each kind, so that after a removal the tests can see that the right entry went and the
// other stayed. Guest ids 1 and 2 do not overlap with invite ids 8 and 9, so an id looked up in
// the wrong list matches nothing.
const AmbrelHostPeople kPeople{{guest(1, "Ann"), guest(2, "Bob")}, {pending(8), pending(9)}};

class PeopleFeatureTest : public FeatureTest {
 protected:
  // A host that lists kPeople and answers removals and cancellations with `failure` (or success).
  void host(std::optional<Failure> failure = std::nullopt) {
    // The closures run when an effect calls them, after host() has returned, so they hold copies
    // of `failure` and of the `calls_` handle rather than references.
    use_invites([calls = calls_, failure](AmbrelInvitesClient& c) {
      c.people = [calls](AmbrelAddress host) -> runtime::Awaitable<AmbrelHostPeople> {
        calls->log.push_back("people");
        calls->hosts.push_back(host);
        // The co_return is what makes this lambda a coroutine. Its captures live in the closure
        // and not in the coroutine's frame, so the closure has to outlive the call.
        co_return kPeople;
      };
      c.removeGuest = [calls, failure](AmbrelAddress host, Bytes id) -> runtime::Awaitable<void> {
        calls->log.push_back("removeGuest");
        calls->hosts.push_back(host);
        calls->ids.push_back(id);
        // Raised after the logging, so a failing host still records which host and id it was asked
        // for.
        if (failure) failure->raise();
        co_return;
      };
      c.removeInvite = [calls, failure](AmbrelAddress host, Bytes id) -> runtime::Awaitable<void> {
        calls->log.push_back("removeInvite");
        calls->hosts.push_back(host);
        calls->ids.push_back(id);
        if (failure) failure->raise();
        co_return;
      };
    });
  }

  // The default is a list not loaded yet. The host is address(1) throughout, which is the address
  // the tests expect in `calls_->hosts`.
  F::State state(F::Loading people = F::NotLoaded{}) {
    F::State s(address(1), "Studio", {AmbrelService::ScreenSharing, AmbrelService::Ssh}, "Mac14,3", true);
    s.people = std::move(people);
    return s;
  }

  // Works on a loaded list only: std::get throws for the other alternatives. Ids are compared as
  // whole byte strings, so 2 takes Bob out of kPeople and leaves Ann and both invites.
  static void without_guest(F::State& s, std::uint8_t id) {
    auto& guests = std::get<F::Loaded>(s.people).people.guests;
    std::erase_if(guests, [&](const AmbrelHostGuest& g) { return g.id == Bytes{id}; });
  }
};

TEST_F(PeopleFeatureTest, TheListLoadsOnTaskAndEachAnswerReplacesIt) {
  host();
  Store store(state(), F::reducer());
  // The embedded invite state starts with the same host, name and services as the state around it.
  EXPECT_EQ(store.state().invite, I::State(address(1), "Studio", store.state().offeredServices));
  store.send(F::Task{});
  store.receive(F::PeopleResponse{kPeople}, [](F::State& s) { s.people = F::Loaded{kPeople}; });
  // A failed load after a loaded list shows the error instead.
  store.send(F::PeopleResponse{AmbrelInviteError(Case::NotOwner)},
             [](F::State& s) { s.people = F::LoadFailed{AmbrelInviteError(Case::NotOwner)}; });
  // One entry, because Task alone called the host; the failed answer was sent by hand.
  EXPECT_EQ(calls_->hosts, std::vector<AmbrelAddress>{address(1)});
}

TEST_F(PeopleFeatureTest, AChangeOfTheHostsPeopleLoadsThemAgainWhateverWasShown) {
  host();
  const AmbrelHostPeople before{{guest(1, "Ann")}, {}};
  // The F::Loading wrappers give the braced list a single element type; three different
  // alternatives would not deduce one.
  for (F::Loading shown : {F::Loading(F::NotLoaded{}), F::Loading(F::Loaded{before}),
                           F::Loading(F::LoadFailed{AmbrelInviteError(Case::Unreachable)})}) {
    calls_->log.clear();
    Store store(state(shown), F::reducer());
    // No change is expected here: what was shown stays until the new answer arrives, without going
    // back to NotLoaded.
    store.send(F::PeopleChanged{});
    store.receive(F::PeopleResponse{kPeople}, [](F::State& s) { s.people = F::Loaded{kPeople}; });
    EXPECT_EQ(calls_->log, std::vector<std::string>{"people"});
  }
}

TEST_F(PeopleFeatureTest, RemovingAGuestAsksFirstAndTakesItOutOnceTheHostConfirms) {
  host();
  Store store(state(F::Loaded{kPeople}), F::reducer());
  // The tap carries just the id. The name in the question comes from the loaded list, where id 2
  // is Bob.
  store.send(F::RemoveButtonTapped{{2}}, [](F::State& s) { s.destination = F::removal_confirmation(guest(2, "Bob")); });
  const auto& alert = *store.state().destination;
  EXPECT_EQ(alert.title, "Remove Bob?");
  EXPECT_EQ(alert.message, "They can\u2019t connect anymore, and any session they have open ends now.");
  // Remove carries the guest's id, which comes back in the presentation action below. Cancel
  // carries no action.
  EXPECT_EQ(alert.buttons, (std::vector<feature_store::AlertButton<F::Alert>>{
                               {"Remove", feature_store::ButtonRole::Destructive, F::Alert{{2}}},
                               {"Cancel", feature_store::ButtonRole::Cancel, std::nullopt}}));
  // Confirming closes the alert at once, but Bob stays in the list until GuestRemoved arrives with
  // the host's answer.
  store.send(F::DestinationAction{Presentation::with(F::Alert{{2}})}, [](F::State& s) { s.destination.reset(); });
  store.receive(F::GuestRemoved{{2}}, [](F::State& s) { without_guest(s, 2); });
  // There is no "people" entry: the guest is taken out of the list in memory, without loading it
  // again.
  EXPECT_EQ(calls_->log, std::vector<std::string>{"removeGuest"});
  EXPECT_EQ(calls_->ids, std::vector<Bytes>{{2}});
  EXPECT_EQ(calls_->hosts, std::vector<AmbrelAddress>{address(1)});
  // Gone already: nothing changes.
  store.send(F::GuestRemoved{{2}});
}

TEST_F(PeopleFeatureTest, NothingIsAskedOrCalledForAGuestNotListed) {
  host();
  const std::vector<std::pair<const char*, F::Loading>> cases = {
      {"loading", F::NotLoaded{}},
      {"failed", F::LoadFailed{AmbrelInviteError(Case::Unreachable)}},
      {"not in the list", F::Loaded{kPeople}},
  };
  // Id 5 is found in none of these: two states have no list to search, and the loaded one has
  // guests 1 and 2.
  for (const auto& [name, loading] : cases) {
    SCOPED_TRACE(name);
    Store store(state(loading), F::reducer());
    store.send(F::RemoveButtonTapped{{5}});
  }
  // Cancel in the confirmation only ends it.
  Store store(state(F::Loaded{kPeople}), F::reducer());
  store.send(F::RemoveButtonTapped{{1}}, [](F::State& s) { s.destination = F::removal_confirmation(guest(1, "Ann")); });
  store.send(F::DestinationAction{Presentation::dismiss()}, [](F::State& s) { s.destination.reset(); });
  // The log is not cleared in this test, so one check covers the three cases above and the
  // cancelled confirmation.
  EXPECT_TRUE(calls_->log.empty());
}

TEST_F(PeopleFeatureTest, AnUnreachableRemovalIsRecordedOnceAndOtherFailuresAlert) {
  // `pending` chooses between two outcomes: true expects a record in the directory and no alert,
  // false expects an alert and no record.
  struct Case2 {
    const char* name;
    Failure failure;
    Case reported;
    bool pending;
  };
  // An error that is no invite error is reported as Unreachable, and so it is recorded like a host
  // that could not be reached.
  const std::vector<Case2> cases = {
      {"unreachable", Failure::invite(Case::Unreachable), Case::Unreachable, true},
      {"another error", Failure::other(), Case::Unreachable, true},
      {"not found", Failure::invite(Case::NotFound), Case::NotFound, false},
      {"not owner", Failure::invite(Case::NotOwner), Case::NotOwner, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store and the client over it are replaced together, so a record left by one case is not
    // counted in the next.
    store_ = AmbrelDirectoryStoreClient::in_memory();
    scope_.set(AmbrelDirectoryClient::backed_by(store_));
    host(c.failure);
    F::State s = state(F::Loaded{kPeople});
    s.directory = directory();
    Store store(s, F::reducer());
    // Twice: the same guest's pending removal is one record.
    for (int round = 0; round < 2; ++round) {
      store.send(F::RemoveButtonTapped{{1}},
                 [](F::State& st) { st.destination = F::removal_confirmation(guest(1, "Ann")); });
      store.send(F::DestinationAction{Presentation::with(F::Alert{{1}})}, [](F::State& st) { st.destination.reset(); });
      store.receive(F::RemoveFailed{{1}, AmbrelInviteError(c.reported)}, [&](F::State& st) {
        if (!c.pending) st.destination = F::removal_failed(AmbrelInviteError(c.reported));
      });
      // Closing the alert returns the state to where the round began, so the second round expects
      // the same changes as the first.
      if (!c.pending) {
        store.send(F::DestinationAction{Presentation::dismiss()}, [](F::State& st) { st.destination.reset(); });
      }
    }
    store.run();
    // Both rounds failed for host address(1) and guest 1, so two failures still leave one stored
    // value.
    EXPECT_EQ(store_.values().size(), c.pending ? 1u : 0u);
    EXPECT_EQ(store.state().removal_pending({1}), c.pending);
    EXPECT_FALSE(store.state().removal_pending({2}));
    // The guest stays listed even while its removal is pending; it leaves when the host confirms.
    EXPECT_EQ(std::get<F::Loaded>(store.state().people).people, kPeople);
    if (c.pending) {
      // `s` was copied into the store before the failures, yet it sees the record: `directory`
      // reads shared contents, not a snapshot taken with the state.
      const auto entries = s.directory->get();
      ASSERT_EQ(entries.pending_removals.size(), 1u);
      EXPECT_EQ(entries.pending_removals[0],
                (ambrel_directory_store::AmbrelPendingRemoval{address(1), Bytes{1}}));
    }
  }
  // The title belongs to the removal and the message is the error's ordinary sentence. OK carries
  // no action.
  EXPECT_EQ(F::removal_failed(AmbrelInviteError(Case::NotFound)),
            (feature_store::AlertState<F::Alert>{"Couldn\u2019t Remove",
                                                 "This invite was already used or has expired. Ask for a new one.",
                                                 {{"OK", feature_store::ButtonRole::Cancel, std::nullopt}}}));
}

TEST_F(PeopleFeatureTest, CancellingAnInviteNeedsNoConfirmationAndAnyFailureAlerts) {
  host();
  Store store(state(F::Loaded{kPeople}), F::reducer());
  // Goes straight to the host with no destination set, unlike the removal of a guest.
  store.send(F::CancelInviteButtonTapped{{8}});
  store.receive(F::InviteCancelResponse{{8}, std::nullopt}, [](F::State& s) {
    std::get<F::Loaded>(s.people).people.invites = {pending(9)};
  });
  EXPECT_EQ(calls_->log, std::vector<std::string>{"removeInvite"});

  // Unreachable is here on purpose: for a guest's removal it is recorded silently, for an invite
  // it alerts like RateLimited.
  for (const Failure& failure : {Failure::invite(Case::Unreachable), Failure::invite(Case::RateLimited)}) {
    host(failure);
    Store failing(state(F::Loaded{kPeople}), F::reducer());
    failing.send(F::CancelInviteButtonTapped{{9}});
    // A Failure can only be thrown here, so the lambda throws it, catches it and hands on the
    // exception pointer. invite_error_of then gives the error that the response should carry. The
    // last return serves the path on which raise() comes back normally.
    const auto error = invite_error_of([&] {
      try {
        failure.raise();
      } catch (...) {
        return std::current_exception();
      }
      return std::exception_ptr();
    }());
    failing.receive(F::InviteCancelResponse{{9}, error},
                    [&](F::State& s) { s.destination = F::cancellation_failed(error); });
    EXPECT_EQ(failing.state().destination->title, "Couldn\u2019t Cancel Invite");
    EXPECT_EQ(failing.state().destination->message, message(error));
  }
}

TEST_F(PeopleFeatureTest, ConfirmedChangesToAListNotLoadedChangeNothing) {
  for (F::Loading loading : {F::Loading(F::NotLoaded{}), F::Loading(F::LoadFailed{AmbrelInviteError(Case::NoKey)})}) {
    Store store(state(loading), F::reducer());
    store.send(F::GuestRemoved{{1}});
    store.send(F::InviteCancelResponse{{8}, std::nullopt});
  }
  // Two states times two actions makes four: each confirmed change to a list that is not loaded is
  // reported as an issue.
  EXPECT_EQ(issues_.count(), 4u);
}

TEST_F(PeopleFeatureTest, TheInvitesMessagesReloadTheListAndNothingElseDoes) {
  host();
  Store store(state(F::Loaded{{}}), F::reducer());
  for (auto message : {I::Delegate::Created, I::Delegate::UnsentCancelled}) {
    store.send(F::InviteAction{I::DelegateAction{message}});
    store.receive(F::PeopleResponse{kPeople}, [](F::State& s) { s.people = F::Loaded{kPeople}; });
    // Empties the list by hand, so that the next message's reload again shows as a change to
    // kPeople.
    store.send(F::PeopleResponse{AmbrelHostPeople{}}, [](F::State& s) { s.people = F::Loaded{{}}; });
  }
  // An invite action is the invite feature's: it changes the embedded state only.
  store.send(F::InviteAction{I::Binding{AmbrelGuestAccess::OneWeek}},
             [](F::State& s) { s.invite.access = AmbrelGuestAccess::OneWeek; });
  // One load for each of the two messages; the access binding asked the host for nothing.
  EXPECT_EQ(calls_->log, (std::vector<std::string>{"people", "people"}));
}

TEST_F(PeopleFeatureTest, DoneAsksThePresenterToClose) {
  int dismissed = 0;
  Store store(state(), F::reducer([&dismissed]() -> runtime::Awaitable<void> {
                ++dismissed;
                co_return;
              }));
  store.send(F::DoneButtonTapped{});
  // The counter is read after finish(), so that the effect started by the tap has run.
  store.finish();
  EXPECT_EQ(dismissed, 1);
}

TEST_F(PeopleFeatureTest, WithTheTestClientsEachCallReportsItsUnimplementedOperation) {
  struct Step {
    F::Action action;
    const char* issue;
  };
  // Pairs an action with the operation it reaches. RemoveFailed with Unreachable is the one that
  // goes to the directory, since that failure is kept as a pending removal.
  const std::vector<Step> steps = {
      {F::Task{}, "Unimplemented: 'AmbrelInvitesClient.people'"},
      {F::DestinationAction{Presentation::with(F::Alert{{1}})}, "Unimplemented: 'AmbrelInvitesClient.removeGuest'"},
      {F::CancelInviteButtonTapped{{8}}, "Unimplemented: 'AmbrelInvitesClient.removeInvite'"},
      {F::RemoveFailed{{1}, AmbrelInviteError(Case::Unreachable)},
       "Unimplemented: 'AmbrelDirectoryClient.publishPendingRemoval'"},
      {F::DoneButtonTapped{}, "Unimplemented: 'DismissEffect.dismiss'"},
  };
  dependencies::TestScope plain;
  plain.set(AmbrelDirectoryClient::test_value());
  for (const auto& step : steps) {
    SCOPED_TRACE(step.issue);
    // Cleared at each step, so an issue from an earlier one cannot satisfy this check.
    issues_.clear();
    // A plain Store, because a TestStore would want the follow-up actions received, and here just
    // the issues matter.
    feature_store::Store<F::State, F::Action> store(state(F::Loaded{kPeople}), F::reducer(), ex(), ex());
    store.send(step.action);
    run();
    EXPECT_TRUE(issues_.contains(step.issue)) << ::testing::PrintToString(issues_.messages());
  }
}

}  // namespace
}  // namespace ambrel_invites_feature::testing
