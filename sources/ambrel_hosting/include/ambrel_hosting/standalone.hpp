// The start-up of the stand-alone program, shared by the tray application
// and `kestrune-ambrel --headless`.
//
//   1. claim_instance(): first of all; none means another copy runs, and the
//      caller logs InstanceLock::kAlreadyRunning and exits 1 touching nothing.
//   2. start_standalone(): clears a stale published host, gives the sharing
//      clients their live values, reads this computer's name and runs
//      run_standalone() for the life of the process, with a hosting service
//      that makes the account's group keys (makes_group_keys).
//
// Threads: any executor of the application pool; both block nothing.
#pragma once

#include <optional>

#include "ambrel_hosting/ambrel_endpoints.hpp"
#include "ambrel_hosting/ambrel_helper.hpp"
#include "ambrel_hosting/instance_lock.hpp"
#include "runtime/task.hpp"

namespace ambrel_hosting {

/// The instance lock on the user's runtime directory and session bus.
runtime::Awaitable<std::optional<InstanceLock>> claim_instance(runtime::Executor ex);

/// Makes sure the fixed account's group key and group public key exist (a
/// keychain's refusal is left to the hosting attempts, which make them until
/// they exist and say why they cannot; any other failure is reported as an
/// issue, a cancellation dropped; start-up goes on either way), then follows
/// the fixed account with the endpoints and the serve loop side by side.
/// Returns only when both have ended, which nothing in the program makes
/// happen.
runtime::Awaitable<void> run_standalone(AmbrelHelper& helper, AmbrelEndpoints& endpoints);

/// Steps 2 of the start-up above, on `ex`.
runtime::Awaitable<void> start_standalone(runtime::Executor ex);

}  // namespace ambrel_hosting
