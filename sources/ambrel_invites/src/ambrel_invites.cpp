/*
 * Implements the invite values and the client's two default values. Access periods become seconds,
 * people and invites are looked up by id, and each failure case gets its sentence for the user.
 * The client does no work here: its live default throws until a real one is registered, and its
 * test default fails in every operation.
 */
#include "ambrel_invites/ambrel_invites.hpp"

#include <algorithm>
#include <stdexcept>

#include "dependencies/unimplemented.hpp"

namespace ambrel_invites {

std::optional<std::uint64_t> access_seconds(AmbrelGuestAccess access) {
  switch (access) {
    case AmbrelGuestAccess::OneDay:
      return 86400;
    case AmbrelGuestAccess::OneWeek:
      return 604800;
    case AmbrelGuestAccess::UntilRemoved:
      return std::nullopt;
  }
  return std::nullopt;
}

// Returns the first match or null. The pointer leads into the vector, so it is valid only until
// the list is changed or destroyed.
const AmbrelHostGuest* AmbrelHostPeople::guest(const Bytes& id) const {
  const auto it = std::find_if(guests.begin(), guests.end(), [&](const auto& g) { return g.id == id; });
  return it == guests.end() ? nullptr : &*it;
}

const AmbrelPendingInvite* AmbrelHostPeople::invite(const Bytes& id) const {
  const auto it = std::find_if(invites.begin(), invites.end(), [&](const auto& i) { return i.id == id; });
  return it == invites.end() ? nullptr : &*it;
}

// The texts are string literals, so the pointer outlives the error and nothing here can throw.
const char* AmbrelInviteError::what() const noexcept {
  switch (case_) {
    case Case::NotFound:
      return "This invite was already used or has expired. Ask for a new one.";
    case Case::NotOwner:
      return "Only the computer\u2019s owner can do that.";
    case Case::OwnHost:
      return "This is one of your own computers. It\u2019s already in your Ambrel section.";
    case Case::RateLimited:
      return "Too many people tried invites at this computer just now. Try again in a minute.";
    case Case::Unreachable:
      return "The computer couldn\u2019t be reached. It needs to be awake, with Ambrel on.";
    case Case::NoKey:
      return "Ambrel needs this computer\u2019s keyring unlocked to keep its keys.";
  }
  return "";
}

AmbrelInvitesClient AmbrelInvitesClient::live_value() {
  throw std::logic_error("the hosting side registers the live value of AmbrelInvitesClient");
}

// Designated initialisers must follow the order of declaration. A member left out would be an
// empty function that throws std::bad_function_call, without a report naming the operation.
AmbrelInvitesClient AmbrelInvitesClient::test_value() {
  constexpr const char* kClient = "AmbrelInvitesClient";
  return {
      .create = dependencies::unimplemented_failing(kClient, "create"),
      .cancel = dependencies::unimplemented_failing(kClient, "cancel"),
      .inspect = dependencies::unimplemented_failing(kClient, "inspect"),
      .redeem = dependencies::unimplemented_failing(kClient, "redeem"),
      .people = dependencies::unimplemented_failing(kClient, "people"),
      .removeGuest = dependencies::unimplemented_failing(kClient, "removeGuest"),
      .removeInvite = dependencies::unimplemented_failing(kClient, "removeInvite"),
  };
}

}  // namespace ambrel_invites
