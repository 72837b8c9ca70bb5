#pragma once
// The guest's side of an invite: look at what the invitation offers, type the
// name the owner will see, accept; the host admits the guest and the grant is
// kept in the directory. An invitation that leads to one of the user's own
// hosts (listed in the directory, or the host this computer serves) is refused.
//
// Dependencies: `ambrelInvites` (inspect, redeem), `ambrelDirectory`
// (publishGrant), `ambrelPresence` (thisHost) and, for Cancel, `dismiss`
// unless the reducer is given its own. The grant is published before
// redeemResponse is sent, so the directory holds it when the parent hears
// delegate(redeemed).

#include <optional>
#include <string>
#include <variant>

#include "ambrel_invites_feature/ambrel_people_feature.hpp"

namespace ambrel_invites_feature {

using ambrel_invites::AmbrelGuestGrant;
using ambrel_invites::AmbrelInviteDetails;

struct AmbrelRedeemFeature {
  struct Inspecting {
    friend bool operator==(Inspecting, Inspecting) = default;
  };
  struct Inspected {
    AmbrelInviteDetails details;
    friend bool operator==(const Inspected&, const Inspected&) = default;
  };
  struct Redeeming {
    AmbrelInviteDetails details;
    friend bool operator==(const Redeeming&, const Redeeming&) = default;
  };
  struct Failed {
    AmbrelInviteError error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  using Phase = std::variant<Inspecting, Inspected, Redeeming, Failed>;

  struct State {
    explicit State(AmbrelInvitation invitation, std::string name = {});

    AmbrelInvitation invitation;
    std::string name;
    Phase phase = Inspecting{};
    AmbrelPeopleFeature::Directory directory;

    /// The offer is known and the name is not blank.
    bool canAccept() const;

    friend bool operator==(const State& a, const State& b) {
      return a.invitation == b.invitation && a.name == b.name && a.phase == b.phase && a.directory == b.directory;
    }
  };

  struct Task {
    friend bool operator==(Task, Task) = default;
  };
  /// The name field wrote `name`.
  struct Binding {
    std::string name;
    friend bool operator==(const Binding&, const Binding&) = default;
  };
  struct AcceptButtonTapped {
    friend bool operator==(AcceptButtonTapped, AcceptButtonTapped) = default;
  };
  struct CancelButtonTapped {
    friend bool operator==(CancelButtonTapped, CancelButtonTapped) = default;
  };
  struct InspectResponse {
    std::variant<AmbrelInviteDetails, AmbrelInviteError> result;
    friend bool operator==(const InspectResponse&, const InspectResponse&) = default;
  };
  struct RedeemResponse {
    std::variant<AmbrelGuestGrant, AmbrelInviteError> result;
    friend bool operator==(const RedeemResponse&, const RedeemResponse&) = default;
  };
  /// To the parent: redeemed, and the grant is in the directory.
  struct Redeemed {
    AmbrelGuestGrant grant;
    friend bool operator==(const Redeemed&, const Redeemed&) = default;
  };
  using Action =
      std::variant<Task, Binding, AcceptButtonTapped, CancelButtonTapped, InspectResponse, RedeemResponse, Redeemed>;

  static feature_store::Reducer<State, Action> reducer(AmbrelPeopleFeature::Dismiss dismiss = {});
};

/// `text` without white space and line breaks at either end.
std::string trimmed(const std::string& text);

}  // namespace ambrel_invites_feature
