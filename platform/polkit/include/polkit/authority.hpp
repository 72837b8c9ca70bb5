#pragma once
// Owner authentication through polkit: asks the authority whether this process
// may perform an action, letting polkit's agent prompt the person at the
// computer for their own password (auth_self; nothing is retained).
//
// Threads: any executor; the check runs on the bus connection's strand.
// Cancellation: cancelling the awaiting coroutine withdraws the check
// (CancelCheckAuthorization, so the agent's prompt goes away) and ends the wait
// with the cancellation error.
//
// Results: true only when polkit says the action is authorised; false when the
// person was asked and did not authenticate (dismissed the prompt, or gave a
// wrong password). Everything that kept polkit from asking is an error of
// AuthorityErrc, whose text tells the person what to do: no system bus, no
// polkit on it, an action polkit does not know (the policy file is not
// installed), rules that do not let this session authenticate, or no
// authentication agent to ask. Any other failure of the bus or of polkit is an
// error of dbus::BusErrc.

#include <memory>
#include <string>
#include <string_view>

#include "dbus/bus_connection.hpp"
#include "diagnostics/result.hpp"
#include "runtime/task.hpp"

namespace polkit {

/// Proving that the person at the computer is its owner (any means polkit's agent offers).
inline constexpr std::string_view kAuthenticateAction = "com.brevanolt.kestrune.ambrel.authenticate";
/// The same where the owner's password must be accepted.
inline constexpr std::string_view kAuthenticateOwnerAction = "com.brevanolt.kestrune.ambrel.authenticate-owner";

/// Why polkit could not ask the person at the computer; each text says what to do.
enum class AuthorityErrc {
  NoSystemBus = 1,      ///< there is no system bus to reach polkit on
  NoAuthority,          ///< nothing owns org.freedesktop.PolicyKit1 on the system bus
  ActionNotRegistered,  ///< polkit does not know the action (detail: polkit's message)
  NotAllowed,           ///< polkit's rules give this session no way to authenticate for the action
  NoAgent,              ///< authentication would do, but no agent runs to ask for it
};
const diagnostics::ErrorDomain& error_domain(AuthorityErrc) noexcept;

/// How long a prompt may stay open before the check fails with timedOut.
inline constexpr std::chrono::minutes kPromptTimeout{10};

class Authority {
 public:
  /// An authority reached over `bus`'s system bus (or whichever bus `bus` names);
  /// connections are made on `ex` when a check needs one.
  Authority(dbus::BusAddress bus, runtime::Executor ex);

  /// Asks whether this process may perform `action`; `reason` tells the person
  /// what the authentication is for.
  runtime::Awaitable<diagnostics::Result<bool>> check(std::string action, std::string reason) const;

 private:
  dbus::BusAddress bus_;
  runtime::Executor executor_;
};

}  // namespace polkit
