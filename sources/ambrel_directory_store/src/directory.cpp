/*
 * Turns the pairs of a key-value store into one directory value and turns changes of single
 * records back into pairs. The client's operations only write to or remove from the store; they
 * never touch the shared value. That value follows through the store's change callback, which
 * decodes the whole store again. Keys are derived from the record itself, so publishing and
 * removing must build them with the same functions.
 */
#include "ambrel_directory_store/directory.hpp"

#include <algorithm>
#include <vector>

#include "dependencies/dependencies.hpp"
#include "dependencies/unimplemented.hpp"
#include "diagnostics/issue.hpp"
#include "encoding/text.hpp"

namespace ambrel_directory_store {
namespace {

// The view borrows the vector's bytes and is valid only while that vector lives unchanged.
std::string_view as_text(const std::vector<std::uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::vector<std::uint8_t> as_bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

// Puts `record` in place of the one with its address, or at the end.
template <class R>
void put_by_address(std::vector<R>& list, R record) {
  // A linear search that keeps the list at one element per address; a replaced record keeps its
  // predecessor's position.
  const auto it = std::find_if(list.begin(), list.end(), [&](const R& r) { return r.address == record.address; });
  if (it != list.end()) {
    *it = std::move(record);
  } else {
    list.push_back(std::move(record));
  }
}

// The decoded record, or nothing after reporting why.
template <class R>
std::optional<R> decode_or_report(diagnostics::Result<R> r) {
  // A failure costs only this record: it is reported and the caller goes on with the next pair.
  if (r) return std::move(*r);
  diagnostics::report_issue(r.error());
  return std::nullopt;
}

}  // namespace

std::string lowercase_hex(std::span<const std::uint8_t> bytes) {
  return encoding::hex_encode(bytes);
}

// The address is not part of the key, so a computer that publishes again under a new address
// overwrites its old entry.
std::string key_of(const AmbrelHostEntry& r) {
  return std::string(kHostPrefix) + r.mac;
}

std::string grant_key_of(const AmbrelAddress& address) {
  return std::string(kGrantPrefix) + address.host();
}

// The whole guest key is included, so removals of different guests from one host are separate
// pairs.
std::string key_of(const AmbrelPendingRemoval& r) {
  return std::string(kRemovalPrefix) + r.address.host() + "-" + lowercase_hex(r.guest);
}

std::string key_of(const AmbrelRetirement& r) {
  // A shorter statement is used whole: 20 bytes give 40 hex digits, 32 or more give 64. Statements
  // for one address that agree in their first 32 bytes share a key, and the later one replaces the
  // earlier.
  const auto n = std::min<std::size_t>(r.statement.size(), 32);
  return std::string(kRetirementPrefix) + r.address.host() + "-" +
         lowercase_hex(std::span<const std::uint8_t>(r.statement.data(), n));
}

AmbrelDirectoryEntries decode_directory_entries(const StoreValues& snapshot) {
  AmbrelDirectoryEntries out;
  // A std::map iterates in ascending byte order of its keys.
  for (const auto& [key, value] : snapshot) {
    const auto text = as_text(value);
    // No prefix begins another, so the order of these tests does not matter. A key with none of
    // them is passed over without a report.
    if (key.starts_with(kHostPrefix)) {
      // The address comes from the decoded record, not the key. If "ambrel-mac-a" and
      // "ambrel-mac-b" hold the same address, b's record takes a's place.
      if (auto r = decode_or_report(host_entry_from_json(text))) put_by_address(out.hosts, std::move(*r));
    } else if (key.starts_with(kGrantPrefix)) {
      if (auto r = decode_or_report(guest_grant_from_json(text))) put_by_address(out.guest_grants, std::move(*r));
    } else if (key.starts_with(kRemovalPrefix)) {
      if (auto r = decode_or_report(pending_removal_from_json(text))) out.pending_removals.push_back(std::move(*r));
    } else if (key.starts_with(kRetirementPrefix)) {
      if (auto r = decode_or_report(retirement_from_json(text))) out.retirements.push_back(std::move(*r));
    }
  }
  return out;
}

dependencies::SharedKey<AmbrelDirectoryEntries> ambrel_directory_key(AmbrelDirectoryStoreClient store) {
  return {
      .identifier = "ambrelDirectory",
      .load = [store] { return decode_directory_entries(store.values()); },
      .subscribe =
          [store](std::function<void(AmbrelDirectoryEntries)> deliver) {
            // The callback carries no details of the change, so everything is read again. The
            // function returned by observe is passed on, which lets the subscriber end the
            // registration.
            return store.observe([store, deliver] { deliver(decode_directory_entries(store.values())); });
          },
  };
}

std::shared_ptr<dependencies::SharedValue<AmbrelDirectoryEntries>> ambrel_directory() {
  return dependencies::shared(ambrel_directory_key(*dependencies::get<AmbrelDirectoryStoreClient>()),
                              AmbrelDirectoryEntries{});
}

AmbrelDirectoryClient AmbrelDirectoryClient::backed_by(AmbrelDirectoryStoreClient store) {
  return {
      .publishHost = [store](AmbrelHostEntry r) { store.set(key_of(r), as_bytes(to_json(r))); },
      .removeHost =
          [store](AmbrelAddress address) {
            // Host keys hold the mac, not the address, so finding the entry takes a scan. The loop
            // runs over a snapshot, so removing pairs inside it does not disturb the iteration.
            for (const auto& [key, value] : store.values()) {
              if (!key.starts_with(kHostPrefix)) continue;
              const auto entry = host_entry_from_json(as_text(value));
              // An entry that does not decode has no known address and stays. The scan goes on
              // after a match, since several macs may share the address.
              if (entry && entry->address == address) store.remove(key);
            }
          },
      .publishGrant = [store](AmbrelGuestGrant r) { store.set(grant_key_of(r.address), as_bytes(to_json(r))); },
      .removeGrant = [store](AmbrelAddress address) { store.remove(grant_key_of(address)); },
      .publishPendingRemoval = [store](AmbrelPendingRemoval r) { store.set(key_of(r), as_bytes(to_json(r))); },
      .removePendingRemoval = [store](AmbrelPendingRemoval r) { store.remove(key_of(r)); },
      .publishRetirement = [store](AmbrelRetirement r) { store.set(key_of(r), as_bytes(to_json(r))); },
      .removeRetirement = [store](AmbrelRetirement r) { store.remove(key_of(r)); },
  };
}

AmbrelDirectoryClient AmbrelDirectoryClient::live_value() {
  // The store is looked up once, here; the client keeps that one even if another comes into force
  // later.
  return backed_by(*dependencies::get<AmbrelDirectoryStoreClient>());
}

AmbrelDirectoryClient AmbrelDirectoryClient::test_value() {
  constexpr const char* kClient = "AmbrelDirectoryClient";
  return {
      .publishHost = dependencies::unimplemented(kClient, "publishHost"),
      .removeHost = dependencies::unimplemented(kClient, "removeHost"),
      .publishGrant = dependencies::unimplemented(kClient, "publishGrant"),
      .removeGrant = dependencies::unimplemented(kClient, "removeGrant"),
      .publishPendingRemoval = dependencies::unimplemented(kClient, "publishPendingRemoval"),
      .removePendingRemoval = dependencies::unimplemented(kClient, "removePendingRemoval"),
      .publishRetirement = dependencies::unimplemented(kClient, "publishRetirement"),
      .removeRetirement = dependencies::unimplemented(kClient, "removeRetirement"),
  };
}

}  // namespace ambrel_directory_store
