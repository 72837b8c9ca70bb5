#pragma once
// Errors of the secret store, and the status numbers that stand for them where
// a caller reports keychain failures as numbers.

#include <cstdint>
#include <string>

#include "diagnostics/error.hpp"

namespace secret_service {

enum class SecretErrc {
  Locked = 1,            ///< the item or its collection is Locked and no prompt was allowed
  PromptDismissed,       ///< the person dismissed the unlock prompt
  Duplicate,             ///< several items match where exactly one is needed
  NoDefaultCollection,   ///< the Secret Service has no default collection to create items in
  ServiceFailed,         ///< the Secret Service answered with an error (detail: its message)
  InvalidAttributes,     ///< an attribute the store does not declare, or a text D-Bus cannot carry
  InsecureStore,         ///< a fallback folder or file is not private to this user, or is a link
  CorruptItem,           ///< a fallback file that does not decode (left untouched)
  Io,                    ///< reading or writing a fallback file failed
};
const diagnostics::ErrorDomain& error_domain(SecretErrc) noexcept;

/// The status number of a failure of this store, in the table that keychain
/// clients report (−25308 interaction not allowed, −25299 duplicate item,
/// −128 user cancelled, ...). Errors of other domains give −2070 (internal).
std::int32_t status_code(const diagnostics::Error& error) noexcept;

/// What a status number of that table means, in words for the person at the
/// computer ("the keyring is locked"); a number outside the table is named as
/// an unknown failure with its number.
std::string status_text(std::int32_t status);

/// The number of "no such item", for callers that report a missing item as a status.
inline constexpr std::int32_t kItemNotFoundStatus = -25300;

}  // namespace secret_service
