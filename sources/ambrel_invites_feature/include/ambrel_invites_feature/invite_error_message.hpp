#pragma once
// The sentence a person reads for each invite error: one fixed text per case,
// with no detail of the failure behind it. Shown verbatim (not translated)
// by the people list's alerts, the people view and the redeem view.

#include <string>

#include "ambrel_invites/invite_values.hpp"

namespace ambrel_invites_feature {

std::string message(const ambrel_invites::AmbrelInviteError& error);

/// The error an effect reports for a failure: an AmbrelInviteError as it is,
/// anything else as Unreachable.
ambrel_invites::AmbrelInviteError invite_error_of(const std::exception_ptr& failure);

}  // namespace ambrel_invites_feature
