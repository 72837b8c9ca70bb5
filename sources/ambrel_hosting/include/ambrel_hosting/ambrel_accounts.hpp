// The account that hosting and the endpoints act for, followed through a
// probe: a stream of states that reports a state only when it differs from
// the last one, and the confirmation that keeps the confirmed account and
// drops the keys of an account it replaces.
//
// The probe is asked at once, on every account-change event, and every 60
// seconds (the runtime clock) while it has no answer (unavailable or failed);
// once it has answered, only change events ask it again. Unavailable and
// failing probes report nothing. At most the newest 8 unhandled reasons to
// ask are kept.
//
// Threads: states() and account_changes() from any thread; each stream has
// one consumer. confirm() blocks its thread for the keychain.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ambrel_hosting/ambrel_keys.hpp"
#include "runtime/stream.hpp"
#include "sync_runtime_models/account.hpp"

namespace user_defaults {
class UserDefaults;
}

namespace ambrel_hosting {

/// What the consumers of the account see: a confirmed account, or signed out.
struct AmbrelAccountState {
  /// The confirmed account; none: signed out.
  std::optional<sync_runtime_models::SyncRecipientFingerprint> confirmed;

  static AmbrelAccountState confirmed_as(sync_runtime_models::SyncRecipientFingerprint f) { return {std::move(f)}; }
  static AmbrelAccountState signed_out() { return {}; }
  bool operator==(const AmbrelAccountState&) const = default;
};

/// A bare event: something may have changed.
using AccountChange = std::monostate;

namespace ambrel_accounts {

/// The retry period while the probe has no answer.
inline constexpr std::chrono::seconds kRetryInterval{60};
/// The reasons to ask that are kept unhandled.
inline constexpr std::size_t kTriggerBuffer = 8;

/// The system's account-change events. This build has no cloud account, so
/// the stream never yields; it ends when its consumer drops it.
runtime::AsyncStream<AccountChange> account_changes();

/// The states of `probe`'s account; the work runs on `ex` from now until the
/// consumer drops the stream (then it is cancelled). The stream ends when the
/// work ends.
runtime::AsyncStream<AmbrelAccountState> states(runtime::Executor ex, sync_runtime_models::SyncRuntimeAccountProbe probe,
                                                runtime::AsyncStream<AccountChange> changes);

/// Records `account` as confirmed in "ambrelConfirmedAccount". When another
/// account was confirmed before, first deletes the `items` of every account
/// but this one; a failure of that is reported as an issue and confirmation
/// goes on. The same account again writes and deletes nothing. Never throws.
void confirm(user_defaults::UserDefaults& defaults, const std::string& account,
             const std::vector<AmbrelKeyItem>& items);

}  // namespace ambrel_accounts
}  // namespace ambrel_hosting
