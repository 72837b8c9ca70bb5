/*
 * Gives each SecretErrc its name and sentence, and translates between these errors and keychain
 * status numbers. status_code turns an error into a number and status_text turns a number into
 * words, so a caller that keeps only the number can still explain it. The two switches have to be
 * kept in step: a code added to the first without a text in the second would be described as an
 * unknown failure.
 */
#include "secret_service/errors.hpp"

namespace secret_service {

const diagnostics::ErrorDomain& error_domain(SecretErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "SecretStoreError",
      {{SecretErrc::Locked, "locked", "The keyring is locked."},
       {SecretErrc::PromptDismissed, "promptDismissed", "The keyring was not unlocked."},
       {SecretErrc::Duplicate, "duplicate", "Several saved secrets match where one was expected."},
       {SecretErrc::NoDefaultCollection, "noDefaultCollection", "The keyring service has no default keyring."},
       {SecretErrc::ServiceFailed, "serviceFailed", "The keyring service failed."},
       {SecretErrc::InvalidAttributes, "invalidAttributes", "The secret's attributes are not valid."},
       {SecretErrc::InsecureStore, "insecureStore", "A secret file is not private to this user."},
       {SecretErrc::CorruptItem, "corruptItem", "A secret file cannot be read."},
       {SecretErrc::Io, "io", "Reading or writing a secret file failed."}}};
  return domain;
}

std::int32_t status_code(const diagnostics::Error& error) noexcept {
  auto code = error.code_as<SecretErrc>();
  // An error of another domain has no SecretErrc, so its cause is reduced to the general internal
  // number.
  if (!code) return -2070;
  switch (*code) {
    case SecretErrc::Locked:
      return -25308;  // interaction not allowed
    case SecretErrc::PromptDismissed:
      return -128;  // user cancelled
    case SecretErrc::Duplicate:
      return -25299;  // duplicate item
    case SecretErrc::NoDefaultCollection:
      return -25307;  // no default keychain
    case SecretErrc::ServiceFailed:
      return -25291;  // not available
    case SecretErrc::InvalidAttributes:
      return -50;  // parameter error
    case SecretErrc::InsecureStore:
      return -61;  // write permission error
    case SecretErrc::CorruptItem:
      return -26275;  // decode error
    case SecretErrc::Io:
      return -36;  // I/O error
  }
  // Reached only by a value that is none of the enumerators. There is no default case, which lets
  // compilers warn when a new enumerator is left out.
  return -2070;
}

std::string status_text(std::int32_t status) {
  switch (status) {
    case -25308:
      return "the keyring is locked";
    case -128:
      return "the keyring was not unlocked";
    case -25299:
      return "the item is there already";
    // status_code never gives this number; it comes from callers that report a missing item
    // through kItemNotFoundStatus.
    case -25300:
      return "the item is not there";
    case -25307:
      return "the keyring service has no default keyring";
    case -25291:
      return "the keyring service failed";
    case -50:
      return "the item's attributes are not valid";
    case -61:
      return "a secret file is not private to this user";
    case -26275:
      return "a secret file cannot be read";
    case -36:
      return "reading or writing a secret file failed";
    case -2070:
      return "an internal failure";
  }
  return "an unknown failure (status " + std::to_string(status) + ")";
}

}  // namespace secret_service
