/*
 * Checks the inviting side's reducer through a TestStore: authentication, creation, the alert for
 * lasting access, sharing and the withdrawal of an unsent invitation. A test installs its clients,
 * sends an action with the state change it expects, then receives the actions that the started
 * effect sends back, in their order. The clients write to calls_, so a test can compare what
 * reached the owner and the host as well as the states. Clients go in before the action that needs
 * them, and a later use_invites or use_authentication replaces the earlier one of its kind.
 */
#include "ambrel_invites_feature/ambrel_invite_feature.hpp"

#include <gtest/gtest.h>

#include "diagnostics/log.hpp"
#include "feature_fixture.hpp"
#include "polkit/authority.hpp"
#include "security_feature/local_authentication_client.hpp"
#include "feature_store/test_store.hpp"

namespace ambrel_invites_feature::testing {
namespace {

using F = AmbrelInviteFeature;
using Store = feature_store::TestStore<F::State, F::Action>;
using namespace std::chrono_literals;

const std::set<AmbrelService> kBoth = {AmbrelService::ScreenSharing, AmbrelService::Ssh};

class InviteFeatureTest : public FeatureTest {
 protected:
  // An owner who authenticates, and a host that creates invitation(7) after `delay`
  // and withdraws whatever it is asked to.
  void owner_and_host(std::chrono::milliseconds delay = 0ms) {
    use_authentication([](std::string) -> runtime::Awaitable<bool> { co_return true; });
    use_invites([calls = calls_, delay](AmbrelInvitesClient& c) {
      c.create = [calls, delay](AmbrelAddress host, std::set<AmbrelService> services,
                                AmbrelGuestAccess access) -> runtime::Awaitable<AmbrelInvitation> {
        calls->log.push_back("create");
        calls->hosts.push_back(host);
        calls->created_services.push_back(services);
        calls->created_access.push_back(access);
        // Without a delay the clock is not involved, so only a test that passes one has to advance
        // clock_.
        if (delay > 0ms) co_await runtime::sleep(delay);
        co_return invitation(7);
      };
      c.cancel = [calls](AmbrelAddress host, AmbrelInvitation) -> runtime::Awaitable<void> {
        calls->log.push_back("cancel");
        calls->hosts.push_back(host);
        co_return;
      };
    });
  }

  // Starts in Choosing with Screen Sharing and one day chosen, the defaults that the checks on
  // created_services and created_access rely on.
  F::State state() { return F::State(address(1), "Studio", kBoth); }

  // Runs an invite through to `created`.
  void create(Store& store) {
    // Creating covers the authentication too; create is called only after the owner has agreed,
    // and its answer arrives as CreateResponse.
    store.send(F::ShareButtonTapped{}, [](F::State& s) { s.phase = F::Creating{}; });
    store.receive(F::CreateResponse{invitation(7)}, [](F::State& s) { s.phase = F::Created{invitation(7)}; });
    store.receive(F::DelegateAction{F::Delegate::Created});
  }
};

TEST_F(InviteFeatureTest, AnInviteIsAuthenticatedCreatedAndSent) {
  owner_and_host();
  Store store(state(), F::reducer());
  EXPECT_TRUE(store.state().canCreate());
  create(store);
  EXPECT_EQ(store.state().sharing(), invitation(7));
  // An invitation still waiting to be shared blocks a second one, until it is sent or withdrawn.
  EXPECT_FALSE(store.state().canCreate());
  store.send(F::Sent{}, [](F::State& s) { s.phase = F::Choosing{}; });
  EXPECT_EQ(store.state().sharing(), std::nullopt);
  // The exact log shows two things: the owner is asked before the host, and sending does not
  // withdraw, since no cancel follows.
  EXPECT_EQ(calls_->log, (std::vector<std::string>{"authenticate", "create"}));
  EXPECT_EQ(calls_->reasons, std::vector<std::string>{"invite someone to Studio"});
  EXPECT_EQ(calls_->hosts, std::vector<AmbrelAddress>{address(1)});
  EXPECT_EQ(calls_->created_services, (std::vector<std::set<AmbrelService>>{{AmbrelService::ScreenSharing}}));
  EXPECT_EQ(calls_->created_access, std::vector<AmbrelGuestAccess>{AmbrelGuestAccess::OneDay});
}

// Each pair is an offer and the choice expected from it. Screen Sharing wins when it is there, Ssh
// alone is taken as it is, and an empty offer leaves nothing chosen, so canCreate is false.
TEST_F(InviteFeatureTest, TheFirstChoiceIsScreenSharingWhenOfferedElseTheOffer) {
  const std::vector<std::pair<std::set<AmbrelService>, std::set<AmbrelService>>> cases = {
      {kBoth, {AmbrelService::ScreenSharing}},
      {{AmbrelService::Ssh}, {AmbrelService::Ssh}},
      {{}, {}},
  };
  for (const auto& [offered, chosen] : cases) {
    F::State s(address(1), "Studio", offered);
    EXPECT_EQ(s.services, chosen);
    EXPECT_EQ(s.access, AmbrelGuestAccess::OneDay);
    EXPECT_EQ(s.phase, F::Phase(F::Choosing{}));
    EXPECT_EQ(s.canCreate(), !chosen.empty());
  }
}

// The tap comes without an expected change, so neither the phase nor the alert may move, and the
// empty log shows that nobody was asked.
TEST_F(InviteFeatureTest, TheShareButtonDoesNothingWithoutServicesOrWhileAnInviteIsUnderWay) {
  struct Case {
    const char* name;
    std::function<void(F::State&)> prepare;
  };
  const std::vector<Case> cases = {
      {"no services", [](F::State& s) { s.services.clear(); }},
      {"creating", [](F::State& s) { s.phase = F::Creating{}; }},
      {"created", [](F::State& s) { s.phase = F::Created{invitation(3)}; }},
      {"creating, until removed",
       [](F::State& s) {
         // Lasting access raises the alert in other phases; here the creation under way wins, so
         // the tap may not raise it.
         s.phase = F::Creating{};
         s.access = AmbrelGuestAccess::UntilRemoved;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    F::State s = state();
    c.prepare(s);
    Store store(s, F::reducer());
    store.send(F::ShareButtonTapped{});
  }
  EXPECT_TRUE(calls_->log.empty());
}

// Taps the button twice in each pass: the first alert is dismissed, the second confirmed. The
// phase must stay as it was until the confirmation, so after a failure the earlier error outlasts
// the dismissal.
TEST_F(InviteFeatureTest, UntilRemovedAsksFirstAndCancelLeavesEverythingAsItWas) {
  owner_and_host();
  for (const bool from_failed : {false, true}) {
    SCOPED_TRACE(from_failed ? "after a failure" : "choosing");
    F::State s = state();
    s.access = AmbrelGuestAccess::UntilRemoved;
    if (from_failed) s.phase = F::Failed{AmbrelInviteError(Case::RateLimited)};
    Store store(s, F::reducer());
    store.send(F::ShareButtonTapped{}, [](F::State& st) { st.alert = F::until_removed_alert("Studio"); });
    store.send(F::AlertAction{feature_store::PresentationAction<F::Alert>::dismiss()},
               [](F::State& st) { st.alert.reset(); });
    store.send(F::ShareButtonTapped{}, [](F::State& st) { st.alert = F::until_removed_alert("Studio"); });
    store.send(F::AlertAction{feature_store::PresentationAction<F::Alert>::with(F::Alert::UntilRemovedConfirmed)},
               [](F::State& st) {
                 st.alert.reset();
                 st.phase = F::Creating{};
               });
    store.receive(F::CreateResponse{invitation(7)}, [](F::State& st) { st.phase = F::Created{invitation(7)}; });
    store.receive(F::DelegateAction{F::Delegate::Created});
  }
  // One entry for each pass, though each pass tapped the button twice: the dismissed alerts
  // created nothing.
  EXPECT_EQ(calls_->created_access,
            (std::vector<AmbrelGuestAccess>{AmbrelGuestAccess::UntilRemoved, AmbrelGuestAccess::UntilRemoved}));
  const auto alert = F::until_removed_alert("Studio");
  EXPECT_EQ(alert.title, "Share Studio Until You Remove Them?");
  EXPECT_EQ(alert.message,
            "Whoever accepts this invite can connect to Studio at any time, until you remove them in its people "
            "list. For a visit or a quick fix, choose a day or a week instead.");
  ASSERT_EQ(alert.buttons.size(), 2u);
  EXPECT_EQ(alert.buttons[0], (feature_store::AlertButton<F::Alert>{"Share", feature_store::ButtonRole::Default,
                                                                     F::Alert::UntilRemovedConfirmed}));
  EXPECT_EQ(alert.buttons[1],
            (feature_store::AlertButton<F::Alert>{"Cancel", feature_store::ButtonRole::Cancel, std::nullopt}));
}

// A written choice is cut down to what is offered. With Screen Sharing offered and Ssh written
// nothing is left, so the choice is empty and canCreate turns false; no other service is put in
// its place.
TEST_F(InviteFeatureTest, ChosenServicesAreLimitedToTheOffer) {
  using S = std::set<AmbrelService>;
  const std::vector<std::tuple<S, S, S>> cases = {
      // offered, written, kept
      {{AmbrelService::Ssh}, kBoth, {AmbrelService::Ssh}},
      {{AmbrelService::Ssh}, {}, {}},
      {kBoth, kBoth, kBoth},
      {{AmbrelService::ScreenSharing}, {AmbrelService::Ssh}, {}},
  };
  for (const auto& [offered, written, kept] : cases) {
    Store store(F::State(address(1), "Studio", offered), F::reducer());
    store.send(F::Binding{written}, [&](F::State& s) { s.services = kept; });
    EXPECT_EQ(store.state().canCreate(), !kept.empty());
  }
  Store store(state(), F::reducer());
  store.send(F::Binding{AmbrelGuestAccess::OneWeek}, [](F::State& s) { s.access = AmbrelGuestAccess::OneWeek; });
}

TEST_F(InviteFeatureTest, ARefusedOrFailedAuthenticationReturnsToChoosing) {
  use_invites([](AmbrelInvitesClient&) {});  // create must not be called: its test value would report
  // The owner is expected to read the error's own text, without the detail that the second case
  // adds to it.
  const std::string unregistered = diagnostics::Error(polkit::AuthorityErrc::ActionNotRegistered).to_string();
  const struct {
    const char* name;
    std::function<runtime::Awaitable<bool>(std::string)> owner;
    std::optional<std::string> problem;  // what the owner reads; nothing after their own refusal
    const char* logged;                  // in the one line logged; nothing logged after a refusal
  } cases[] = {
      {"the owner refused", [](std::string) -> runtime::Awaitable<bool> { co_return false; }, std::nullopt, nullptr},
      {"polkit does not know the action",
       [](std::string) -> runtime::Awaitable<bool> {
         throw security_feature::LocalAuthenticationError(
             diagnostics::Error(polkit::AuthorityErrc::ActionNotRegistered)
                 .with_detail("Action com.brevanolt.kestrune.ambrel.authenticate-owner is not registered"));
         // Control does not get here, but a co_return makes the lambda a coroutine, so the error
         // comes out when the result is awaited and not already at the call.
         co_return true;
       },
       unregistered, "is not registered"},
      {"anything else thrown",
       [](std::string) -> runtime::Awaitable<bool> {
         throw std::runtime_error("the bus went away");
         co_return true;
       },
       "Your password couldn\u2019t be asked for (the bus went away). Try again; if this goes on, check that "
       "polkit runs on this computer.",
       "the bus went away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics::LogCapture log;
    use_authentication(c.owner);
    Store store(state(), F::reducer());
    store.send(F::ShareButtonTapped{}, [](F::State& s) { s.phase = F::Creating{}; });
    store.receive(F::AuthenticationDeclined{c.problem}, [&](F::State& s) {
      s.phase = F::Choosing{};
      s.authenticationProblem = c.problem;
    });
    const auto lines = log.messages();
    // After a refusal there is no sentence to take away, so the second start below is left out.
    if (c.logged == nullptr) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
    // The next start takes the sentence away while it asks again.
    use_authentication([](std::string) -> runtime::Awaitable<bool> { co_return false; });
    store.send(F::ShareButtonTapped{}, [](F::State& s) {
      s.phase = F::Creating{};
      s.authenticationProblem.reset();
    });
    // An empty decline this time: the sentence from the first start must not come back.
    store.receive(F::AuthenticationDeclined{}, [](F::State& s) { s.phase = F::Choosing{}; });
  }
  // A call to create would have reported an issue, so zero shows that a declined authentication
  // stops before the host.
  EXPECT_EQ(issues_.count(), 0u);
}

// An invite error reaches the state with its own case, while the runtime_error becomes
// Unreachable. Either way the phase is Failed and canCreate is true, so the owner can try again
// from there.
TEST_F(InviteFeatureTest, AFailedCreationKeepsItsErrorAndAnythingElseIsUnreachable) {
  use_authentication([](std::string) -> runtime::Awaitable<bool> { co_return true; });
  const std::vector<std::pair<Failure, Case>> cases = {
      {Failure::invite(Case::NotOwner), Case::NotOwner},
      {Failure::invite(Case::NoKey), Case::NoKey},
      {Failure::other(), Case::Unreachable},
  };
  for (const auto& [failure, expected] : cases) {
    use_invites([raise = failure.raise](AmbrelInvitesClient& c) {
      c.create = [raise](AmbrelAddress, std::set<AmbrelService>,
                         AmbrelGuestAccess) -> runtime::Awaitable<AmbrelInvitation> {
        raise();
        co_return invitation(1);
      };
    });
    Store store(state(), F::reducer());
    store.send(F::ShareButtonTapped{}, [](F::State& s) { s.phase = F::Creating{}; });
    store.receive(F::CreateResponse{AmbrelInviteError(expected)},
                  [&](F::State& s) { s.phase = F::Failed{AmbrelInviteError(expected)}; });
    EXPECT_TRUE(store.state().canCreate());
  }
}

// The withdrawal starts when the sharing is cleared while an invitation is created but not sent.
// The phase goes back to Choosing at once, and UnsentCancelled follows whether or not the host's
// cancel throws.
TEST_F(InviteFeatureTest, AnUnsentInvitationIsWithdrawnOnceEvenWhenTheWithdrawalFails) {
  for (const bool cancel_fails : {false, true}) {
    SCOPED_TRACE(cancel_fails ? "cancel fails" : "cancel succeeds");
    // calls_ lives through both passes, so without clearing, the second count would come to two.
    calls_->log.clear();
    calls_->hosts.clear();
    owner_and_host();
    if (cancel_fails) {
      // Replaces only the invites client; the owner who agrees, set up by owner_and_host, stays in
      // place.
      use_invites([calls = calls_](AmbrelInvitesClient& c) {
        c.create = [](AmbrelAddress, std::set<AmbrelService>, AmbrelGuestAccess) -> runtime::Awaitable<AmbrelInvitation> {
          co_return invitation(7);
        };
        c.cancel = [calls](AmbrelAddress, AmbrelInvitation) -> runtime::Awaitable<void> {
          calls->log.push_back("cancel");
          throw AmbrelInviteError(Case::Unreachable);
          co_return;
        };
      });
    }
    Store store(state(), F::reducer());
    create(store);
    store.send(F::SharingChanged{invitation(7)});  // a value written back changes nothing
    store.send(F::SharingChanged{std::nullopt}, [](F::State& s) { s.phase = F::Choosing{}; });
    store.receive(F::DelegateAction{F::Delegate::UnsentCancelled});
    EXPECT_EQ(std::count(calls_->log.begin(), calls_->log.end(), "cancel"), 1);
  }
}

// These phases hold no invitation to withdraw. The client keeps its test values, so a stray cancel
// would report an issue and break the count at the end.
TEST_F(InviteFeatureTest, ClearingTheSharingOutsideCreatedCallsNothing) {
  use_invites([](AmbrelInvitesClient&) {});
  for (F::Phase phase : {F::Phase(F::Choosing{}), F::Phase(F::Creating{}),
                         F::Phase(F::Failed{AmbrelInviteError(Case::NotFound)})}) {
    F::State s = state();
    s.phase = phase;
    Store store(s, F::reducer());
    store.send(F::SharingChanged{std::nullopt});
  }
  EXPECT_EQ(issues_.count(), 0u);
}

// The services and access are taken when the tap is handled. Both are changed while create sleeps:
// the state shows the new values, but the host was given Screen Sharing and one day.
TEST_F(InviteFeatureTest, ChangesWhileCreatingDoNotReachTheInviteUnderWay) {
  // Holds create open on the manual clock until it is advanced by 50ms, which leaves room for the
  // two bindings.
  owner_and_host(50ms);
  Store store(state(), F::reducer());
  store.send(F::ShareButtonTapped{}, [](F::State& s) { s.phase = F::Creating{}; });
  store.send(F::Binding{kBoth}, [](F::State& s) { s.services = kBoth; });
  store.send(F::Binding{AmbrelGuestAccess::OneWeek}, [](F::State& s) { s.access = AmbrelGuestAccess::OneWeek; });
  clock_.advance(50ms);
  store.receive(F::CreateResponse{invitation(7)}, [](F::State& s) { s.phase = F::Created{invitation(7)}; });
  store.receive(F::DelegateAction{F::Delegate::Created});
  EXPECT_EQ(calls_->created_services, (std::vector<std::set<AmbrelService>>{{AmbrelService::ScreenSharing}}));
  EXPECT_EQ(calls_->created_access, std::vector<AmbrelGuestAccess>{AmbrelGuestAccess::OneDay});
}

// Only the authentication is replaced. The unimplemented create reports its name as an issue, and
// the feature ends in Failed with Unreachable, as it does for errors that are not invite errors.
TEST_F(InviteFeatureTest, WithTheTestClientsTheCreationReportsItsUnimplementedCall) {
  use_authentication([](std::string) -> runtime::Awaitable<bool> { co_return true; });
  Store store(state(), F::reducer());
  store.send(F::ShareButtonTapped{}, [](F::State& s) { s.phase = F::Creating{}; });
  store.receive(F::CreateResponse{AmbrelInviteError(Case::Unreachable)},
                [](F::State& s) { s.phase = F::Failed{AmbrelInviteError(Case::Unreachable)}; });
  EXPECT_EQ(issues_.messages(), std::vector<std::string>{"Unimplemented: 'AmbrelInvitesClient.create'"});
}

}  // namespace
}  // namespace ambrel_invites_feature::testing
