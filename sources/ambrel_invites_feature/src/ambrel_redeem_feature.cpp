/*
 * Runs the accepting side of an invitation: it looks up what the invitation offers, takes a name,
 * redeems the invitation and hands on the grant. The reducer changes the state at once and returns
 * an Effect for slow work; inspect and redeem send their outcome back as an action, so answers and
 * failures come in through the same reducer. The phase goes from Inspecting over Inspected to
 * Redeeming, and either response can end it in Failed.
 */
#include "ambrel_invites_feature/ambrel_redeem_feature.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "ambrel_invites_feature/dismiss.hpp"
#include "ambrel_invites_feature/invite_error_message.hpp"
#include "ambrel_presence/ambrel_presence.hpp"
#include "dependencies/dependencies.hpp"
#include "runtime/errors.hpp"

namespace ambrel_invites_feature {

using Feature = AmbrelRedeemFeature;
using Effect = feature_store::Effect<Feature::Action>;
using Send = feature_store::Send<Feature::Action>;

namespace {

runtime::Awaitable<void> inspect(AmbrelInvitation invitation, Send send) {
  std::exception_ptr failure;
  try {
    auto invites = dependencies::get<ambrel_invites::AmbrelInvitesClient>();
    auto details = co_await invites->inspect(invitation);
    send(Feature::InspectResponse{std::move(details)});
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation is passed on as it is; invite_error_of could turn it into an ordinary error, and
  // a cancelled lookup would then show as Failed.
  if (runtime::is_cancellation(failure)) std::rethrow_exception(failure);
  send(Feature::InspectResponse{invite_error_of(failure)});
}

runtime::Awaitable<void> redeem(AmbrelInvitation invitation, AmbrelInviteDetails details, std::string name,
                                Send send) {
  std::exception_ptr failure;
  try {
    auto invites = dependencies::get<ambrel_invites::AmbrelInvitesClient>();
    auto grant = co_await invites->redeem(invitation, details, name);
    // Comes before the send, which moves the grant away. A throw here lands in the catch, so the
    // response then carries an error.
    dependencies::get<ambrel_directory_store::AmbrelDirectoryClient>()->publishGrant(grant);
    send(Feature::RedeemResponse{std::move(grant)});
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (runtime::is_cancellation(failure)) std::rethrow_exception(failure);
  send(Feature::RedeemResponse{invite_error_of(failure)});
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Unicode white space and line breaks other than ASCII, as UTF-8 sequences.
constexpr std::string_view kWideSpaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

// Gives the byte length of one white space character at the front, or 0 when there is none, which
// ends the loop in trimmed. U+00A0 gives 2, U+3000 gives 3.
std::size_t space_at_start(std::string_view s) {
  if (s.empty()) return 0;
  if (is_space(static_cast<unsigned char>(s.front()))) return 1;
  for (auto w : kWideSpaces) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

// Compares whole sequences, so a letter that merely ends in the same byte stays whole: "à" is C3
// A0 and does not match U+00A0, which is C2 A0.
std::size_t space_at_end(std::string_view s) {
  if (s.empty()) return 0;
  if (is_space(static_cast<unsigned char>(s.back()))) return 1;
  for (auto w : kWideSpaces) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

Effect reduce(Feature::State& state, const Feature::Action& action, const AmbrelPeopleFeature::Dismiss& dismiss) {
  if (std::holds_alternative<Feature::Task>(action)) {
    // Once a response has moved the phase on, a further Task does not look the invitation up
    // again.
    if (!std::holds_alternative<Feature::Inspecting>(state.phase)) return Effect::none();
    return Effect::run([invitation = state.invitation](Send send) { return inspect(invitation, std::move(send)); });
  }
  if (const auto* response = std::get_if<Feature::InspectResponse>(&action)) {
    if (const auto* error = std::get_if<AmbrelInviteError>(&response->result)) {
      state.phase = Feature::Failed{*error};
      return Effect::none();
    }
    const auto& details = std::get<AmbrelInviteDetails>(response->result);
    const bool listed = state.directory && state.directory->get().owns_host(details.host);
    bool served = false;
    // The presence client is asked only when the directory has not already settled that the host
    // is one's own.
    if (!listed) {
      const auto served_host = dependencies::get<ambrel_presence::AmbrelPresenceClient>()->thisHost();
      served = served_host && served_host->hostKey() == details.host.hostKey();
    }
    if (listed || served) {
      state.phase = Feature::Failed{AmbrelInviteError(AmbrelInviteError::Case::OwnHost)};
    } else {
      state.phase = Feature::Inspected{details};
    }
    return Effect::none();
  }
  if (std::holds_alternative<Feature::AcceptButtonTapped>(action)) {
    const auto* inspected = std::get_if<Feature::Inspected>(&state.phase);
    if (!state.canAccept() || inspected == nullptr) return Effect::none();
    // A copy, because the next line replaces the phase that `inspected` points into.
    auto details = inspected->details;
    state.phase = Feature::Redeeming{details};
    return Effect::run([invitation = state.invitation, details, name = trimmed(state.name)](Send send) {
      return redeem(invitation, details, name, std::move(send));
    });
  }
  if (const auto* response = std::get_if<Feature::RedeemResponse>(&action)) {
    // The phase stays Redeeming on success; Redeemed goes out as an action that changes nothing
    // here.
    if (const auto* grant = std::get_if<AmbrelGuestGrant>(&response->result)) {
      return Effect::send(Feature::Redeemed{*grant});
    }
    state.phase = Feature::Failed{std::get<AmbrelInviteError>(response->result)};
    return Effect::none();
  }
  if (std::holds_alternative<Feature::CancelButtonTapped>(action)) {
    return Effect::run([dismiss](Send) { return dismiss_feature(dismiss); });
  }
  return Effect::none();
}

}  // namespace

// Strips one character at a time, so mixed runs of ASCII and wide spaces go too. Text of nothing
// but white space becomes empty, which canAccept counts as no name.
std::string trimmed(const std::string& text) {
  std::string_view s = text;
  for (std::size_t n = space_at_start(s); n > 0; n = space_at_start(s)) s.remove_prefix(n);
  for (std::size_t n = space_at_end(s); n > 0; n = space_at_end(s)) s.remove_suffix(n);
  return std::string(s);
}

AmbrelRedeemFeature::State::State(AmbrelInvitation invitation_, std::string name_)
    : invitation(std::move(invitation_)),
      name(std::move(name_)),
      directory(ambrel_directory_store::ambrel_directory()) {}

bool AmbrelRedeemFeature::State::canAccept() const {
  return std::holds_alternative<Inspected>(phase) && !trimmed(name).empty();
}

feature_store::Reducer<AmbrelRedeemFeature::State, AmbrelRedeemFeature::Action> AmbrelRedeemFeature::reducer(
    AmbrelPeopleFeature::Dismiss dismiss) {
  return [dismiss = std::move(dismiss)](State& state, const Action& action) -> Effect {
    // The name is stored before reduce runs, which has no branch of its own for Binding.
    if (const auto* binding = std::get_if<Binding>(&action)) state.name = binding->name;
    return reduce(state, action, dismiss);
  };
}

}  // namespace ambrel_invites_feature
