#include "ambrel_invites_feature/invite_error_message.hpp"

#include <exception>

namespace ambrel_invites_feature {

using Case = ambrel_invites::AmbrelInviteError::Case;

std::string message(const ambrel_invites::AmbrelInviteError& error) {
  switch (error.kind()) {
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
  return "The computer couldn\u2019t be reached. It needs to be awake, with Ambrel on.";
}

ambrel_invites::AmbrelInviteError invite_error_of(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const ambrel_invites::AmbrelInviteError& e) {
    return e;
  } catch (...) {
  }
  return ambrel_invites::AmbrelInviteError(Case::Unreachable);
}

}  // namespace ambrel_invites_feature
