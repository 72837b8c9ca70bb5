// Invites and a host's people, as the application's features see them: the
// client through which the owner creates, cancels and lists invites and
// removes guests and invites, and a guest inspects and redeems an invite.
// Its live value belongs to the hosting side, which registers it; the test
// value reports each call ("Unimplemented: 'AmbrelInvitesClient.create'")
// and fails.
//
// The live value fails only with AmbrelInviteError; callers treat any other
// failure as `Unreachable`. The values it carries are in invite_values.hpp.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "ambrel_invites/invite_values.hpp"
#include "runtime/task.hpp"

namespace ambrel_invites {

struct AmbrelInvitesClient {
  static constexpr std::string_view dependency_key = "ambrelInvites";
  /// The hosting side registers the live value; until it does, using the
  /// client outside a test scope is a programmer error.
  static AmbrelInvitesClient live_value();
  static AmbrelInvitesClient test_value();

  std::function<runtime::Awaitable<AmbrelInvitation>(AmbrelAddress host, std::set<AmbrelService> services,
                                                     AmbrelGuestAccess access)>
      create;
  std::function<runtime::Awaitable<void>(AmbrelAddress host, AmbrelInvitation invitation)> cancel;
  std::function<runtime::Awaitable<AmbrelInviteDetails>(AmbrelInvitation invitation)> inspect;
  std::function<runtime::Awaitable<AmbrelGuestGrant>(AmbrelInvitation invitation, AmbrelInviteDetails details,
                                                     std::string name)>
      redeem;
  std::function<runtime::Awaitable<AmbrelHostPeople>(AmbrelAddress host)> people;
  std::function<runtime::Awaitable<void>(AmbrelAddress host, Bytes guest)> removeGuest;
  std::function<runtime::Awaitable<void>(AmbrelAddress host, Bytes invite)> removeInvite;
};

}  // namespace ambrel_invites
