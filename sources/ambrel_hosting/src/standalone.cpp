/*
 * Starts and runs hosting in the standalone setup. Startup cleans the stored helper host,
 * registers the clients, reads the machine's facts and builds the helper from them; the run then
 * makes the group keys and serves until its two tasks have ended. A separate entry point claims
 * the single-instance lock.
 */
#include "ambrel_hosting/standalone.hpp"

#include "ambrel_hosting/ambrel_installation.hpp"
#include "ambrel_hosting/deployment_notes.hpp"
#include "ambrel_hosting/helper_host_cleanup.hpp"
#include "ambrel_hosting/hosting_clients.hpp"
#include "ambrel_hosting/sharing_clients.hpp"
#include "runtime/errors.hpp"
#include "runtime/task_group.hpp"
#include "this_machine/this_machine.hpp"

namespace ambrel_hosting {

runtime::Awaitable<std::optional<InstanceLock>> claim_instance(runtime::Executor ex) {
  auto claim = InstanceLock::acquire(InstanceLock::default_path(), dbus::BusAddress::session(), std::move(ex));
  co_return co_await std::move(claim);
}

runtime::Awaitable<void> run_standalone(AmbrelHelper& helper, AmbrelEndpoints& endpoints) {
  const auto& account = AmbrelInstallation::standalone_account();
  try {
    ambrel_keys::make_group_keys(account);
  } catch (const AmbrelKeyError&) {
    // A keychain that refuses (a locked keyring) is the hosting attempts' to say: each makes
    // these keys until they exist.
  } catch (const std::exception& e) {
    // Cancellation is not reported as a failure. In both cases the run carries on to the tasks
    // below.
    if (!runtime::is_cancellation(std::current_exception())) ambrel_keys::report_failure(e);
  }
  // The two tasks run side by side, each with its own probe and its own stream of account changes.
  runtime::TaskGroup both(helper.environment().executor);
  both.spawn(endpoints.follow_account(standalone_probe(), ambrel_accounts::account_changes()));
  both.spawn(helper.serve(standalone_probe(), ambrel_accounts::account_changes()));
  auto ended = both.wait();
  co_await std::move(ended);
}

runtime::Awaitable<void> start_standalone(runtime::Executor ex) {
  log_deployment_notes(deployment_notes());
  // Comes before the registration because the presence client reads its host from these same
  // defaults.
  clear_stale_helper_host(*group_defaults(), AmbrelInstallation::standalone_account());
  register_live_sharing_clients();
  auto read = this_machine::ThisMachine::read(this_machine::Sources{}, ex);
  const auto facts = co_await std::move(read);
  prime_this_machine(facts);
  auto environment = AmbrelHostingEnvironment::live(ex, facts.name);
  environment.makes_group_keys = true;
  // Lives in this coroutine's frame and is passed on by reference, so the frame has to stay until
  // the run below has ended.
  AmbrelHelper helper(std::move(environment));
  auto running = run_standalone(helper, AmbrelEndpoints::shared());
  co_await std::move(running);
}

}  // namespace ambrel_hosting
