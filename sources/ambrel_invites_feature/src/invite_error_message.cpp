/*
 * Turns whatever an invite call threw into an AmbrelInviteError, and such an error into its text.
 */
#include "ambrel_invites_feature/invite_error_message.hpp"

#include <exception>

namespace ambrel_invites_feature {

using Case = ambrel_invites::AmbrelInviteError::Case;

// One text per case, kept with the error itself.
std::string message(const ambrel_invites::AmbrelInviteError& error) { return error.what(); }

ambrel_invites::AmbrelInviteError invite_error_of(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const ambrel_invites::AmbrelInviteError& e) {
    return e;
  } catch (...) {
  }
  // Reached for a null pointer as well as for a failure of another type.
  return ambrel_invites::AmbrelInviteError(Case::Unreachable);
}

}  // namespace ambrel_invites_feature
