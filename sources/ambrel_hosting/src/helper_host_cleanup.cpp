/*
 * Drops the recorded helper host of an account once the key stored for that account no longer
 * leads to the recorded address. The choice is made inside the update callback, on the value it is
 * handed, and the caller learns whether the record went.
 */
#include "ambrel_hosting/helper_host_cleanup.hpp"

#include <optional>

#include "ambrel_address/ambrel_address.hpp"
#include "ambrel_core_bindings/objects.hpp"
#include "ambrel_hosting/ambrel_keys.hpp"
#include "ambrel_hosting/shared_state.hpp"

namespace ambrel_hosting {
namespace {

// The address the stored host key of `account` serves at; none without a usable key.
std::optional<std::string> stored_host_address(const std::string& account) {
  try {
    const auto key = ambrel_keys::load(AmbrelKeyItem::Host, account);
    if (!key) return std::nullopt;
    const auto address = ambrel_address::AmbrelAddress::fromHostKey(ambrel_core_bindings::public_key(*key));
    if (!address) return std::nullopt;
    return address->host();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

bool clear_stale_helper_host(user_defaults::UserDefaults& defaults, const std::string& account) {
  bool removed = false;
  update_helper_host(defaults, [&](std::optional<AmbrelHelperHost> now) -> std::optional<AmbrelHelperHost> {
    if (!now || now->account != account) return now;
    // A missing or unreadable key gives no address, which matches no recorded one, so the record
    // goes then too.
    if (stored_host_address(account) == now->host) return now;
    removed = true;
    return std::nullopt;
  });
  return removed;
}

}  // namespace ambrel_hosting
