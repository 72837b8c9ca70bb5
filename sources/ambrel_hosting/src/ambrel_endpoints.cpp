/*
 * Carries out the account's client side: invites, the people of a host, guest streams and the path
 * to a host. Public operations hand a coroutine to one actor, where the followed account and the
 * client are read and changed; the `_on_actor` methods already run there and await each other
 * directly. One client is bound on first need, shared by its callers and closed when the account
 * changes. Invite operations turn their failures into AmbrelInviteError, while streams pass key
 * and engine errors on as they are. The engine, directory and settings come in through
 * EndpointsEngine, so they can be replaced.
 */
#include "ambrel_hosting/ambrel_endpoints.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ambrel_directory_store/directory.hpp"
#include "ambrel_hosting/ambrel_installation.hpp"
#include "ambrel_hosting/shared_state.hpp"
#include "runtime/errors.hpp"
#include "runtime/executor.hpp"

// Every engine call below is named before it is awaited: docs/compiler-notes.md, "A temporary in
// a `co_await` expression is destroyed twice when the coroutine throws later".

namespace ambrel_hosting {
namespace {

using ambrel_core_bindings::AmbrelError;
using ambrel_core_bindings::ControlRefusal;
using ambrel_directory_store::services_from_ports;
using ambrel_invites::AmbrelInviteError;
using InviteCase = AmbrelInviteError::Case;

Bytes key_bytes(const AmbrelAddress& a) {
  return Bytes(a.hostKey().begin(), a.hostKey().end());
}

// The end of an actor call without a value.
runtime::Awaitable<void> done(runtime::Awaitable<std::monostate> op) {
  co_await std::move(op);
}

std::optional<ambrel_directory_store::Date> optional_engine_date(const std::optional<std::uint64_t>& seconds) {
  if (!seconds) return std::nullopt;
  return ambrel_hosting::engine_date(*seconds);
}

}  // namespace

// The set is ordered by service, not by port, so the sort gives the engine ascending ports
// whatever the enum's order; an empty set gives an empty list.
std::vector<std::uint16_t> ports_for(const std::set<ambrel_directory_store::AmbrelService>& services) {
  std::vector<std::uint16_t> ports;
  for (auto s : services) ports.push_back(ambrel_directory_store::port_of(s));
  std::sort(ports.begin(), ports.end());
  return ports;
}

ambrel_directory_store::Date engine_date(std::uint64_t seconds) {
  using ambrel_directory_store::Date;
  // The engine saturates an access end that has no limit to the largest
  // count; the latest date stands for it, never a wrapped one.
  constexpr auto kLast = std::chrono::duration_cast<std::chrono::seconds>(Date::duration::max()).count();
  // The comparison is made on the unsigned count, before the cast to a signed one. If Date counts
  // 64-bit nanoseconds, kLast is 9223372036, and 9223372037 already gives Date::max().
  if (seconds > static_cast<std::uint64_t>(kLast)) return Date::max();
  return Date(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

// The directory and the published host are read again at each call, so they follow later changes;
// whether the program is stand-alone is settled once, here.
EndpointsEngine EndpointsEngine::live() {
  return {
      .bind = [](Bytes key) -> runtime::Awaitable<std::shared_ptr<AmbrelClientProtocol>> {
        auto bind = ambrel_core_bindings::AmbrelClient::bind(std::move(key));
        co_return co_await std::move(bind);
      },
      .invite_host = [](std::string code) { return ambrel_core_bindings::invite_host(std::move(code)); },
      .directory = [] { return ambrel_directory_store::ambrel_directory()->get(); },
      .defaults = group_defaults(),
      .published_host = [] { return helper_host(*group_defaults()); },
      .switch_signal = AmbrelSwitch::shared(),
      .standalone = AmbrelInstallation::is_standalone(),
  };
}

AmbrelEndpoints& AmbrelEndpoints::shared() {
  // Never deleted, so no destructor runs at exit while pool threads may still be working on the
  // actor.
  static AmbrelEndpoints* const instance =
      new AmbrelEndpoints(runtime::application_pool().executor(), EndpointsEngine::live());  // lives with the process
  return *instance;
}

AmbrelEndpoints::AmbrelEndpoints(const runtime::Executor& executor, EndpointsEngine engine)
    : actor_(executor), engine_(std::move(engine)) {}

runtime::Awaitable<void> AmbrelEndpoints::set_account(std::optional<std::string> account) {
  // The lambda captures nothing and takes `this` and the account as parameters: parameters are
  // kept in the coroutine's frame, while captures would vanish with the temporary lambda before
  // the coroutine has finished. The other inline operations below do the same.
  return done(actor_.call([](AmbrelEndpoints* self, std::optional<std::string> next) -> runtime::Awaitable<void> {
    const auto previous = std::exchange(self->account_, next);
    // The new account is in place before the wait for the close, so a client created meanwhile
    // uses the new account's key. Going from no account to A also closes the client, which may
    // have been bound on the probe's answer; A to A keeps it.
    if (previous != next) co_await self->close_client_on_actor();
  }(this, std::move(account))));
}

// The followed account wins. Without one, before the first state or after a signed-out one, the
// probe is asked, and an answer without a fingerprint or a failure becomes no_account.
runtime::Awaitable<std::string> AmbrelEndpoints::account_on_actor() {
  if (account_) co_return *account_;
  // Before the first state arrives the probe answers; its answer is not kept,
  // so that only apply() decides the followed account.
  if (!account_probe_) throw AmbrelKeyError::no_account();
  // A copy, so the probe being awaited stays valid even if the member is replaced during the wait.
  const auto probe = *account_probe_;
  sync_runtime_models::SyncRuntimeAccount current;
  try {
    auto asked = probe.current();
    current = co_await std::move(asked);
  } catch (...) {
    // Cancellation must stay recognisable to the caller and not turn into a missing account.
    if (runtime::is_cancellation(std::current_exception())) throw;
    throw AmbrelKeyError::no_account();
  }
  if (const auto* fingerprint = current.fingerprint()) co_return fingerprint->value;
  throw AmbrelKeyError::no_account();
}

runtime::Awaitable<std::string> AmbrelEndpoints::account() {
  return actor_.call(account_on_actor());
}

runtime::Awaitable<std::shared_ptr<AmbrelClientProtocol>> AmbrelEndpoints::client() {
  return actor_.call(client_on_actor());
}

// Callers wait on a shared ClientCreation: the first one stores it and starts the work, and later
// ones find it, whether still running or done. The result is a shared pointer, so a caller's
// client object outlives its replacement in `client_`, though it may be closed by then.
runtime::Awaitable<std::shared_ptr<AmbrelClientProtocol>> AmbrelEndpoints::client_on_actor() {
  auto creation = client_;
  if (!creation) {
    // Stored before any wait, so that callers arriving together share it.
    creation = std::make_shared<ClientCreation>();
    client_ = creation;
    // Runs as a coroutine of its own, so that the first caller giving up does not take the
    // creation away from the others waiting on it.
    boost::asio::co_spawn(actor_.executor(), create_client(creation), boost::asio::detached);
  }
  co_await creation->notify.wait_until([&creation] { return creation->done; });
  if (creation->error) {
    // A failed creation is forgotten so that the next call tries again. The comparison protects a
    // newer one: if two callers wait on a failure, the first resets it and a third starts afresh,
    // the second must not drop that fresh creation.
    if (client_ == creation) client_.reset();
    std::rethrow_exception(creation->error);
  }
  co_return creation->client;
}

// Nobody awaits this coroutine, so a failure is stored for the waiters instead of thrown; if it
// escaped, `done` would stay false and they would wait for ever. The account is looked up when
// this runs, not when the client was asked for.
runtime::Awaitable<void> AmbrelEndpoints::create_client(std::shared_ptr<ClientCreation> creation) {
  try {
    const auto account = co_await account_on_actor();
    auto key = ambrel_keys::load_or_create(AmbrelKeyItem::Client, account);
    auto bind = engine_.bind(std::move(key));
    creation->client = co_await std::move(bind);
  } catch (...) {
    creation->error = std::current_exception();
  }
  // Set last, since waiters read `client` and `error` as soon as they see it.
  creation->done = true;
  creation->notify.notify_all();
}

runtime::Awaitable<void> AmbrelEndpoints::close_client() {
  return done(actor_.call(close_client_on_actor()));
}

runtime::Awaitable<void> AmbrelEndpoints::close_client_on_actor() {
  // Taken out before any wait, so a caller arriving during the close starts a new client instead
  // of receiving the one being closed.
  auto creation = std::exchange(client_, nullptr);
  if (!creation) co_return;
  try {
    // A creation still under way is waited for; otherwise its client would be bound afterwards
    // with nobody left to close it.
    co_await creation->notify.wait_until([&creation] { return creation->done; });
    if (creation->client) co_await creation->client->close();
  } catch (...) {
    // Closing never fails: whatever the old client does is its own end.
  }
}

// Returns the stored group key, or makes one only when the directory lists neither hosts nor guest
// grants. With a single host listed and no key here, it throws group_key_not_received. The public
// key is synced only on the path that goes on to load_or_create.
Bytes AmbrelEndpoints::ensure_group_key(const std::string& account) {
  if (auto group = ambrel_keys::entry(AmbrelKeyItem::Group, account)) return std::move(group->data);
  const auto directory = engine_.directory();
  // Another device of the account holds the key; wait for it rather than make a second one.
  if (!directory.hosts.empty() || !directory.guest_grants.empty()) throw AmbrelKeyError::group_key_not_received();
  auto key = ambrel_keys::load_or_create(AmbrelKeyItem::Group, account);
  ambrel_keys::sync_group_public_key(account);
  return key;
}

// ---- Invites and people ----

AmbrelInviteError AmbrelEndpoints::invite_error(std::exception_ptr failure) {
  // Rethrown so that the catch clauses can sort it by type. An AmbrelInviteError comes first and
  // passes unchanged, which lets the operations throw a precise case themselves.
  try {
    std::rethrow_exception(failure);
  } catch (const AmbrelInviteError& e) {
    return e;
  } catch (const AmbrelError& e) {
    // Only a refusal is an answer from the host; every other engine error counts as not reaching
    // it.
    if (e.kind() != AmbrelError::Case::Refused) return AmbrelInviteError(InviteCase::Unreachable);
    switch (e.refusal()) {
      case ControlRefusal::NotFound:
      case ControlRefusal::Invalid:
        return AmbrelInviteError(InviteCase::NotFound);
      case ControlRefusal::NotOwner:
        return AmbrelInviteError(InviteCase::NotOwner);
      case ControlRefusal::OwnGroup:
        return AmbrelInviteError(InviteCase::OwnHost);
      case ControlRefusal::RateLimited:
        return AmbrelInviteError(InviteCase::RateLimited);
    }
    // Reached by a refusal that no case above names.
    return AmbrelInviteError(InviteCase::Unreachable);
  } catch (const AmbrelKeyError&) {
    // Covers each key error, so a redeem without an account also ends as NoKey.
    return AmbrelInviteError(InviteCase::NoKey);
  } catch (...) {
    return AmbrelInviteError(InviteCase::Unreachable);
  }
}

// Runs `body` on the actor and lets failures out only as AmbrelInviteError. The void branch goes
// through done(), because the actor's call gives a monostate for a body without a value.
template <class T>
runtime::Awaitable<T> AmbrelEndpoints::invite_operation(runtime::Awaitable<T> body) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      auto op = done(actor_.call(std::move(body)));
      co_await std::move(op);
      co_return;
    } else {
      auto op = actor_.call(std::move(body));
      co_return co_await std::move(op);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  throw invite_error(failure);
}

// Only loads, never makes a key. It differs from guest_key_on_actor in its error: NoKey is an
// invite error and passes through invite_error unchanged.
runtime::Awaitable<Bytes> AmbrelEndpoints::group_key_on_actor() {
  const auto account = co_await account_on_actor();
  auto key = ambrel_keys::load(AmbrelKeyItem::Group, account);
  if (!key) throw AmbrelInviteError(InviteCase::NoKey);
  co_return std::move(*key);
}

runtime::Awaitable<AmbrelInvitation> AmbrelEndpoints::create(AmbrelAddress host,
                                                             std::set<ambrel_directory_store::AmbrelService> services,
                                                             ambrel_invites::AmbrelGuestAccess access) {
  return invite_operation(create_on_actor(std::move(host), std::move(services), access));
}

runtime::Awaitable<AmbrelInvitation> AmbrelEndpoints::create_on_actor(
    AmbrelAddress host, std::set<ambrel_directory_store::AmbrelService> services,
    ambrel_invites::AmbrelGuestAccess access) {
  // The key before the client: a device without one binds nothing.
  auto key = co_await group_key_on_actor();
  // Ten fresh random bytes, 80 bits, for each invite. The invitation is returned only after the
  // engine call has succeeded, so a failed call hands out no code.
  const auto invitation = AmbrelInvitation::fromRandomBytes(ambrel_keys::random_bytes(10));
  if (!invitation) throw AmbrelInviteError(InviteCase::Unreachable);
  const auto client = co_await client_on_actor();
  auto op = client->create_invite(key_bytes(host), std::move(key), invitation->code().rawValue(), ports_for(services),
                                  ambrel_invites::access_seconds(access));
  co_await std::move(op);
  co_return *invitation;
}

runtime::Awaitable<void> AmbrelEndpoints::cancel(AmbrelAddress host, AmbrelInvitation invitation) {
  return invite_operation([](AmbrelEndpoints* self, AmbrelAddress h, AmbrelInvitation i) -> runtime::Awaitable<void> {
    const auto client = co_await self->client_on_actor();
    auto key = co_await self->group_key_on_actor();
    auto op = client->cancel_invite(key_bytes(h), std::move(key), i.code().rawValue());
    co_await std::move(op);
  }(this, std::move(host), std::move(invitation)));
}

runtime::Awaitable<ambrel_invites::AmbrelInviteDetails> AmbrelEndpoints::inspect(AmbrelInvitation invitation) {
  return invite_operation(inspect_on_actor(std::move(invitation)));
}

// The code first leads to the host key, and a key that forms no address is reported as NotFound
// before anything is bound. The details then come from the host through a short-lived client,
// which leaves `client_` untouched.
runtime::Awaitable<ambrel_invites::AmbrelInviteDetails> AmbrelEndpoints::inspect_on_actor(
    AmbrelInvitation invitation) {
  const auto code = invitation.code().rawValue();
  auto lookup = engine_.invite_host(code);
  const auto host_key = co_await std::move(lookup);
  const auto host = AmbrelAddress::fromHostKey(host_key);
  if (!host) throw AmbrelInviteError(InviteCase::NotFound);
  // A client of its own, not the account's: inspecting needs no account.
  auto bind = engine_.bind(ambrel_keys::random_bytes(32));
  const auto throwaway = co_await std::move(bind);
  std::optional<ambrel_core_bindings::InviteDetails> details;
  std::exception_ptr failure;
  try {
    auto op = throwaway->inspect_invite(host_key, code);
    details = co_await std::move(op);
  } catch (...) {
    // Kept for later because the client must be closed first and C++ allows no `co_await` inside a
    // handler.
    failure = std::current_exception();
  }
  co_await throwaway->close();
  // Past this line the inspection has succeeded, so `details` holds a value and may be
  // dereferenced.
  if (failure) std::rethrow_exception(failure);
  co_return ambrel_invites::AmbrelInviteDetails{*host, details->host_name, services_from_ports(details->ports),
                                                optional_engine_date(details->access_until)};
}

runtime::Awaitable<ambrel_directory_store::AmbrelGuestGrant> AmbrelEndpoints::redeem(
    AmbrelInvitation invitation, ambrel_invites::AmbrelInviteDetails details, std::string name) {
  return invite_operation(redeem_on_actor(std::move(invitation), std::move(details), std::move(name)));
}

runtime::Awaitable<ambrel_directory_store::AmbrelGuestGrant> AmbrelEndpoints::redeem_on_actor(
    AmbrelInvitation invitation, ambrel_invites::AmbrelInviteDetails details, std::string name) {
  const auto account = co_await account_on_actor();
  // Redeeming is the only operation here that may make the group key; the others fail without one.
  // It comes before the client, so a device still waiting for its key binds nothing.
  auto key = ensure_group_key(account);
  const auto client = co_await client_on_actor();
  auto op = client->redeem_invite(key_bytes(details.host), invitation.code().rawValue(), std::move(key), name);
  const auto redemption = co_await std::move(op);
  // Host and name are taken from the inspected details, services and end of access from the
  // redemption, so what was granted counts even where the inspection showed something else. The
  // grant is only returned; storing it is left to the caller.
  co_return ambrel_directory_store::AmbrelGuestGrant{details.host, details.hostName,
                                                     services_from_ports(redemption.ports),
                                                     optional_engine_date(redemption.access_until)};
}

runtime::Awaitable<ambrel_invites::AmbrelHostPeople> AmbrelEndpoints::people(AmbrelAddress host) {
  return invite_operation(people_on_actor(std::move(host)));
}

// Translates the engine's records: ports become services and second counts become dates. A guest's
// access end and last connection may be absent and stay so, while an invite always has a redeem
// limit.
runtime::Awaitable<ambrel_invites::AmbrelHostPeople> AmbrelEndpoints::people_on_actor(AmbrelAddress host) {
  const auto client = co_await client_on_actor();
  auto key = co_await group_key_on_actor();
  auto op = client->people(key_bytes(host), std::move(key));
  const auto people = co_await std::move(op);
  ambrel_invites::AmbrelHostPeople out;
  for (const auto& p : people.guests) {
    out.guests.push_back({p.group_key, p.name, services_from_ports(p.ports), optional_engine_date(p.access_until),
                          optional_engine_date(p.last_connected)});
  }
  for (const auto& i : people.invites) {
    out.invites.push_back({i.id, services_from_ports(i.ports), engine_date(i.redeem_until)});
  }
  co_return out;
}

runtime::Awaitable<void> AmbrelEndpoints::remove_guest(AmbrelAddress host, Bytes guest) {
  return invite_operation([](AmbrelEndpoints* self, AmbrelAddress h, Bytes g) -> runtime::Awaitable<void> {
    const auto client = co_await self->client_on_actor();
    auto key = co_await self->group_key_on_actor();
    auto op = client->remove_guest(key_bytes(h), std::move(key), std::move(g));
    co_await std::move(op);
  }(this, std::move(host), std::move(guest)));
}

// Names the invite by bytes, whereas cancel() needs the invitation's code.
runtime::Awaitable<void> AmbrelEndpoints::remove_invite(AmbrelAddress host, Bytes invite) {
  return invite_operation([](AmbrelEndpoints* self, AmbrelAddress h, Bytes i) -> runtime::Awaitable<void> {
    const auto client = co_await self->client_on_actor();
    auto key = co_await self->group_key_on_actor();
    auto op = client->remove_invite(key_bytes(h), std::move(key), std::move(i));
    co_await std::move(op);
  }(this, std::move(host), std::move(invite)));
}

// ---- Guest streams and path ----

runtime::Awaitable<Bytes> AmbrelEndpoints::guest_key_on_actor() {
  const auto account = co_await account_on_actor();
  auto key = ambrel_keys::load(AmbrelKeyItem::Group, account);
  // The guest side never makes the group key.
  if (!key) throw AmbrelKeyError::group_key_not_received();
  co_return std::move(*key);
}

// Not wrapped in invite_operation, so callers see the key and engine errors themselves. The key is
// loaded before the client is asked for, so a device without one binds nothing; open_media keeps
// the same order.
runtime::Awaitable<std::int32_t> AmbrelEndpoints::open(AmbrelAddress host, std::uint16_t port) {
  return actor_.call([](AmbrelEndpoints* self, AmbrelAddress h, std::uint16_t p) -> runtime::Awaitable<std::int32_t> {
    auto key = co_await self->guest_key_on_actor();
    const auto client = co_await self->client_on_actor();
    auto op = client->open_stream(key_bytes(h), p, std::move(key));
    co_return co_await std::move(op);
  }(this, std::move(host), port));
}

runtime::Awaitable<ambrel_core_bindings::MediaSession> AmbrelEndpoints::open_media(AmbrelAddress host,
                                                                                   std::uint16_t port,
                                                                                   std::uint8_t flows) {
  return actor_.call([](AmbrelEndpoints* self, AmbrelAddress h, std::uint16_t p,
                        std::uint8_t f) -> runtime::Awaitable<ambrel_core_bindings::MediaSession> {
    auto key = co_await self->guest_key_on_actor();
    const auto client = co_await self->client_on_actor();
    auto op = client->open_media_session(key_bytes(h), p, std::move(key), f);
    co_return co_await std::move(op);
  }(this, std::move(host), port, flows));
}

runtime::Awaitable<std::optional<ambrel_presence::AmbrelPath>> AmbrelEndpoints::path(AmbrelAddress host) {
  return actor_.call(path_on_actor(std::move(host)));
}

// Never starts a client: presence polls this every few seconds, and a mere question must not bind
// an endpoint. Without a client, or after a failed creation, the answer is none, and the failure
// is left for client_on_actor to report and clear.
runtime::Awaitable<std::optional<ambrel_presence::AmbrelPath>> AmbrelEndpoints::path_on_actor(AmbrelAddress host) {
  const auto creation = client_;
  if (!creation) co_return std::nullopt;
  // The local `creation` keeps the object alive if the client is closed or replaced during this
  // wait.
  co_await creation->notify.wait_until([&creation] { return creation->done; });
  if (!creation->client) co_return std::nullopt;
  try {
    const auto p = creation->client->path(key_bytes(host));
    if (!p) co_return std::nullopt;
    co_return *p == ambrel_core_bindings::SessionPath::Direct ? ambrel_presence::AmbrelPath::Direct
                                                              : ambrel_presence::AmbrelPath::Relayed;
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace ambrel_hosting
