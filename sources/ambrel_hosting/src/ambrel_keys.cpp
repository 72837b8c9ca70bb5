/*
 * Keeps keys in a secret store, one entry per item kind and account, and turns store failures into
 * AmbrelKeyError with a readable sentence. AmbrelKeychainClient wraps the asynchronous store in
 * blocking calls, and the functions in ambrel_keys reach it through the dependency lookup. Those
 * functions look an entry up first and then choose between add and update. The group's public key
 * is derived from the group key but stored as an item of its own, so it has to be synced after the
 * group key changes.
 */
#include "ambrel_hosting/ambrel_keys.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ambrel_core_bindings/objects.hpp"
#include "crypto/random.hpp"
#include "dependencies/dependencies.hpp"
#include "dependencies/unimplemented.hpp"
#include "diagnostics/issue.hpp"
#include "runtime/task.hpp"
#include "secret_service/store.hpp"

namespace ambrel_hosting {
namespace {

constexpr const char* kSchema = "com.brevanolt.kestrune.AmbrelKey";

// Runs one store call to its end on this thread; rethrows its failure. The one spawn for every
// value type.
void wait(runtime::Awaitable<void> op) {
  // A private io_context drives the operation, so the calling thread blocks here until the
  // operation completes.
  boost::asio::io_context io;
  // The guard keeps run() from returning while the operation waits on something outside this
  // context; the completion handler drops it, which lets run() end.
  auto guard = boost::asio::make_work_guard(io);
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
    error = e;
    guard.reset();
  });
  io.run();
  if (error) std::rethrow_exception(error);
}

// `out` lives on this thread's stack, which outlasts the call; the kit's one value-keeping
// coroutine per value type stores into it.
template <class T>
T wait(runtime::Awaitable<T> op) {
  std::optional<T> out;
  wait(runtime::detail::store_into<T>(std::move(op), &out));
  return std::move(*out);
}

// Unwraps a store result or throws with the step that failed. For Result<void>, success simply
// falls off the end.
template <class T>
T or_keychain_error(KeychainStep step, diagnostics::Result<T> r) {
  if (!r) {
    const diagnostics::Error& e = r.error();
    // The store's own failures say what they are through their status; the detail (a path and
    // the system's reason, the keyring's message) is what the status cannot carry.
    throw AmbrelKeyError::keychain(step, secret_service::status_code(e),
                                   e.code_as<secret_service::SecretErrc>() ? e.detail() : e.to_string());
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

secret_service::Attributes service_of(AmbrelKeyItem item) {
  return {{"service", "kestrune.ambrel." + std::string(raw_value(item))}};
}

// Service and account together select one entry, while service_of alone matches an item's entries
// for all accounts. For Client and account "a" the pair is service "kestrune.ambrel.client-key"
// and account "a".
secret_service::Attributes match_of(AmbrelKeyItem item, const std::string& account) {
  auto match = service_of(item);
  match["account"] = account;
  return match;
}

crypto::SecretBuffer secret_of(const Bytes& data) {
  return crypto::SecretBuffer(crypto::ByteSpan(data.data(), data.size()));
}

const char* step_verb(KeychainStep step) {
  switch (step) {
    case KeychainStep::Reading:
      return "read";
    case KeychainStep::Saving:
      return "save";
    case KeychainStep::Deleting:
      return "delete";
  }
  return "read";
}

}  // namespace

// These strings are part of the stored service attribute, so changing one leaves entries saved
// under the old text unfindable.
std::string_view raw_value(AmbrelKeyItem item) {
  switch (item) {
    case AmbrelKeyItem::Client:
      return "client-key";
    case AmbrelKeyItem::Host:
      return "host-key";
    case AmbrelKeyItem::Group:
      return "group-key";
    case AmbrelKeyItem::GroupPublic:
      return "group-public-key";
    case AmbrelKeyItem::Guests:
      return "host-guests";
  }
  return {};
}

// The inverse of raw_value, by a search through kAllKeyItems; text that matches no item there
// gives nullopt.
std::optional<AmbrelKeyItem> key_item_from_raw_value(std::string_view raw) {
  for (auto item : kAllKeyItems) {
    if (raw_value(item) == raw) return item;
  }
  return std::nullopt;
}

// Step, status and detail shape the text in the Keychain case only; the other two factories pass
// Reading and 0 as fillers. A Saving failure with detail "x" reads "The keyring couldn’t save
// Ambrel’s key: <status text> (x)."
AmbrelKeyError::AmbrelKeyError(Case c, KeychainStep step, std::int32_t status, const std::string& detail)
    : case_(c), step_(step), status_(status) {
  switch (c) {
    case Case::Keychain:
      // In words: a keychain status number means nothing to the person reading it here.
      description_ = std::string("The keyring couldn\u2019t ") + step_verb(step) +
                     " Ambrel\u2019s key: " + secret_service::status_text(status);
      if (!detail.empty()) description_ += " (" + detail + ")";
      description_ += ".";
      break;
    case Case::GroupKeyNotReceived:
      description_ = "Your Ambrel key hasn\u2019t reached this device through the keychain yet.";
      break;
    case Case::NoAccount:
      description_ = "Ambrel needs this device signed in to its account.";
      break;
  }
}

AmbrelKeyError AmbrelKeyError::keychain(KeychainStep step, std::int32_t status, const std::string& detail) {
  return AmbrelKeyError(Case::Keychain, step, status, detail);
}
AmbrelKeyError AmbrelKeyError::group_key_not_received() {
  return AmbrelKeyError(Case::GroupKeyNotReceived, KeychainStep::Reading, 0, {});
}
AmbrelKeyError AmbrelKeyError::no_account() {
  return AmbrelKeyError(Case::NoAccount, KeychainStep::Reading, 0, {});
}

// Each function of the returned client holds a share of the store, which therefore lives as long
// as the last of them.
AmbrelKeychainClient AmbrelKeychainClient::secret_store(const std::filesystem::path& fallback_directory) {
  auto store = std::make_shared<secret_service::SecretStore>(
      secret_service::StoreOptions{kSchema, {"service", "account"}, fallback_directory, true});
  // A search that fails throws with step Reading, even when add or update asked for it.
  auto exists = [store](AmbrelKeyItem item, const std::string& account) {
    return !or_keychain_error(KeychainStep::Reading, wait(store->search(match_of(item, account), {false, false})))
                .empty();
  };
  // Adding and updating end in the same store call; they differ only in the existence check made
  // before it.
  auto write = [store](AmbrelKeyItem item, const std::string& account, const Bytes& data) {
    or_keychain_error(KeychainStep::Saving,
                      wait(store->store(match_of(item, account), {}, "Kestrune Ambrel " + std::string(raw_value(item)),
                                        secret_of(data))));
  };
  return {
      .entries =
          [store](AmbrelKeyItem item) {
            auto items = or_keychain_error(KeychainStep::Reading, wait(store->search(service_of(item))));
            std::vector<AmbrelKeychainEntry> out;
            for (const auto& i : items) {
              const auto account = i.attributes.find("account");
              // An entry without an account could not be matched to a caller's account, so it is
              // left out.
              if (account == i.attributes.end()) continue;
              // An undated entry counts as the oldest possible. In sync_group_public_key an
              // undated public key therefore gives way to the group key, while an undated group
              // key does not displace a dated public key.
              AmbrelKeychainEntry e{account->second, Bytes(i.secret.data(), i.secret.data() + i.secret.size()),
                                    std::chrono::system_clock::time_point::min()};
              if (i.modified) e.modified = *i.modified;
              out.push_back(std::move(e));
            }
            return out;
          },
      .add =
          [exists, write](AmbrelKeyItem item, std::string account, Bytes data) {
            // Here an existing entry is an error, and in update a missing one is, so callers must
            // know which applies; ambrel_keys::store picks for them.
            if (exists(item, account)) throw AmbrelKeyError::keychain(KeychainStep::Saving, kDuplicateItem);
            write(item, account, data);
          },
      .deleteItem =
          [store](AmbrelKeyItem item, std::string account) {
            or_keychain_error(KeychainStep::Deleting, wait(store->remove(match_of(item, account))));
          },
      .update =
          [exists, write](AmbrelKeyItem item, std::string account, Bytes data) {
            if (!exists(item, account)) throw AmbrelKeyError::keychain(KeychainStep::Saving, kItemNotFound);
            write(item, account, data);
          },
  };
}

AmbrelKeychainClient AmbrelKeychainClient::live_value() {
  return secret_store(secret_service::default_fallback_directory("keys"));
}

AmbrelKeychainClient AmbrelKeychainClient::test_value() {
  constexpr const char* kClient = "AmbrelKeychainClient";
  return {
      .entries = dependencies::unimplemented_failing(kClient, "entries"),
      .add = dependencies::unimplemented_failing(kClient, "add"),
      .deleteItem = dependencies::unimplemented_failing(kClient, "delete"),
      .update = dependencies::unimplemented_failing(kClient, "update"),
  };
}

AmbrelRandomClient AmbrelRandomClient::live_value() {
  return {.bytes = [](std::size_t n) { return crypto::random_bytes(n); }};
}

namespace ambrel_keys {

Bytes random_bytes(std::size_t count) {
  return dependencies::get<AmbrelRandomClient>()->bytes(count);
}

// Lists the item's entries for all accounts and takes the first match. With the secret_store
// client a failed listing throws, so nullopt means absent, not unreadable.
std::optional<AmbrelKeychainEntry> entry(AmbrelKeyItem item, const std::string& account) {
  for (auto& e : dependencies::get<AmbrelKeychainClient>()->entries(item)) {
    if (e.account == account) return std::move(e);
  }
  return std::nullopt;
}

std::optional<Bytes> load(AmbrelKeyItem item, const std::string& account) {
  auto e = entry(item, account);
  if (!e) return std::nullopt;
  return std::move(e->data);
}

// The new 32-byte key is returned only after add has succeeded; if add throws, the caller never
// gets a key that was not saved.
Bytes load_or_create(AmbrelKeyItem item, const std::string& account) {
  if (auto e = entry(item, account)) return std::move(e->data);
  auto bytes = random_bytes(32);
  dependencies::get<AmbrelKeychainClient>()->add(item, account, bytes);
  return bytes;
}

// Looks first because add refuses an existing entry and update a missing one.
void store(const Bytes& data, AmbrelKeyItem item, const std::string& account) {
  const auto keychain = dependencies::get<AmbrelKeychainClient>();
  if (!entry(item, account)) {
    keychain->add(item, account, data);
  } else {
    keychain->update(item, account, data);
  }
}

// Brings the stored public key in line with the group key, and does nothing when the account has
// no group key. A differing public key is replaced only if it is no newer: with the group key
// modified at 10, one from 8 or 10 is overwritten and one from 12 is kept.
void sync_group_public_key(const std::string& account) {
  const auto group = entry(AmbrelKeyItem::Group, account);
  if (!group) return;
  const auto public_key = ambrel_core_bindings::public_key(group->data);
  const auto current = entry(AmbrelKeyItem::GroupPublic, account);
  if (!current) {
    dependencies::get<AmbrelKeychainClient>()->add(AmbrelKeyItem::GroupPublic, account, public_key);
    return;
  }
  if (current->data == public_key) return;
  if (current->modified <= group->modified) store(public_key, AmbrelKeyItem::GroupPublic, account);
}

// The group key comes first, since the sync derives the public key from the stored entry.
void make_group_keys(const std::string& account) {
  load_or_create(AmbrelKeyItem::Group, account);
  sync_group_public_key(account);
}

// Drops a failure whose text equals the one reported just before, whichever caller it came from.
// Only the latest text is remembered, so A, A, B, A is reported as A, B, A.
void report_failure(const std::exception& failure, std::source_location loc) {
  static std::mutex mutex;
  static std::string last;
  {
    // The lock covers the comparison and the update of the text, and is released before the report
    // goes out.
    std::lock_guard lock(mutex);
    if (last == failure.what()) return;
    last = failure.what();
  }
  diagnostics::report_issue(failure.what(), loc);
}

// Removes the items' entries for all accounts but the given one. A deletion that throws ends the
// run, leaving the later entries in place.
void delete_entries(const std::vector<AmbrelKeyItem>& items, const std::string& except_account) {
  const auto keychain = dependencies::get<AmbrelKeychainClient>();
  for (auto item : items) {
    for (const auto& e : keychain->entries(item)) {
      if (e.account != except_account) keychain->deleteItem(item, e.account);
    }
  }
}

}  // namespace ambrel_keys

}  // namespace ambrel_hosting
