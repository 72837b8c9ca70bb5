// The endpoints' control of the sharing helper: the hosting state, starting
// and stopping hosting, and listing this computer once the helper hosts it.
#include <vector>

#include "ambrel_directory_store/directory.hpp"
#include "ambrel_hosting/ambrel_endpoints.hpp"
#include "ambrel_hosting/ambrel_helper_error.hpp"
#include "ambrel_hosting/shared_state.hpp"
#include "dependencies/dependencies.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/errors.hpp"
#include "runtime/time.hpp"
#include "user_defaults/user_defaults.hpp"

// Every call below is named before it is awaited: docs/compiler-notes.md, "A temporary in a
// `co_await` expression is destroyed twice when the coroutine throws later".

namespace ambrel_hosting {
namespace {

LoginItemStatus login_item_status() {
  return dependencies::get<HostingLoginItemClient>()->status();
}

// Rethrowing is how the stored exception's type is recovered; one not derived from std::exception
// gets the NotHosting text.
std::string description_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return AmbrelHelperError(AmbrelHelperError::Case::NotHosting).what();
  }
}

}  // namespace

// An item still awaiting approval counts as active, so a listing can already wait for its host to
// appear.
bool AmbrelEndpoints::login_item_is_active() {
  const auto status = login_item_status();
  return status == LoginItemStatus::Enabled || status == LoginItemStatus::RequiresApproval;
}

// Does nothing, and posts nothing, when there are no defaults or no pause is set.
runtime::Awaitable<void> AmbrelEndpoints::clear_pause() {
  if (!engine_.defaults || !paused(*engine_.defaults)) co_return;
  // Written before the post, because listeners such as wait_for_switch reread the setting when the
  // signal arrives.
  engine_.defaults->set(kPausedKey, false);
  if (engine_.switch_signal) {
    auto posted = engine_.switch_signal->post();
    co_await std::move(posted);
  }
}

// Polls until the helper's published host belongs to the account and its address parses; a host of
// another account counts as not there yet.
runtime::Awaitable<AmbrelAddress> AmbrelEndpoints::wait_for_helper_host(std::string account, runtime::Duration timeout,
                                                                        bool indefinitely) {
  // The timeout becomes a number of checks. At five times kHelperPoll, looks is 5: there are four
  // sleeps, and the fifth failed check throws at once. A zero timeout still gets one check.
  const double looks = std::chrono::duration<double>(timeout) / std::chrono::duration<double>(kHelperPoll);
  for (long checks = 1;; ++checks) {
    // Read afresh each time: the helper is another process.
    const auto published = engine_.published_host ? engine_.published_host() : std::nullopt;
    if (published && published->account == account) {
      if (auto address = AmbrelAddress::fromHost(published->host)) co_return *address;
    }
    if (!indefinitely && static_cast<double>(checks) >= looks) throw AmbrelHelperError(AmbrelHelperError::Case::NotHosting);
    co_await runtime::sleep(kHelperPoll);
  }
}

runtime::Awaitable<void> AmbrelEndpoints::publish_this_machine(AmbrelAddress address) {
  const auto machine = dependencies::get<ThisMachineClient>();
  auto probed = machine->setup();
  const auto setup = co_await std::move(probed);
  const std::vector<std::uint16_t> ports(setup.answering_ports.begin(), setup.answering_ports.end());
  // Without a directory mark, the address's host stands in as the entry's first value.
  ambrel_directory_store::AmbrelHostEntry entry{machine->directoryMark().value_or(address.host()), address,
                                                machine->name(), machine->model(),
                                                ambrel_directory_store::services_from_ports(ports)};
  dependencies::get<ambrel_directory_store::AmbrelDirectoryClient>()->publishHost(std::move(entry));
}

runtime::Awaitable<void> AmbrelEndpoints::start_listing(std::string account) {
  // The pointer and the account are passed as parameters because the coroutine frame keeps those;
  // captures would live in the lambda object, a temporary here.
  auto started = actor_.call([](AmbrelEndpoints* self, std::string a) -> runtime::Awaitable<void> {
    self->start_listing_on_actor(a);
    co_return;
  }(this, std::move(account)));
  co_await std::move(started);
}

// The earlier listing is aborted even when no new one follows, as for the stand-alone program or
// an inactive login item.
void AmbrelEndpoints::start_listing_on_actor(const std::string& account) {
  if (listing_) listing_->abort();
  if (engine_.standalone || !login_item_is_active()) return;
  listing_.emplace(actor_.spawn(listing(account)));
}

runtime::Awaitable<void> AmbrelEndpoints::listing(std::string account) {
  try {
    // The zero timeout has no effect, since the last argument makes the wait endless.
    auto waited = wait_for_helper_host(account, runtime::Duration::zero(), true);
    const auto address = co_await std::move(waited);
    auto listed = publish_this_machine(address);
    co_await std::move(listed);
  } catch (...) {
    // Cancelled (replaced, stopped, signed out): nothing to list.
    if (runtime::is_cancellation(std::current_exception())) throw;
  }
}

runtime::Awaitable<AmbrelHosting> AmbrelEndpoints::hosting() {
  return actor_.call(hosting_on_actor());
}

// Judges the login item first, then the pause, and only then waits up to kHelperWait for the
// helper's host.
runtime::Awaitable<AmbrelHosting> AmbrelEndpoints::hosting_on_actor() {
  switch (login_item_status()) {
    case LoginItemStatus::RequiresApproval:
      co_return AmbrelHosting::needs_approval();
    case LoginItemStatus::NotRegistered:
      co_return AmbrelHosting::off();
    case LoginItemStatus::Enabled:
      break;
    case LoginItemStatus::NotFound:
    default:
      co_return AmbrelHosting::failed(AmbrelHelperError(AmbrelHelperError::Case::Missing).what());
  }
  // A pause reads as off although the login item is still enabled.
  if (engine_.defaults && paused(*engine_.defaults)) co_return AmbrelHosting::off();
  std::exception_ptr failure;
  try {
    const auto account = co_await account_on_actor();
    auto waited = wait_for_helper_host(account, kHelperWait, false);
    co_return AmbrelHosting::on(co_await std::move(waited));
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation goes on to the caller; any other failure becomes a failed state carrying its
  // text.
  if (runtime::is_cancellation(failure)) std::rethrow_exception(failure);
  co_return AmbrelHosting::failed(description_of(failure));
}

runtime::Awaitable<AmbrelAddress> AmbrelEndpoints::start_hosting() {
  return actor_.call(start_hosting_on_actor());
}

// Makes the group key, registers the login item, lifts the pause, waits for the host and lists it,
// in that order. A throw part way leaves the earlier steps in force.
runtime::Awaitable<AmbrelAddress> AmbrelEndpoints::start_hosting_on_actor() {
  const auto account = co_await account_on_actor();
  // The group key must exist before a helper hosts for the account.
  (void)ensure_group_key(account);
  // The last look at cancellation before the login item is touched.
  if (co_await runtime::cancellation_requested()) runtime::throw_cancelled();
  const auto items = dependencies::get<HostingLoginItemClient>();
  if (items->status() != LoginItemStatus::Enabled) {
    if (auto registered = items->register_item(); !registered) throw LoginItemFailure(registered.error());
  }
  // Lifted before the status is judged, so a start that ends in NeedsApproval has already cleared
  // the pause.
  auto cleared = clear_pause();
  co_await std::move(cleared);
  // Read again, since registering may have left the item waiting for approval.
  switch (items->status()) {
    case LoginItemStatus::Enabled:
      break;
    case LoginItemStatus::RequiresApproval:
      throw AmbrelHelperError(AmbrelHelperError::Case::NeedsApproval);
    default:
      throw AmbrelHelperError(AmbrelHelperError::Case::Missing);
  }
  // If no matching host appears in time this throws NotHosting, and nothing is published.
  auto waited = wait_for_helper_host(account, kHelperWait, false);
  const auto address = co_await std::move(waited);
  auto listed = publish_this_machine(address);
  co_await std::move(listed);
  co_return address;
}

runtime::Awaitable<void> AmbrelEndpoints::stop_hosting() {
  auto stopped = actor_.call(stop_hosting_on_actor());
  co_await std::move(stopped);
}

// Unregisters the login item, then takes this computer's entry out of the directory if the
// published host is the current account's.
runtime::Awaitable<void> AmbrelEndpoints::stop_hosting_on_actor() {
  // Comes first so that a listing still waiting cannot publish the host again after its removal.
  if (listing_) listing_->abort();
  std::optional<AmbrelAddress> withdrawn;
  std::optional<std::string> account;
  try {
    // Having no account does not prevent stopping; there is then just no entry to withdraw.
    account = co_await account_on_actor();
  } catch (...) {
    if (runtime::is_cancellation(std::current_exception())) throw;
  }
  if (account && engine_.published_host) {
    // The address is noted while the login item is still registered, ahead of the step that stops
    // the hosting.
    const auto published = engine_.published_host();
    if (published && published->account == *account) withdrawn = AmbrelAddress::fromHost(published->host);
  }
  auto unregistering = dependencies::get<HostingLoginItemClient>()->unregister();
  auto unregistered = co_await std::move(unregistering);
  // A failed unregistration throws before the removal, so a host that may still be running stays
  // listed.
  if (!unregistered) throw LoginItemFailure(unregistered.error());
  if (withdrawn) dependencies::get<ambrel_directory_store::AmbrelDirectoryClient>()->removeHost(*withdrawn);
}

}  // namespace ambrel_hosting
