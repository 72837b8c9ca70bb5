#include "ambrel_hosting/ambrel_helper_error.hpp"

namespace ambrel_hosting {

// Each text ends in a NUL, so what() may hand out its data.
std::string_view AmbrelHelperError::description(Case c) noexcept {
  switch (c) {
    case Case::EndpointClosed:
      return "Kestrune Ambrel stopped reaching the network.";
    case Case::Missing:
      return "Kestrune Ambrel is missing from this copy of Kestrune. Reinstall Kestrune.";
    case Case::NeedsApproval:
      return "Allow Kestrune Ambrel to start at login in your desktop\u2019s settings.";
    case Case::NotHosting:
      return "Kestrune Ambrel didn\u2019t start. Try turning Ambrel off and on again.";
  }
  return "Kestrune Ambrel stopped reaching the network.";
}

}  // namespace ambrel_hosting
