#pragma once
// Invite creation: the services and the access period of the next invite, the
// confirmation before an invite that lasts until the guest is removed, the
// owner's authentication, the creation through the invites client, the
// invitation while it is being handed out, and its withdrawal when it was
// never sent.
//
// Dependencies: `ambrelInvites` (create, cancel) and `localAuthentication`
// (authenticateOwner). The reducer runs on the store's thread; its effects
// work on a copy of the state taken when the invite started, so a change of
// the choices meanwhile does not reach an invite under way. No effect is ever
// cancelled by an action: a creation ends in authenticationDeclined or
// createResponse, a withdrawal in delegate(unsentCancelled).
//
// An owner who refuses the prompt goes back to choosing without a word. When
// the prompt could not be shown at all (the authentication client threw), the
// creation logs one line and authenticationDeclined carries a sentence that
// says what to do, kept in `authenticationProblem` until the next invite starts.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "ambrel_invites/ambrel_invites.hpp"
#include "diagnostics/error.hpp"
#include "feature_store/alert.hpp"
#include "feature_store/effect.hpp"

namespace ambrel_invites_feature {

using ambrel_invites::AmbrelAddress;
using ambrel_invites::AmbrelGuestAccess;
using ambrel_invites::AmbrelInvitation;
using ambrel_invites::AmbrelInviteError;
using ambrel_invites::AmbrelService;

struct AmbrelInviteFeature {
  /// Where creation stands.
  struct Created {
    AmbrelInvitation invitation;
    friend bool operator==(const Created&, const Created&) = default;
  };
  struct Failed {
    AmbrelInviteError error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Choosing {
    friend bool operator==(Choosing, Choosing) = default;
  };
  struct Creating {
    friend bool operator==(Creating, Creating) = default;
  };
  using Phase = std::variant<Created, Failed, Choosing, Creating>;

  /// The confirming button's action.
  enum class Alert { UntilRemovedConfirmed };

  /// Messages to the parent.
  enum class Delegate {
    Created,          ///< an invitation exists: reload the people
    UnsentCancelled,  ///< an invitation never sent was withdrawn: reload as well
  };

  struct State {
    /// Starts choosing, for one day, with screen sharing when offered (else what is offered).
    State(AmbrelAddress host, std::string hostName, std::set<AmbrelService> offeredServices);

    AmbrelAddress host;
    std::string hostName;
    std::set<AmbrelService> offeredServices;
    AmbrelGuestAccess access = AmbrelGuestAccess::OneDay;
    std::optional<feature_store::AlertState<Alert>> alert;
    Phase phase = Choosing{};
    std::set<AmbrelService> services;
    /// Why the owner's password could not be asked for at the last start, for the view to show.
    std::optional<std::string> authenticationProblem;

    /// Services chosen, and not creating or handing out an invite.
    bool canCreate() const;
    /// The invitation being handed out, if any.
    std::optional<AmbrelInvitation> sharing() const;

    friend bool operator==(const State&, const State&) = default;
  };

  // Actions, one type each.
  struct AlertAction {
    feature_store::PresentationAction<Alert> action;
    friend bool operator==(const AlertAction&, const AlertAction&) = default;
  };
  /// A view's binding wrote a field: the access period or the services.
  struct Binding {
    std::variant<AmbrelGuestAccess, std::set<AmbrelService>> value;
    friend bool operator==(const Binding&, const Binding&) = default;
  };
  struct CreateResponse {
    std::variant<AmbrelInvitation, AmbrelInviteError> result;
    friend bool operator==(const CreateResponse&, const CreateResponse&) = default;
  };
  struct DelegateAction {
    Delegate message;
    friend bool operator==(const DelegateAction&, const DelegateAction&) = default;
  };
  struct SharingChanged {
    std::optional<AmbrelInvitation> invitation;
    friend bool operator==(const SharingChanged&, const SharingChanged&) = default;
  };
  /// The owner was not confirmed; `problem` when nobody could be asked.
  struct AuthenticationDeclined {
    std::optional<std::string> problem;
    friend bool operator==(const AuthenticationDeclined&, const AuthenticationDeclined&) = default;
  };
  struct Sent {
    friend bool operator==(Sent, Sent) = default;
  };
  struct ShareButtonTapped {
    friend bool operator==(ShareButtonTapped, ShareButtonTapped) = default;
  };
  using Action = std::variant<AlertAction, Binding, CreateResponse, DelegateAction, SharingChanged,
                              AuthenticationDeclined, Sent, ShareButtonTapped>;

  /// The reducer: the binding step, the invite reducer, then the alert step.
  static feature_store::Reducer<State, Action> reducer();

  /// "invite someone to <hostName>"
  static std::string authentication_reason(const std::string& hostName);
  /// What the owner reads when their password could not be asked for: polkit's
  /// own sentence for its reasons (polkit::AuthorityErrc), else a generic one
  /// around the failure's text.
  static std::string authentication_problem(const diagnostics::Error& error);
  static std::string authentication_problem(std::string_view why);
  /// The confirmation shown before an invite until removed.
  static feature_store::AlertState<Alert> until_removed_alert(const std::string& hostName);
};

}  // namespace ambrel_invites_feature
