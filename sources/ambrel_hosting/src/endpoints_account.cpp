// The endpoints' following of the account.
#include "ambrel_hosting/ambrel_endpoints.hpp"

#include "runtime/errors.hpp"

namespace ambrel_hosting {

runtime::Awaitable<void> AmbrelEndpoints::follow_account(sync_runtime_models::SyncRuntimeAccountProbe probe,
                                                         runtime::AsyncStream<AccountChange> changes) {
  auto kept = actor_.call([](AmbrelEndpoints* self, sync_runtime_models::SyncRuntimeAccountProbe p) -> runtime::Awaitable<void> {
    self->account_probe_ = std::move(p);
    co_return;
  }(this, probe));
  co_await std::move(kept);
  auto states = ambrel_accounts::states(actor_.executor(), std::move(probe), std::move(changes));
  for (;;) {
    auto state = co_await states.next();
    if (!state) co_return;
    auto applied = apply(std::move(*state));
    co_await std::move(applied);
  }
}

runtime::Awaitable<void> AmbrelEndpoints::apply(AmbrelAccountState state) {
  auto applied = actor_.call(apply_on_actor(std::move(state)));
  co_await std::move(applied);
}

runtime::Awaitable<void> AmbrelEndpoints::apply_on_actor(AmbrelAccountState state) {
  std::optional<std::string> next;
  if (state.confirmed) next = state.confirmed->value;
  // Stored before any wait: an operation that starts meanwhile binds for the new account.
  const auto previous = std::exchange(account_, next);
  if (previous != next && (previous || next)) co_await close_client_on_actor();
  if (!next) {
    // Signed out: the listing stops; the delivery loop goes on (its passes find no account).
    if (listing_) listing_->abort();
    co_return;
  }
  if (engine_.defaults) {
    ambrel_accounts::confirm(*engine_.defaults, *next,
                             {AmbrelKeyItem::Client, AmbrelKeyItem::Group, AmbrelKeyItem::GroupPublic});
  }
  try {
    ambrel_keys::sync_group_public_key(*next);
  } catch (const AmbrelKeyError& e) {
    // The stand-alone program's hosting attempts make and sync these keys until they exist, and
    // say why the keychain refuses; one line is enough.
    if (!engine_.standalone) ambrel_keys::report_failure(e);
  } catch (const std::exception& e) {
    if (!runtime::is_cancellation(std::current_exception())) ambrel_keys::report_failure(e);
  }
  start_delivering();
  start_listing_on_actor(*next);
}

}  // namespace ambrel_hosting
