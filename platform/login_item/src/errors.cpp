/*
 * Ties each LoginItemErrc value to a short name and a readable sentence, in one domain object
 * built on the first call and returned by reference afterwards.
 */
#include "login_item/errors.hpp"

namespace login_item {

const diagnostics::ErrorDomain& error_domain(LoginItemErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "LoginItemError",
      {{LoginItemErrc::HelperMissing, "helperMissing", "The sharing helper program is not installed."},
       {LoginItemErrc::InvalidHelperPath, "invalidHelperPath", "The sharing helper's path cannot be started at login."},
       {LoginItemErrc::Io, "io", "The login item could not be changed."}}};
  return domain;
}

}  // namespace login_item
