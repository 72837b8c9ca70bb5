#pragma once
// Reading back the invitation links the share window hands out: the sharing
// web page, "#", and the code in four groups of four letters joined by "-".
// The code is a secret: nothing here logs or reports it.

#include <optional>
#include <string_view>

#include "ambrel_address/ambrel_invitation.hpp"

namespace ambrel_app {

/// The invitation of `link`; none for anything that is not such a link
/// (another page, no or a damaged code). Surrounding blanks are ignored and
/// the code's letters may come in upper case.
std::optional<ambrel_address::AmbrelInvitation> invitation_from_link(std::string_view link);

}  // namespace ambrel_app
