/*
 * Runs the owner's side of an invite as a reducer over one form. A share tap, or the answer to the
 * alert for unlimited access, moves `phase` to Creating and starts an effect that authenticates
 * the owner and then asks for the invitation. Effects work on copies and change the form only by
 * sending actions back. A created invitation stays in the Created phase while it is being shared;
 * from there it either counts as sent or is withdrawn, and the form returns to Choosing.
 */
#include "ambrel_invites_feature/ambrel_invite_feature.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include "ambrel_invites_feature/invite_error_message.hpp"
#include "dependencies/dependencies.hpp"
#include "diagnostics/log.hpp"
#include "polkit/authority.hpp"
#include "runtime/errors.hpp"
#include "security_feature/local_authentication_client.hpp"

namespace ambrel_invites_feature {

using Feature = AmbrelInviteFeature;
using Effect = feature_store::Effect<Feature::Action>;
using Send = feature_store::Send<Feature::Action>;

namespace {

// Screen sharing, when offered, is preselected alone: an offer of screen sharing plus terminal and
// files starts with screen sharing only. Without it the whole offer is selected. An empty offer
// gives an empty selection, for which canCreate() is false.
std::set<AmbrelService> initial_services(const std::set<AmbrelService>& offered) {
  if (offered.contains(AmbrelService::ScreenSharing)) return {AmbrelService::ScreenSharing};
  return offered;
}

const diagnostics::Logger& logger() {
  static const diagnostics::Logger log{"com.brevanolt.kestrune", "Ambrel"};
  return log;
}

// What the owner reads when the authentication could not even be asked for, and the one line
// logged about it.
std::string authentication_problem(const std::exception_ptr& failure) {
  std::string problem;
  std::string logged;
  // Rethrowing is how the stored exception's type is recovered. Handlers are tried in order, so
  // the one that knows the structured error comes before the general ones.
  try {
    std::rethrow_exception(failure);
  } catch (const security_feature::LocalAuthenticationError& e) {
    problem = Feature::authentication_problem(e.error);
    logged = e.error.to_string();
    if (!e.error.detail().empty()) logged += " (" + e.error.detail() + ")";
  } catch (const std::exception& e) {
    problem = Feature::authentication_problem(e.what());
    logged = e.what();
  } catch (...) {
    problem = Feature::authentication_problem("an unknown failure");
    logged = "an unknown failure";
  }
  logger().error("Ambrel could not ask for the owner\u2019s password to create an invite: {}", logged);
  return problem;
}

// The creation, on a copy of the state as it stood when the invite started.
runtime::Awaitable<void> create_invite(Feature::State copy, Send send) {
  bool authenticated = false;
  std::exception_ptr declined;
  try {
    auto auth = dependencies::get<security_feature::LocalAuthenticationClient>();
    authenticated = co_await auth->authenticateOwner(Feature::authentication_reason(copy.hostName));
  } catch (...) {
    declined = std::current_exception();
  }
  // On the normal path `declined` is null, so this relies on is_cancellation answering false for
  // null. A cancellation travels on as an exception and sends no action, so it is not shown as a
  // failed authentication.
  if (runtime::is_cancellation(declined)) std::rethrow_exception(declined);
  if (declined) {
    // Nobody was asked: unlike a refusal, this is told, or the form would fail without a word.
    send(Feature::AuthenticationDeclined{authentication_problem(declined)});
    co_return;
  }
  // A refusal carries no problem text; the reducer just puts the form back to Choosing.
  if (!authenticated) {
    send(Feature::AuthenticationDeclined{});
    co_return;
  }
  std::exception_ptr failure;
  try {
    auto invites = dependencies::get<ambrel_invites::AmbrelInvitesClient>();
    // Reached only after authentication succeeded. The values come from the copy, so edits made to
    // the form while the password prompt was open do not alter what is created.
    auto invitation = co_await invites->create(copy.host, copy.services, copy.access);
    send(Feature::CreateResponse{std::move(invitation)});
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (runtime::is_cancellation(failure)) std::rethrow_exception(failure);
  // Anything that is not already an AmbrelInviteError arrives here as Unreachable.
  send(Feature::CreateResponse{invite_error_of(failure)});
}

// The withdrawal of an invitation that was never sent; its failure is dropped.
runtime::Awaitable<void> withdraw_invite(AmbrelAddress host, AmbrelInvitation invitation, Send send) {
  std::exception_ptr failure;
  try {
    auto invites = dependencies::get<ambrel_invites::AmbrelInvitesClient>();
    co_await invites->cancel(host, invitation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (runtime::is_cancellation(failure)) std::rethrow_exception(failure);
  // Sent after a failed withdrawal too, so the parent hears that sharing ended in either case and
  // can look at the host's list again.
  send(Feature::DelegateAction{Feature::Delegate::UnsentCancelled});
}

// Creating is set before the effect exists, which makes canCreate() false and a second share tap a
// no-op. The text of an earlier authentication problem goes at the same time.
Effect start_invite(Feature::State& state) {
  state.phase = Feature::Creating{};
  state.authenticationProblem.reset();
  // create_invite takes the state by value, so the coroutine owns its data and does not depend on
  // this closure or on the live state.
  return Effect::run([copy = state](Send send) { return create_invite(copy, std::move(send)); });
}

Effect reduce(Feature::State& state, const Feature::Action& action) {
  if (std::holds_alternative<Feature::ShareButtonTapped>(action)) {
    if (!state.canCreate()) return Effect::none();
    // Unlimited access is confirmed first. The phase is left alone, so cancelling the alert
    // returns to the form as it was.
    if (state.access == AmbrelGuestAccess::UntilRemoved) {
      state.alert = Feature::until_removed_alert(state.hostName);
      return Effect::none();
    }
    return start_invite(state);
  }
  if (const auto* alert = std::get_if<Feature::AlertAction>(&action)) {
    // Cancel carries no value and therefore does not equal the confirmation; it falls through to
    // no effect.
    if (alert->action.presented == Feature::Alert::UntilRemovedConfirmed) return start_invite(state);
    return Effect::none();
  }
  if (const auto* binding = std::get_if<Feature::Binding>(&action)) {
    if (std::holds_alternative<std::set<AmbrelService>>(binding->value)) {
      std::set<AmbrelService> limited;
      // The new selection is cut down to what the host offers: choosing both services when only
      // terminal and files is offered leaves just that one. set_intersection needs sorted input,
      // which std::set iteration provides.
      std::set_intersection(state.services.begin(), state.services.end(), state.offeredServices.begin(),
                            state.offeredServices.end(), std::inserter(limited, limited.end()));
      state.services = std::move(limited);
    }
    return Effect::none();
  }
  if (const auto* declined = std::get_if<Feature::AuthenticationDeclined>(&action)) {
    state.phase = Feature::Choosing{};
    state.authenticationProblem = declined->problem;
    return Effect::none();
  }
  if (const auto* response = std::get_if<Feature::CreateResponse>(&action)) {
    if (const auto* invitation = std::get_if<AmbrelInvitation>(&response->result)) {
      // The phase changes before the parent is told, so sharing() already returns the invitation
      // when Created is heard.
      state.phase = Feature::Created{*invitation};
      return Effect::send(Feature::DelegateAction{Feature::Delegate::Created});
    }
    // Failed still lets canCreate() pass, so the owner can try again from here.
    state.phase = Feature::Failed{std::get<AmbrelInviteError>(response->result)};
    return Effect::none();
  }
  if (const auto* changed = std::get_if<Feature::SharingChanged>(&action)) {
    if (changed->invitation) return Effect::none();
    // Only an invitation still in Created is withdrawn. Sent moves the phase to Choosing, so when
    // the chooser clears its binding afterwards, the invitation that went out is kept.
    const auto* created = std::get_if<Feature::Created>(&state.phase);
    if (created == nullptr) return Effect::none();
    // Copied first, because `created` points into `phase` and the assignment below destroys what
    // it points to.
    auto invitation = created->invitation;
    state.phase = Feature::Choosing{};
    return Effect::run([host = state.host, invitation](Send send) {
      return withdraw_invite(host, invitation, std::move(send));
    });
  }
  if (std::holds_alternative<Feature::Sent>(action)) {
    state.phase = Feature::Choosing{};
    return Effect::none();
  }
  return Effect::none();  // delegate messages are the parent's
}

}  // namespace

// The selection is computed from the member `offeredServices`, since the parameter has been moved
// from; that member must be declared before `services`.
AmbrelInviteFeature::State::State(AmbrelAddress host_, std::string hostName_, std::set<AmbrelService> offered)
    : host(std::move(host_)),
      hostName(std::move(hostName_)),
      offeredServices(std::move(offered)),
      services(initial_services(offeredServices)) {}

bool AmbrelInviteFeature::State::canCreate() const {
  return !services.empty() && (std::holds_alternative<Choosing>(phase) || std::holds_alternative<Failed>(phase));
}

// Has a value only in Created, so leaving that phase also ends the sharing.
std::optional<AmbrelInvitation> AmbrelInviteFeature::State::sharing() const {
  if (const auto* created = std::get_if<Created>(&phase)) return created->invitation;
  return std::nullopt;
}

std::string AmbrelInviteFeature::authentication_reason(const std::string& hostName) {
  return "invite someone to " + hostName;
}

std::string AmbrelInviteFeature::authentication_problem(const diagnostics::Error& error) {
  // polkit's own reasons already say what to do; anything else gets the generic advice.
  if (error.code_as<polkit::AuthorityErrc>()) return error.to_string();
  return authentication_problem(error.to_string());
}

// With "an unknown failure" the text begins "Your password couldn’t be asked for (an unknown
// failure). Try again".
std::string AmbrelInviteFeature::authentication_problem(std::string_view why) {
  return "Your password couldn\u2019t be asked for (" + std::string(why) +
         "). Try again; if this goes on, check that polkit runs on this computer.";
}

feature_store::AlertState<AmbrelInviteFeature::Alert> AmbrelInviteFeature::until_removed_alert(
    const std::string& hostName) {
  return {
      .title = "Share " + hostName + " Until You Remove Them?",
      .message = "Whoever accepts this invite can connect to " + hostName +
                 " at any time, until you remove them in its people list. For a visit or a quick fix, choose a day "
                 "or a week instead.",
      .buttons = {{"Share", feature_store::ButtonRole::Default, Alert::UntilRemovedConfirmed},
                  {"Cancel", feature_store::ButtonRole::Cancel, std::nullopt}},
  };
}

feature_store::Reducer<AmbrelInviteFeature::State, AmbrelInviteFeature::Action> AmbrelInviteFeature::reducer() {
  return [](State& state, const Action& action) -> Effect {
    // The binding step writes the field first.
    if (const auto* binding = std::get_if<Binding>(&action)) {
      // A binding holds one value, so one field at most is written. Services are stored unchecked
      // here and limited to the offer by reduce(), which is why this must run before it.
      if (const auto* access = std::get_if<AmbrelGuestAccess>(&binding->value)) state.access = *access;
      if (const auto* services = std::get_if<std::set<AmbrelService>>(&binding->value)) state.services = *services;
    }
    Effect effect = reduce(state, action);
    // The alert step: an answer to the alert ends it.
    if (std::holds_alternative<AlertAction>(action)) state.alert.reset();
    return effect;
  };
}

}  // namespace ambrel_invites_feature
