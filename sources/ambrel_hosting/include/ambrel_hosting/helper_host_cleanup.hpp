// What a previous run left in "ambrelHelperHost". The value outlives a quit,
// SIGTERM or a crash, so a new start would look reachable before it binds
// anything, and after a lost host key it would name a host nobody serves.
#pragma once

#include <string>

namespace user_defaults {
class UserDefaults;
}

namespace ambrel_hosting {

/// At start-up, before any bind: removes the published value of `account`
/// unless it is the address of the account's stored host key (which the
/// coming bind publishes again). Another account's value, and a value that
/// does not decode, are left alone. A keychain that cannot be read counts as
/// no key. Synchronous (one keychain read); returns whether it removed it.
bool clear_stale_helper_host(user_defaults::UserDefaults& defaults, const std::string& account);

}  // namespace ambrel_hosting
