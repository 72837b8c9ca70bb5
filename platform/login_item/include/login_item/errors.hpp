#pragma once
// Errors of the login item.

#include "diagnostics/error.hpp"

namespace login_item {

enum class LoginItemErrc {
  HelperMissing = 1,   ///< the helper program is not there (or not executable): nothing to start at login
  InvalidHelperPath,   ///< a helper path that an autostart entry cannot carry (relative, or with a line break)
  Io,                  ///< writing or removing the autostart entry failed (detail: the system's reason)
};
const diagnostics::ErrorDomain& error_domain(LoginItemErrc) noexcept;

}  // namespace login_item
