// The hosting service: hosts this computer with an engine host while the
// owner keeps the reach switch on, for the account the probe confirms.
//
// serve() follows the account: each confirmed account gets one hosting task
// (host()), and a change stops that task completely before the next starts.
// host() is a loop of attempts: wait for the switch, bind a host with the
// account's host key, publish its address as "ambrelHelperHost", and run
// eight duties until the host stops serving:
//   1. serve ports 22 and 5900 (media 5900) under this computer's name; its
//      end ends the attempt with AmbrelHelperError EndpointClosed
//   2. hand the owner group (the group public key) to the host at once and
//      every 60 s when it changed, and report each hand-over
//      (people_changes.hpp); the kept guests once per host. Where the
//      environment says so (the stand-alone program), each pass first makes
//      the account's group key and its public key when they are missing, so
//      that they are made, like the host key, until they exist (a refusal is
//      "Ambrel could not make its owner key: ...", and the pass hands nothing
//      over)
//   3. keep the host's guest list in the keychain and report each change
//      (people_changes.hpp)
//   4. mirror the open sessions into "ambrelOpenSessions" and notify; each
//      notice is one line, "Session opened: <who> <what> (<service>)" or
//      "Session closed: <who> has disconnected (<service>)", so a session (a
//      person on a service, from their first connection to their last) has
//      one of each
//   5. on switch-off announce the leaving and close the host
//   6. log the host's events (each admitted connection at the debug level)
//   7. sleep and wake: announce the leaving before a sleep is allowed, and
//      this computer again after waking (retried every 10 s)
//   8. keep alive; close the host when the attempt is cancelled
// Beside the duties, every 30 s an attempt asks its host what keeps other
// computers from reaching it: no relay connection (none answered, or the home
// relay accepts no relay connection; "Ambrel could not reach any relay; ...")
// and a discovery relay that does not take its address ("Ambrel could not
// publish this computer on the discovery relay; ..."). Each is logged once per
// attempt, and both stand as one sentence in ReachNotes for the share window
// until they are mended or the attempt ends. The engine keeps trying; other
// computers find this one only through its relay, so none connects until a
// relay accepts it.
// Beside the duties, once its host serves, an attempt asks which local
// services answer (local_services.hpp) and logs the ones that do not, one
// notice; a probe that fails is one error line, and hosting goes on.
// An attempt that the switch duty ended, or that ends while the switch is
// off, waits quietly for the switch (at once when it is on again); any other
// end is logged ("Ambrel could not host: ...") and retried after 60 s, and
// stands in ReachNotes::hosting_failure() (with what to do) until a host
// serves again or the switch is turned off. Every wait is on the runtime clock.
//
// Threads: the operations run on the environment's executor (children on
// strands of it); a cancelled task ends promptly, closes its host and clears
// what it published.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ambrel_core_bindings/objects.hpp"
#include "ambrel_hosting/ambrel_accounts.hpp"
#include "ambrel_hosting/ambrel_keys.hpp"
#include "ambrel_hosting/ambrel_switch.hpp"
#include "ambrel_hosting/people_changes.hpp"
#include "ambrel_hosting/serving.hpp"
#include "ambrel_hosting/session_notices.hpp"
#include "ambrel_hosting/shared_state.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/result.hpp"
#include "power/system_power.hpp"
#include "runtime/task.hpp"
#include "sync_runtime_models/account.hpp"

namespace ambrel_hosting {

/// Sleep and wake as the power duty reads them; one consumer.
struct PowerEvents {
  std::function<runtime::Awaitable<std::optional<power::SystemPower::Event>>()> next;
};

/// What the hosting service works with.
struct AmbrelHostingEnvironment {
  runtime::Executor executor;
  std::shared_ptr<user_defaults::UserDefaults> defaults;
  std::shared_ptr<AmbrelSwitch> switch_signal;
  /// Binds an engine host for a 32-byte secret key.
  std::function<runtime::Awaitable<std::shared_ptr<ambrel_core_bindings::AmbrelHostProtocol>>(Bytes secret_key)> bind;
  /// The name this computer is served under.
  std::string host_name;
  AmbrelSessionNoticeClient notices;
  /// Sleep and wake, or why they cannot be followed.
  std::function<runtime::Awaitable<diagnostics::Result<PowerEvents>>()> power_events;
  /// The local services that answer now (local_services.hpp); unset: not asked.
  std::function<runtime::Awaitable<std::set<ambrel_directory_store::AmbrelService>>()> answering_services;
  /// Told each time a host of this computer starts serving, with its address.
  std::function<void(const ambrel_address::AmbrelAddress&)> serving_started;
  /// Whether the owner-group duty makes the account's group key and its public key when they
  /// are missing (ambrel_keys::make_group_keys): the stand-alone program, the account's only
  /// device. Elsewhere the group key comes from the account's other devices.
  bool makes_group_keys = false;
  /// How long a host may take to reach a relay before the attempt says it has not, and how often
  /// it asks again; none: AmbrelHelper::kRelayWait. Only tests that run the program as a process
  /// shorten it (KR_TEST_RELAY_WAIT_MS, read by live()).
  std::optional<std::chrono::milliseconds> relay_wait;
  /// How long the service waits after an attempt that failed or ended before the next one; none:
  /// AmbrelHelper::kRetry. Only tests shorten it (KR_TEST_RETRY_MS, read by live()).
  std::optional<std::chrono::milliseconds> retry;
  OpenSessions* open_sessions = &OpenSessions::shared();
  PeopleChanges* people_changes = &PeopleChanges::shared();
  Serving* serving = &Serving::shared();

  /// The engine, the session and system buses, the group defaults and the
  /// process's shared values, under `host_name`, on `executor`.
  static AmbrelHostingEnvironment live(runtime::Executor executor, std::string host_name);
};

class AmbrelHelper {
 public:
  /// Between failed attempts.
  static constexpr std::chrono::seconds kRetry{60};
  /// Between passes of the owner-group duty.
  static constexpr std::chrono::seconds kOwnerGroupPass{60};
  /// Between wake announcements that failed.
  static constexpr std::chrono::seconds kWakeRetry{10};
  /// The keep-alive duty's period.
  static constexpr std::chrono::seconds kKeepAlive{3600};
  /// How long a host may take to reach a relay (and the discovery relay) before the attempt says
  /// it has not; and how often it asks again.
  static constexpr std::chrono::seconds kRelayWait{30};
  /// The screen-sharing port, which carries media.
  static constexpr std::uint16_t kMediaPort = 5900;

  explicit AmbrelHelper(AmbrelHostingEnvironment environment);

  /// Hosts for each confirmed account of `probe` (asked again on each of
  /// `changes`), one hosting task at a time, until the state stream ends.
  /// Each confirmation records the account and drops other accounts' host
  /// and guests items first. Never fails; cancelling it ends the hosting task
  /// before it ends.
  runtime::Awaitable<void> serve(sync_runtime_models::SyncRuntimeAccountProbe probe,
                                 runtime::AsyncStream<AccountChange> changes);

  /// Hosts for `account` until cancelled; then clears "ambrelHelperHost" if
  /// it names this account. Never fails but by its cancellation.
  runtime::Awaitable<void> host(std::string account);

  /// The entry of the variant inside the main product, where this program is
  /// the product's sharing helper (the stand-alone program never runs it):
  /// serve() for the cloud account, answering leave requests meanwhile (see
  /// below) on the session bus. Returns when serve() returns.
  runtime::Awaitable<void> run();
  /// run() with its parts given. The leave listener registers for "leave" on
  /// `bus` before serving starts; each request, in turn, announces the
  /// leaving (bounded, never failing) and then posts "left", which the
  /// login item's unregister() waits for. The listener ends with serve().
  runtime::Awaitable<void> run(sync_runtime_models::SyncRuntimeAccountProbe probe,
                               runtime::AsyncStream<AccountChange> changes, dbus::BusAddress bus);

  /// The logger of the hosting service (subsystem "com.brevanolt.kestrune", category "Ambrel").
  static const diagnostics::Logger& logger();

  const AmbrelHostingEnvironment& environment() const { return env_; }

 private:
  runtime::Awaitable<void> attempts(std::string account);
  runtime::Awaitable<void> serve_ports(std::shared_ptr<ambrel_core_bindings::AmbrelHostProtocol> host);
  runtime::Awaitable<void> owner_groups(std::shared_ptr<ambrel_core_bindings::AmbrelHostProtocol> host,
                                        std::string account);
  runtime::Awaitable<void> kept_guests(std::shared_ptr<ambrel_core_bindings::AmbrelHostProtocol> host,
                                       std::string account);
  runtime::Awaitable<void> open_sessions(std::shared_ptr<ambrel_core_bindings::AmbrelHostProtocol> host);
  runtime::Awaitable<void> switch_off(std::shared_ptr<ambrel_core_bindings::AmbrelHostProtocol> host,
                                      std::shared_ptr<bool> switched_off);
  runtime::Awaitable<void> host_events(std::shared_ptr<ambrel_core_bindings::AmbrelHostProtocol> host);
  runtime::Awaitable<void> sleep_and_wake(std::shared_ptr<ambrel_core_bindings::AmbrelHostProtocol> host);
  runtime::Awaitable<void> keep_alive(std::shared_ptr<ambrel_core_bindings::AmbrelHostProtocol> host);
  runtime::Awaitable<void> relay_reach(std::shared_ptr<ambrel_core_bindings::AmbrelHostProtocol> host);
  runtime::Awaitable<void> local_services();
  /// Between attempts: kRetry, or the environment's shorter wait.
  runtime::Duration retry() const { return env_.retry.value_or(kRetry); }

  AmbrelHostingEnvironment env_;
  /// Whether the lack of sleep and wake was said (attempts run one after another).
  bool power_said_ = false;
};

/// The probe of the stand-alone program: always the fixed account of this computer.
sync_runtime_models::SyncRuntimeAccountProbe standalone_probe();

}  // namespace ambrel_hosting
