/*
 * Keeps the list of people who can reach one host: it loads guests and open invites, removes or
 * cancels them, and hosts the form that creates new invites. Each host call runs in an effect that
 * reports back as an action, and the reducer then edits the loaded list by id. News from the
 * invite form reloads the whole list instead. Failures become alerts, except a removal the host
 * could not be reached for, which is recorded in the directory as pending.
 */
#include "ambrel_invites_feature/ambrel_people_feature.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "ambrel_invites_feature/dismiss.hpp"
#include "ambrel_invites_feature/invite_error_message.hpp"
#include "dependencies/dependencies.hpp"
#include "diagnostics/issue.hpp"
#include "feature_store/scope.hpp"
#include "runtime/errors.hpp"

namespace ambrel_invites_feature {

using Feature = AmbrelPeopleFeature;
using Effect = feature_store::Effect<Feature::Action>;
using Send = feature_store::Send<Feature::Action>;
using ambrel_directory_store::AmbrelDirectoryClient;
using ambrel_invites::AmbrelInvitesClient;

namespace {

// Sends one PeopleResponse, holding either the people or the error. A cancelled load sends
// nothing, so the list on screen stays as it was.
runtime::Awaitable<void> load_people(AmbrelAddress host, Send send) {
  std::exception_ptr failure;
  try {
    auto invites = dependencies::get<AmbrelInvitesClient>();
    auto people = co_await invites->people(host);
    send(Feature::PeopleResponse{std::move(people)});
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (runtime::is_cancellation(failure)) std::rethrow_exception(failure);
  send(Feature::PeopleResponse{invite_error_of(failure)});
}

runtime::Awaitable<void> remove_guest(AmbrelAddress host, Bytes id, Send send) {
  std::exception_ptr failure;
  try {
    auto invites = dependencies::get<AmbrelInvitesClient>();
    co_await invites->removeGuest(host, id);
    // The id is moved only once the host has confirmed. If removeGuest throws, it is still intact
    // for RemoveFailed below.
    send(Feature::GuestRemoved{std::move(id)});
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (runtime::is_cancellation(failure)) std::rethrow_exception(failure);
  send(Feature::RemoveFailed{std::move(id), invite_error_of(failure)});
}

runtime::Awaitable<void> cancel_invite(AmbrelAddress host, Bytes id, Send send) {
  std::exception_ptr failure;
  try {
    auto invites = dependencies::get<AmbrelInvitesClient>();
    co_await invites->removeInvite(host, id);
    // Success and failure share one action; an empty error means the invite is gone.
    send(Feature::InviteCancelResponse{std::move(id), std::nullopt});
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (runtime::is_cancellation(failure)) std::rethrow_exception(failure);
  send(Feature::InviteCancelResponse{std::move(id), invite_error_of(failure)});
}

// Does not touch `people`, so a list already loaded stays visible until the answer replaces it.
Effect load(const Feature::State& state) {
  return Effect::run([host = state.host](Send send) { return load_people(host, std::move(send)); });
}

// Removes the first entry with this id. An id that is no longer there, for instance because a
// reload already dropped it, changes nothing.
template <class Entries>
void erase_id(Entries& entries, const Bytes& id) {
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
  if (it != entries.end()) entries.erase(it);
}

Effect reduce_people(Feature::State& state, const Feature::Action& action, const Feature::Dismiss& dismiss) {
  // Null unless a list is loaded. It points into `state.people`, so it must not be used after that
  // is assigned; the PeopleResponse branch assigns and returns at once.
  auto* loaded = std::get_if<Feature::Loaded>(&state.people);
  if (std::holds_alternative<Feature::Task>(action) || std::holds_alternative<Feature::PeopleChanged>(action)) {
    return load(state);
  }
  if (const auto* response = std::get_if<Feature::PeopleResponse>(&action)) {
    if (const auto* people = std::get_if<AmbrelHostPeople>(&response->result)) {
      state.people = Feature::Loaded{*people};
    } else {
      // A failed reload replaces even a list that was loaded before.
      state.people = Feature::LoadFailed{std::get<AmbrelInviteError>(response->result)};
    }
    return Effect::none();
  }
  if (const auto* tapped = std::get_if<Feature::RemoveButtonTapped>(&action)) {
    if (loaded == nullptr) return Effect::none();
    // The guest may have left the list since the button was drawn; then no alert appears.
    if (const auto* guest = loaded->people.guest(tapped->id)) {
      state.destination = Feature::removal_confirmation(*guest);
    }
    return Effect::none();
  }
  if (const auto* destination = std::get_if<Feature::DestinationAction>(&action)) {
    if (!destination->action.presented) return Effect::none();
    // The id comes from the action and is copied into the effect, because the reducer clears
    // `destination` before the removal has finished. An answer without a value, as from Cancel,
    // was dropped above.
    return Effect::run([host = state.host, id = destination->action.presented->removeConfirmed](Send send) {
      return remove_guest(host, id, std::move(send));
    });
  }
  if (const auto* removed = std::get_if<Feature::GuestRemoved>(&action)) {
    // A load that failed while the removal was running also leads here, as there is then no list
    // to edit.
    if (loaded == nullptr) {
      diagnostics::report_issue("A guest was removed from a list that is not loaded");
      return Effect::none();
    }
    erase_id(loaded->people.guests, removed->id);
    return Effect::none();
  }
  if (const auto* failed = std::get_if<Feature::RemoveFailed>(&action)) {
    // An unreachable host raises no alert: the removal is published to the directory as pending,
    // and the guest stays listed, with removal_pending() telling the two states apart. Other
    // errors are shown, and nothing is recorded for later.
    if (failed->error.kind() != AmbrelInviteError::Case::Unreachable) {
      state.destination = Feature::removal_failed(failed->error);
      return Effect::none();
    }
    return Effect::run([removal = ambrel_directory_store::AmbrelPendingRemoval{state.host, failed->id}](
                           Send) -> runtime::Awaitable<void> {
      dependencies::get<AmbrelDirectoryClient>()->publishPendingRemoval(removal);
      co_return;
    });
  }
  if (const auto* tapped = std::get_if<Feature::CancelInviteButtonTapped>(&action)) {
    return Effect::run([host = state.host, id = tapped->id](Send send) {
      return cancel_invite(host, id, std::move(send));
    });
  }
  if (const auto* response = std::get_if<Feature::InviteCancelResponse>(&action)) {
    if (response->error) {
      // Every error is shown here, Unreachable included; unlike a guest's removal, a cancellation
      // is not kept as pending. The invite stays in the list.
      state.destination = Feature::cancellation_failed(*response->error);
      return Effect::none();
    }
    if (loaded == nullptr) {
      diagnostics::report_issue("An invite was cancelled in a list that is not loaded");
      return Effect::none();
    }
    erase_id(loaded->people.invites, response->id);
    return Effect::none();
  }
  if (std::holds_alternative<Feature::DoneButtonTapped>(action)) {
    // An empty `dismiss` is resolved to the dependency when the effect runs, not when the reducer
    // is built.
    return Effect::run([dismiss](Send) { return dismiss_feature(dismiss); });
  }
  if (const auto* invite = std::get_if<Feature::InviteAction>(&action)) {
    if (const auto* message = std::get_if<AmbrelInviteFeature::DelegateAction>(&invite->action)) {
      (void)message;  // created and unsentCancelled both change the list
      return load(state);
    }
  }
  return Effect::none();
}

}  // namespace

// The nested invite state is built from the members, as the parameters have been moved from.
// `host`, `hostName` and `offeredServices` must therefore be declared before `invite`.
AmbrelPeopleFeature::State::State(AmbrelAddress host_, std::string hostName_, std::set<AmbrelService> offered,
                                  std::optional<std::string> model_, bool isThisMac_)
    : host(std::move(host_)),
      hostName(std::move(hostName_)),
      offeredServices(std::move(offered)),
      model(std::move(model_)),
      isThisMac(isThisMac_),
      invite(host, hostName, offeredServices),
      directory(ambrel_directory_store::ambrel_directory()) {}

// Reads the directory at each call, so the answer follows its current entries. Host and guest must
// both match: a removal pending for the same guest id on another host does not count. Without a
// directory the answer is false.
bool AmbrelPeopleFeature::State::removal_pending(const Bytes& guest) const {
  if (!directory) return false;
  const auto entries = directory->get();
  return std::any_of(entries.pending_removals.begin(), entries.pending_removals.end(),
                     [&](const auto& r) { return r.address == host && r.guest == guest; });
}

// The Remove button carries the guest's id, so confirming needs no second look at the list.
feature_store::AlertState<AmbrelPeopleFeature::Alert> AmbrelPeopleFeature::removal_confirmation(
    const ambrel_invites::AmbrelHostGuest& guest) {
  return {
      .title = "Remove " + guest.name + "?",
      .message = "They can\u2019t connect anymore, and any session they have open ends now.",
      .buttons = {{"Remove", feature_store::ButtonRole::Destructive, Alert{guest.id}},
                  {"Cancel", feature_store::ButtonRole::Cancel, std::nullopt}},
  };
}

feature_store::AlertState<AmbrelPeopleFeature::Alert> AmbrelPeopleFeature::removal_failed(
    const AmbrelInviteError& error) {
  return {.title = "Couldn\u2019t Remove",
          .message = message(error),
          .buttons = {{"OK", feature_store::ButtonRole::Cancel, std::nullopt}}};
}

feature_store::AlertState<AmbrelPeopleFeature::Alert> AmbrelPeopleFeature::cancellation_failed(
    const AmbrelInviteError& error) {
  return {.title = "Couldn\u2019t Cancel Invite",
          .message = message(error),
          .buttons = {{"OK", feature_store::ButtonRole::Cancel, std::nullopt}}};
}

feature_store::Reducer<AmbrelPeopleFeature::State, AmbrelPeopleFeature::Action> AmbrelPeopleFeature::reducer(
    Dismiss dismiss) {
  // Lets the invite reducer work on `State::invite`. Actions it sends come back wrapped in
  // InviteAction, and a null pointer from the second function marks an action that is not meant
  // for it.
  auto invite_step = feature_store::scope<State, Action, AmbrelInviteFeature::State, AmbrelInviteFeature::Action>(
      [](State& s) -> AmbrelInviteFeature::State& { return s.invite; },
      [](const Action& a) -> const AmbrelInviteFeature::Action* {
        const auto* invite = std::get_if<InviteAction>(&a);
        return invite == nullptr ? nullptr : &invite->action;
      },
      [](AmbrelInviteFeature::Action a) { return Action(InviteAction{std::move(a)}); },
      AmbrelInviteFeature::reducer());
  return [invite_step = std::move(invite_step), dismiss = std::move(dismiss)](State& state,
                                                                             const Action& action) -> Effect {
    // The invite form handles the action first and both effects are kept. For its Created message,
    // the form itself has nothing to do and reduce_people adds the reload.
    Effect effect = invite_step(state, action);
    effect.append(reduce_people(state, action, dismiss));
    // The destination step: an answer to the alert ends it.
    if (std::holds_alternative<DestinationAction>(action)) state.destination.reset();
    if (const auto* note = std::get_if<UnreachableChanged>(&action)) state.unreachable = note->unreachable;
    return effect;
  };
}

}  // namespace ambrel_invites_feature
