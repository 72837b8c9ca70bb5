#pragma once
// The people of one host: the guests who redeemed an invite and the invites
// not yet opened. Loads them through the invites client, removes a guest after
// a confirmation, cancels a pending invite, records a removal that could not
// reach the host as pending in the directory, embeds invite creation and
// reloads after an invite was created or withdrawn, and whenever its presenter
// says the host's people changed.
//
// Dependencies: `ambrelInvites` (people, removeGuest, removeInvite),
// `ambrelDirectory` (publishPendingRemoval) and, for the close button,
// `dismiss` unless the reducer is given its own.
//
// Every effect reads the host as it stood when it started and delivers one
// action (the pending-removal and close effects none). Loads are not
// serialised: the answer that arrives last decides. Nothing here cancels an
// effect; the store does when it goes away.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "ambrel_directory_store/directory.hpp"
#include "ambrel_invites_feature/ambrel_invite_feature.hpp"
#include "dependencies/shared_value.hpp"

namespace ambrel_invites_feature {

using ambrel_invites::AmbrelHostPeople;
using ambrel_invites::Bytes;

struct AmbrelPeopleFeature {
  struct LoadFailed {
    AmbrelInviteError error;
    friend bool operator==(const LoadFailed&, const LoadFailed&) = default;
  };
  struct Loaded {
    AmbrelHostPeople people;
    friend bool operator==(const Loaded&, const Loaded&) = default;
  };
  struct NotLoaded {
    friend bool operator==(NotLoaded, NotLoaded) = default;
  };
  /// The list and how far its loading got ("loading" is NotLoaded).
  using Loading = std::variant<LoadFailed, Loaded, NotLoaded>;

  /// The confirming button's action: remove this guest.
  struct Alert {
    Bytes removeConfirmed;
    friend bool operator==(const Alert&, const Alert&) = default;
  };

  using Directory = std::shared_ptr<dependencies::SharedValue<ambrel_directory_store::AmbrelDirectoryEntries>>;

  struct State {
    State(AmbrelAddress host, std::string hostName, std::set<AmbrelService> offeredServices,
          std::optional<std::string> model, bool isThisMac);

    AmbrelAddress host;
    std::string hostName;
    std::set<AmbrelService> offeredServices;
    std::optional<std::string> model;
    bool isThisMac = false;
    AmbrelInviteFeature::State invite;
    Loading people = NotLoaded{};
    std::optional<feature_store::AlertState<Alert>> destination;
    /// The directory, for the view (the reducer never reads it).
    Directory directory;
    /// Why no other computer can reach this one (its deployment names no servers, its relay
    /// accepts no relay connection, the discovery relay does not answer), shown as one line;
    /// none when nothing is known against it.
    std::optional<std::string> unreachable;
    /// Which of the services a host offers are not offered for want of a server on this computer,
    /// and what to do, shown as one line; none when nothing is missing. Set at creation.
    std::optional<std::string> missingServices;

    /// Whether the directory holds a removal of this guest that has not reached the host.
    bool removal_pending(const Bytes& guest) const;

    friend bool operator==(const State& a, const State& b) {
      return a.host == b.host && a.hostName == b.hostName && a.offeredServices == b.offeredServices &&
             a.model == b.model && a.isThisMac == b.isThisMac && a.invite == b.invite && a.people == b.people &&
             a.destination == b.destination && a.directory == b.directory && a.unreachable == b.unreachable &&
             a.missingServices == b.missingServices;
    }
  };

  struct CancelInviteButtonTapped {
    Bytes id;
    friend bool operator==(const CancelInviteButtonTapped&, const CancelInviteButtonTapped&) = default;
  };
  struct DestinationAction {
    feature_store::PresentationAction<Alert> action;
    friend bool operator==(const DestinationAction&, const DestinationAction&) = default;
  };
  struct GuestRemoved {
    Bytes id;
    friend bool operator==(const GuestRemoved&, const GuestRemoved&) = default;
  };
  struct InviteAction {
    AmbrelInviteFeature::Action action;
    friend bool operator==(const InviteAction&, const InviteAction&) = default;
  };
  struct InviteCancelResponse {
    Bytes id;
    std::optional<AmbrelInviteError> error;  ///< none: cancelled
    friend bool operator==(const InviteCancelResponse&, const InviteCancelResponse&) = default;
  };
  struct PeopleResponse {
    std::variant<AmbrelHostPeople, AmbrelInviteError> result;
    friend bool operator==(const PeopleResponse&, const PeopleResponse&) = default;
  };
  struct RemoveButtonTapped {
    Bytes id;
    friend bool operator==(const RemoveButtonTapped&, const RemoveButtonTapped&) = default;
  };
  struct RemoveFailed {
    Bytes id;
    AmbrelInviteError error;
    friend bool operator==(const RemoveFailed&, const RemoveFailed&) = default;
  };
  struct DoneButtonTapped {
    friend bool operator==(DoneButtonTapped, DoneButtonTapped) = default;
  };
  struct Task {
    friend bool operator==(Task, Task) = default;
  };
  /// The host's people changed elsewhere (a guest redeemed an invite, say): load them again.
  struct PeopleChanged {
    friend bool operator==(PeopleChanged, PeopleChanged) = default;
  };
  /// What keeps other computers from reaching this one changed (see State::unreachable).
  struct UnreachableChanged {
    std::optional<std::string> unreachable;
    friend bool operator==(const UnreachableChanged&, const UnreachableChanged&) = default;
  };
  using Action = std::variant<CancelInviteButtonTapped, DestinationAction, GuestRemoved, InviteAction,
                              InviteCancelResponse, PeopleResponse, RemoveButtonTapped, RemoveFailed,
                              DoneButtonTapped, Task, PeopleChanged, UnreachableChanged>;

  using Dismiss = std::function<runtime::Awaitable<void>()>;

  /// The invite step, the people reducer, then the destination step. `dismiss`
  /// closes whatever shows the list; without one, the `dismiss` dependency.
  static feature_store::Reducer<State, Action> reducer(Dismiss dismiss = {});

  static feature_store::AlertState<Alert> removal_confirmation(const ambrel_invites::AmbrelHostGuest& guest);
  static feature_store::AlertState<Alert> removal_failed(const AmbrelInviteError& error);
  static feature_store::AlertState<Alert> cancellation_failed(const AmbrelInviteError& error);
};

}  // namespace ambrel_invites_feature
