#include "secret_service/errors.hpp"

namespace secret_service {

const diagnostics::ErrorDomain& error_domain(SecretErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "SecretStoreError",
      {{SecretErrc::locked, "locked", "The keyring is locked."},
       {SecretErrc::promptDismissed, "promptDismissed", "The keyring was not unlocked."},
       {SecretErrc::duplicate, "duplicate", "Several saved secrets match where one was expected."},
       {SecretErrc::noDefaultCollection, "noDefaultCollection", "The keyring service has no default keyring."},
       {SecretErrc::serviceFailed, "serviceFailed", "The keyring service failed."},
       {SecretErrc::invalidAttributes, "invalidAttributes", "The secret's attributes are not valid."},
       {SecretErrc::insecureStore, "insecureStore", "A secret file is not private to this user."},
       {SecretErrc::corruptItem, "corruptItem", "A secret file cannot be read."},
       {SecretErrc::io, "io", "Reading or writing a secret file failed."}}};
  return domain;
}

std::int32_t status_code(const diagnostics::Error& error) noexcept {
  auto code = error.code_as<SecretErrc>();
  if (!code) return -2070;
  switch (*code) {
    case SecretErrc::locked:
      return -25308;  // interaction not allowed
    case SecretErrc::promptDismissed:
      return -128;  // user cancelled
    case SecretErrc::duplicate:
      return -25299;  // duplicate item
    case SecretErrc::noDefaultCollection:
      return -25307;  // no default keychain
    case SecretErrc::serviceFailed:
      return -25291;  // not available
    case SecretErrc::invalidAttributes:
      return -50;  // parameter error
    case SecretErrc::insecureStore:
      return -61;  // write permission error
    case SecretErrc::corruptItem:
      return -26275;  // decode error
    case SecretErrc::io:
      return -36;  // I/O error
  }
  return -2070;
}

}  // namespace secret_service
