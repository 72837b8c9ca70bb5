// The one object that owns the engine client of the followed account: every
// owner operation on a host (invites, people), every guest operation
// (inspect, redeem, streams, paths) gets the client and the account from it.
//
// An actor: its operations run one at a time on its strand and give it up at
// every wait, so several engine calls may be in flight at once. Callers await
// from any executor and are resumed on their own.
//
// The engine client is bound on first need and shared: callers that arrive
// together share one bind; a failed bind reaches every waiting caller and is
// not kept, so the next call binds again. close_client() forgets the client
// before it waits, so an operation that starts meanwhile binds a fresh one.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "ambrel_core_bindings/objects.hpp"
#include "ambrel_directory_store/records.hpp"
#include "ambrel_invites/ambrel_invites.hpp"
#include "ambrel_presence/ambrel_presence.hpp"
#include "ambrel_streams/ambrel_streams.hpp"
#include "ambrel_hosting/ambrel_accounts.hpp"
#include "ambrel_hosting/ambrel_keys.hpp"
#include "ambrel_hosting/ambrel_switch.hpp"
#include "ambrel_hosting/helper_host.hpp"
#include "ambrel_hosting/hosting_clients.hpp"
#include "ambrel_hosting/hosting_state.hpp"
#include "runtime/actor.hpp"
#include "runtime/clock.hpp"
#include "runtime/notify.hpp"
#include "sync_runtime_models/account.hpp"

namespace user_defaults {
class UserDefaults;
}

namespace ambrel_hosting {

using ambrel_address::AmbrelAddress;
using ambrel_address::AmbrelInvitation;
using ambrel_core_bindings::AmbrelClientProtocol;

/// What the endpoints reach of the engine and the directory.
struct EndpointsEngine {
  /// Binds an engine client for a secret key.
  std::function<runtime::Awaitable<std::shared_ptr<AmbrelClientProtocol>>(Bytes secret_key)> bind;
  /// The key of the host that published the note of an invite code.
  std::function<runtime::Awaitable<Bytes>(std::string code)> invite_host;
  /// The account's directory as it is now.
  std::function<ambrel_directory_store::AmbrelDirectoryEntries()> directory;
  /// The settings the confirmed account is kept in.
  std::shared_ptr<user_defaults::UserDefaults> defaults;
  /// What this computer's hosting service publishes about itself now.
  std::function<std::optional<AmbrelHelperHost>()> published_host;
  /// The reach switch's signal, posted after "ambrelPaused" is written.
  std::shared_ptr<AmbrelSwitch> switch_signal;
  /// Whether this is the stand-alone program, which lists nothing itself.
  bool standalone = true;

  /// The engine library and the process's directory.
  static EndpointsEngine live();
};

class AmbrelEndpoints {
 public:
  /// The process's one instance, on the application pool, made on first use.
  static AmbrelEndpoints& shared();

  AmbrelEndpoints(const runtime::Executor& executor, EndpointsEngine engine);

  /// Follows `account` (none: signed out); a change closes the engine client.
  runtime::Awaitable<void> set_account(std::optional<std::string> account);
  /// The followed account. Before the first account state, the account the
  /// probe given to follow_account() reports now (not kept). AmbrelKeyError
  /// NoAccount without either, or when the probe fails or reports none.
  runtime::Awaitable<std::string> account();
  /// The engine client of the followed account (see above). Throws
  /// AmbrelKeyError (no account, keychain) or the engine's bind failure.
  runtime::Awaitable<std::shared_ptr<AmbrelClientProtocol>> client();
  /// Forgets and closes the engine client; never fails.
  runtime::Awaitable<void> close_client();
  /// The account's group key, made here only on the account's first device
  /// (an empty directory); otherwise AmbrelKeyError GroupKeyNotReceived.
  /// Synchronous; any thread.
  Bytes ensure_group_key(const std::string& account);

  // Invites and people. Fail only with ambrel_invites::AmbrelInviteError.
  runtime::Awaitable<AmbrelInvitation> create(AmbrelAddress host, std::set<ambrel_directory_store::AmbrelService> services,
                                              ambrel_invites::AmbrelGuestAccess access);
  runtime::Awaitable<void> cancel(AmbrelAddress host, AmbrelInvitation invitation);
  runtime::Awaitable<ambrel_invites::AmbrelInviteDetails> inspect(AmbrelInvitation invitation);
  runtime::Awaitable<ambrel_directory_store::AmbrelGuestGrant> redeem(AmbrelInvitation invitation,
                                                                      ambrel_invites::AmbrelInviteDetails details,
                                                                      std::string name);
  runtime::Awaitable<ambrel_invites::AmbrelHostPeople> people(AmbrelAddress host);
  runtime::Awaitable<void> remove_guest(AmbrelAddress host, Bytes guest);
  runtime::Awaitable<void> remove_invite(AmbrelAddress host, Bytes invite);

  // Guest streams. Failures pass on unchanged (AmbrelKeyError, AmbrelError).
  runtime::Awaitable<std::int32_t> open(AmbrelAddress host, std::uint16_t port);
  runtime::Awaitable<ambrel_core_bindings::MediaSession> open_media(AmbrelAddress host, std::uint16_t port,
                                                                    std::uint8_t flows);
  /// The path of the engine client's session to the host; none without a
  /// client (none is bound here), without a path, or on any failure.
  runtime::Awaitable<std::optional<ambrel_presence::AmbrelPath>> path(AmbrelAddress host);

  /// The invite error of any failure of an invite operation.
  static ambrel_invites::AmbrelInviteError invite_error(std::exception_ptr failure);

  // Following the account. Neither fails.
  /// Keeps `probe` (for account() until the first state), then applies each
  /// state of its account (asked again on each of `changes`) until the state
  /// stream ends.
  runtime::Awaitable<void> follow_account(sync_runtime_models::SyncRuntimeAccountProbe probe,
                                          runtime::AsyncStream<AccountChange> changes);
  /// Stores the account (before any wait), closes the client of a replaced
  /// account, and for a confirmed one confirms it (client, group and group
  /// public key items), brings the group public key in step, starts the
  /// delivery loop and the listing of this computer. Signing out cancels the
  /// listing. A failure to bring the key in step is reported as an issue,
  /// except a keychain's refusal in the stand-alone program, whose hosting
  /// attempts say it.
  runtime::Awaitable<void> apply(AmbrelAccountState state);

  // Hosting control, for a program whose sharing helper hosts this computer
  // (the variant inside the main product; the stand-alone program lists
  // nothing and never calls the rest). The helper is a login item
  // (HostingLoginItemClient) and publishes "ambrelHelperHost".
  /// How long hosting() and start_hosting() wait for the helper to publish its host.
  static constexpr std::chrono::seconds kHelperWait{30};
  /// Between looks at "ambrelHelperHost" while waiting.
  static constexpr std::chrono::milliseconds kHelperPoll{500};
  /// The state to show; never fails (a failure is failed(message)).
  runtime::Awaitable<AmbrelHosting> hosting();
  /// Makes sure the group key exists, registers the login item, turns the
  /// switch on, waits for the helper's host and lists this computer at it.
  /// Throws AmbrelKeyError, LoginItemFailure, AmbrelHelperError (Missing,
  /// NeedsApproval, NotHosting) and the cancellation error.
  runtime::Awaitable<AmbrelAddress> start_hosting();
  /// Cancels the listing, unregisters the login item (after the helper's
  /// leave handshake) and withdraws this computer's directory entry when the
  /// helper hosted it for the followed account. Throws LoginItemFailure, and
  /// then withdraws nothing. The switch and "ambrelHelperHost" stay.
  runtime::Awaitable<void> stop_hosting();
  /// Replaces the listing task: once the helper publishes a host for
  /// `account`, this computer is listed at it. Only cancels the old one in
  /// the stand-alone program or while the login item is not active.
  runtime::Awaitable<void> start_listing(std::string account);
  /// The address the helper publishes for `account`, looked for every
  /// kHelperPoll: AmbrelHelperError NotHosting after timeout / kHelperPoll
  /// looks (one with a zero timeout), or never with `indefinitely`.
  runtime::Awaitable<AmbrelAddress> wait_for_helper_host(std::string account, runtime::Duration timeout,
                                                         bool indefinitely);
  /// Lists this computer in the directory at `address` (thisMachine's facts and
  /// the services that answer now). Never fails.
  runtime::Awaitable<void> publish_this_machine(AmbrelAddress address);
  /// Turns the reach switch on (and signals it) when it is off; nothing otherwise.
  runtime::Awaitable<void> clear_pause();
  /// Whether the login item is enabled or waits for approval.
  static bool login_item_is_active();

  // Delivering what waits in the directory: retirements to the hosts that
  // admitted the account's old group, and removals of guests from the
  // account's own hosts. A record goes once its host took it or refused it as
  // invalid; any other failure keeps it for a later pass.
  /// Between passes of the delivery loop.
  static constexpr std::chrono::seconds kDeliveryPass{300};
  /// How soon after this computer's own host starts serving a pass runs, so
  /// a removal made while it was off reaches it.
  static constexpr std::chrono::seconds kOwnHostPass{10};
  /// Starts the delivery loop once: a pass at once, then one kDeliveryPass after each.
  void start_delivering();
  /// One pass; never fails.
  runtime::Awaitable<void> deliver_pending();
  /// This computer's own host serves at `address` now: a pass follows after kOwnHostPass.
  void own_host_serving(AmbrelAddress address);
  /// Replaces the account's group key. The old group's retirement is
  /// published for every granted host first, then the key is replaced and its
  /// public key stored, then the grants are removed, then a pass delivers.
  /// Throws AmbrelKeyError (no account, keychain) and the engine's failure of
  /// the statement before anything changes; a failure to store the new key
  /// leaves the old key and the published retirements, so nothing stays
  /// admitted with a key that is gone.
  runtime::Awaitable<void> reset_keys();

 private:
  struct ClientCreation {
    bool done = false;
    std::shared_ptr<AmbrelClientProtocol> client;
    std::exception_ptr error;
    runtime::Notify notify;
  };

  runtime::Awaitable<std::string> account_on_actor();
  runtime::Awaitable<std::shared_ptr<AmbrelClientProtocol>> client_on_actor();
  runtime::Awaitable<void> create_client(std::shared_ptr<ClientCreation> creation);
  runtime::Awaitable<void> close_client_on_actor();
  runtime::Awaitable<Bytes> group_key_on_actor();
  template <class T>
  runtime::Awaitable<T> invite_operation(runtime::Awaitable<T> body);

  runtime::Awaitable<AmbrelInvitation> create_on_actor(AmbrelAddress host,
                                                       std::set<ambrel_directory_store::AmbrelService> services,
                                                       ambrel_invites::AmbrelGuestAccess access);
  runtime::Awaitable<ambrel_invites::AmbrelInviteDetails> inspect_on_actor(AmbrelInvitation invitation);
  runtime::Awaitable<ambrel_directory_store::AmbrelGuestGrant> redeem_on_actor(
      AmbrelInvitation invitation, ambrel_invites::AmbrelInviteDetails details, std::string name);
  runtime::Awaitable<ambrel_invites::AmbrelHostPeople> people_on_actor(AmbrelAddress host);
  runtime::Awaitable<Bytes> guest_key_on_actor();
  runtime::Awaitable<std::optional<ambrel_presence::AmbrelPath>> path_on_actor(AmbrelAddress host);

  runtime::Awaitable<void> apply_on_actor(AmbrelAccountState state);
  void start_listing_on_actor(const std::string& account);
  runtime::Awaitable<void> listing(std::string account);
  runtime::Awaitable<AmbrelHosting> hosting_on_actor();
  runtime::Awaitable<AmbrelAddress> start_hosting_on_actor();
  runtime::Awaitable<void> stop_hosting_on_actor();
  runtime::Awaitable<void> deliver_on_actor();
  runtime::Awaitable<void> delivery_loop();
  runtime::Awaitable<void> own_host_pass();
  runtime::Awaitable<void> reset_keys_on_actor();

  runtime::Actor actor_;
  EndpointsEngine engine_;
  // On the actor only.
  std::optional<std::string> account_;
  std::shared_ptr<ClientCreation> client_;
  std::optional<runtime::Task<void>> listing_;
  std::optional<sync_runtime_models::SyncRuntimeAccountProbe> account_probe_;
  std::optional<runtime::Task<void>> delivering_;
  std::optional<runtime::Task<void>> own_host_pass_;
};

/// Ports of services, ascending (both: 22, 5900).
std::vector<std::uint16_t> ports_for(const std::set<ambrel_directory_store::AmbrelService>& services);
/// Engine time (seconds since 1970) as a date; a time beyond the latest date
/// (UINT64_MAX among them) gives Date::max().
ambrel_directory_store::Date engine_date(std::uint64_t seconds);

}  // namespace ambrel_hosting
