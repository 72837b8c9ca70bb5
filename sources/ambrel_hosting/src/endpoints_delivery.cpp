// The endpoints' delivery of retirements and pending removals, and the key reset.
#include "ambrel_hosting/ambrel_endpoints.hpp"

#include <boost/asio/post.hpp>

#include "ambrel_core_bindings/objects.hpp"
#include "ambrel_directory_store/directory.hpp"
#include "dependencies/dependencies.hpp"
#include "runtime/errors.hpp"
#include "runtime/time.hpp"

// Every engine call below is named before it is awaited: docs/compiler-notes.md, "A temporary in
// a `co_await` expression is destroyed twice when the coroutine throws later".

namespace ambrel_hosting {
namespace {

using ambrel_core_bindings::AmbrelError;
using ambrel_core_bindings::ControlRefusal;
using ambrel_directory_store::AmbrelDirectoryClient;

Bytes key_bytes(const AmbrelAddress& a) {
  return Bytes(a.hostKey().begin(), a.hostKey().end());
}

// Whether a failed delivery is final: the host refused the record as invalid.
bool refused_as_invalid(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const AmbrelError& x) {
    return x.kind() == AmbrelError::Case::Refused && x.refusal() == ControlRefusal::Invalid;
  } catch (...) {
    return false;
  }
}

}  // namespace

void AmbrelEndpoints::start_delivering() {
  if (delivering_) return;
  delivering_.emplace(actor_.spawn(delivery_loop()));
}

runtime::Awaitable<void> AmbrelEndpoints::delivery_loop() {
  for (;;) {
    co_await deliver_on_actor();
    try {
      co_await runtime::sleep(kDeliveryPass);
    } catch (...) {
      if (runtime::is_cancellation(std::current_exception())) throw;
    }
  }
}

runtime::Awaitable<void> AmbrelEndpoints::deliver_pending() {
  auto pass = actor_.call(deliver_on_actor());
  co_await std::move(pass);
}

void AmbrelEndpoints::own_host_serving(AmbrelAddress) {
  boost::asio::post(actor_.executor(), [this] {
    // A newer start replaces the pass an older one was waiting for.
    own_host_pass_.emplace(actor_.spawn(own_host_pass()));
  });
}

runtime::Awaitable<void> AmbrelEndpoints::own_host_pass() {
  co_await runtime::sleep(kOwnHostPass);
  co_await deliver_on_actor();
}

runtime::Awaitable<void> AmbrelEndpoints::deliver_on_actor() {
  const auto directory_client = dependencies::get<AmbrelDirectoryClient>();
  std::shared_ptr<AmbrelClientProtocol> client;
  try {
    client = co_await client_on_actor();
  } catch (...) {
    if (runtime::is_cancellation(std::current_exception())) throw;
    co_return;  // no account, no key or no engine client: nothing can be delivered now
  }

  for (const auto& retirement : engine_.directory().retirements) {
    std::exception_ptr failure;
    try {
      auto delivery = client->deliver_retirement(key_bytes(retirement.address), retirement.statement);
      co_await std::move(delivery);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && runtime::is_cancellation(failure)) std::rethrow_exception(failure);
    if (!failure || refused_as_invalid(failure)) directory_client->removeRetirement(retirement);
  }

  if (!account_) co_return;
  std::optional<Bytes> group_key;
  try {
    group_key = ambrel_keys::load(AmbrelKeyItem::Group, *account_);
  } catch (...) {
  }
  if (!group_key) co_return;
  const auto account = *account_;
  for (const auto& removal : engine_.directory().pending_removals) {
    // Only the account's own hosts take owner requests. This computer's own host is never
    // listed in the directory, yet its removals must reach it too.
    const auto published = engine_.published_host ? engine_.published_host() : std::nullopt;
    const bool own = published && published->account == account && published->host == removal.address.host();
    if (!own && !engine_.directory().owns_host(removal.address)) continue;
    std::exception_ptr failure;
    try {
      auto delivery = client->remove_guest(key_bytes(removal.address), *group_key, removal.guest);
      co_await std::move(delivery);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && runtime::is_cancellation(failure)) std::rethrow_exception(failure);
    if (!failure || refused_as_invalid(failure)) directory_client->removePendingRemoval(removal);
  }
}

runtime::Awaitable<void> AmbrelEndpoints::reset_keys() {
  auto reset = actor_.call(reset_keys_on_actor());
  co_await std::move(reset);
}

runtime::Awaitable<void> AmbrelEndpoints::reset_keys_on_actor() {
  const auto account = co_await account_on_actor();
  const auto old = ambrel_keys::load(AmbrelKeyItem::Group, account);
  std::optional<Bytes> statement;
  if (old) statement = ambrel_core_bindings::retirement_statement(*old);

  // Retirements first: whatever fails later, the old group cannot stay admitted unnoticed.
  const auto directory_client = dependencies::get<AmbrelDirectoryClient>();
  const auto grants = engine_.directory().guest_grants;
  if (statement) {
    for (const auto& grant : grants) directory_client->publishRetirement({grant.address, *statement});
  }
  ambrel_keys::store(ambrel_keys::random_bytes(32), AmbrelKeyItem::Group, account);
  ambrel_keys::sync_group_public_key(account);
  for (const auto& grant : grants) directory_client->removeGrant(grant.address);
  co_await deliver_on_actor();
}

}  // namespace ambrel_hosting
