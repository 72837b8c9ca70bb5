/*
 * Builds the clients that save, find, load and delete credential secrets: one over an in-process
 * map, one that does nothing, and one over the secret service store. A secret is identified by its
 * normalised account, normalised service and storage policy; the access policy stays outside that
 * identity and is saved beside the secret by the live client. The live operations share one
 * LiveStore and pass it to free coroutines that search, store or remove by the same attributes.
 * Loading takes two searches, the first without the secret, so that the owner can be asked in
 * between.
 */
#include "security_feature/credential_client.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <tuple>

#include "dependencies/unimplemented.hpp"
#include "records/values.hpp"
#include "secret_service/store.hpp"

namespace security_feature {

using records::CredentialAccessPolicy;
using records::rawValue;

// The access policy counts here but not in key_of, so two references that differ only in it are
// unequal and still address the same stored secret.
bool operator==(const CredentialKeychainReference& a, const CredentialKeychainReference& b) {
  return a.accessPolicy == b.accessPolicy && records::text_equal(a.account, b.account) &&
         records::text_equal(a.service, b.service) && a.storagePolicy == b.storagePolicy;
}

// Account and service are normalised before hashing because operator== compares them as text
// rather than bytes, and equal references must have equal hashes.
std::size_t hash_value(const CredentialKeychainReference& r) noexcept {
  std::size_t h = std::hash<std::string_view>{}(rawValue(r.accessPolicy.value()));
  auto mix = [&](std::string_view s) { h ^= std::hash<std::string_view>{}(s) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(records::nfc(r.account));
  mix(records::nfc(r.service));
  mix(rawValue(r.storagePolicy.value()));
  return h;
}

// The secret is left unnamed and unread, so streaming one into a log or message shows only this
// fixed text.
std::ostream& operator<<(std::ostream& out, const CredentialSecret&) { return out << "CredentialSecret(data: <redacted>)"; }
// GoogleTest finds PrintTo by argument-dependent lookup; going through operator<< keeps its
// failure messages redacted too.
void PrintTo(const CredentialSecret& s, std::ostream* out) { *out << s; }

namespace {

// The key of a stored secret: the reference without its access policy.
using ItemKey = std::tuple<std::string, std::string, std::string>;
// The in-memory map and match_of both take their identity from here, and match_of unpacks the
// tuple by position, so the order of the fields must stay the same in both.
ItemKey key_of(const CredentialKeychainReference& r) {
  return {records::nfc(r.account), records::nfc(r.service), std::string(rawValue(r.storagePolicy.value()))};
}

// Owned jointly by the closures of one in-memory client, so it lives as long as a copy of one of
// them does. The mutex guards the map.
struct InMemoryStorage {
  std::mutex mutex;
  std::map<ItemKey, CredentialSecret> secrets;
};

}  // namespace

CredentialClient CredentialClient::inMemory() {
  auto storage = std::make_shared<InMemoryStorage>();
  return {
      .deleteItem = [storage](CredentialKeychainReference r) -> runtime::Awaitable<void> {
        // No body in this client suspends while it holds the lock; adding a co_await after this
        // line would keep the mutex locked across a suspension.
        std::lock_guard lock(storage->mutex);
        storage->secrets.erase(key_of(r));
        co_return;
      },
      .exists = [storage](CredentialKeychainReference r) -> runtime::Awaitable<bool> {
        std::lock_guard lock(storage->mutex);
        co_return storage->secrets.count(key_of(r)) > 0;
      },
      .load = [storage](CredentialKeychainReference r) -> runtime::Awaitable<std::optional<CredentialSecret>> {
        std::lock_guard lock(storage->mutex);
        auto it = storage->secrets.find(key_of(r));
        if (it == storage->secrets.end()) co_return std::nullopt;
        // The result is built before the lock is released, so a concurrent save or delete cannot
        // change the entry during the read.
        co_return it->second;
      },
      .save = [storage](CredentialKeychainReference r, CredentialSecret s) -> runtime::Awaitable<void> {
        std::lock_guard lock(storage->mutex);
        // Replaces the secret when the key exists, also when the new reference differs in its
        // access policy alone.
        storage->secrets.insert_or_assign(key_of(r), std::move(s));
        co_return;
      },
  };
}

// Saving and deleting succeed without effect, so a load after a save still finds nothing.
CredentialClient CredentialClient::noop() {
  return {
      .deleteItem = [](CredentialKeychainReference) -> runtime::Awaitable<void> { co_return; },
      .exists = [](CredentialKeychainReference) -> runtime::Awaitable<bool> { co_return false; },
      .load = [](CredentialKeychainReference) -> runtime::Awaitable<std::optional<CredentialSecret>> {
        co_return std::nullopt;
      },
      .save = [](CredentialKeychainReference, CredentialSecret) -> runtime::Awaitable<void> { co_return; },
  };
}

namespace {

constexpr const char* kSchema = "com.brevanolt.kestrune.Credential";

// Each running operation holds its own shared_ptr to this, so the store stays alive while a
// coroutine is suspended even if the client is gone.
struct LiveStore {
  explicit LiveStore(SecretServiceCredentialOptions o)
      : options(std::move(o)),
        store(secret_service::StoreOptions{kSchema,
                                           {"service", "account", "storagePolicy", "accessPolicy"},
                                           options.fallbackDirectory.empty()
                                               ? secret_service::default_fallback_directory("credentials")
                                               : options.fallbackDirectory}) {}
  // Must stay declared before store: members are initialised in declaration order, and the
  // initialiser of store reads options.fallbackDirectory.
  SecretServiceCredentialOptions options;
  secret_service::SecretStore store;

  // Only the second search in load_live passes true; the other operations do not ask for the
  // secret itself.
  secret_service::Access access(bool load) const { return {options.allowUnlockPrompt, load}; }
};

// Leaves out the access policy, so an item is found whatever policy it was saved with.
secret_service::Attributes match_of(const CredentialKeychainReference& r) {
  auto [account, service, storage] = key_of(r);
  return {{"service", service}, {"account", account}, {"storagePolicy", storage}};
}

// A duplicate is reported with the same error that find throws for several matches; other errors
// keep their status code.
[[noreturn]] void fail(const diagnostics::Error& e) {
  if (e.is(secret_service::SecretErrc::Duplicate)) throw CredentialClientError::unexpectedKeychainResult();
  throw CredentialClientError::keychainStatus(secret_service::status_code(e));
}

// Gives an empty list or exactly one item, so callers may use front() after checking for empty.
// The parameters are taken by value because the coroutine frame must own them across the
// suspension.
runtime::Awaitable<std::vector<secret_service::Item>> find(std::shared_ptr<LiveStore> live,
                                                           secret_service::Attributes match, bool load) {
  auto found = co_await live->store.search(std::move(match), live->access(load));
  if (!found) fail(found.error());
  if (found->size() > 1) throw CredentialClientError::unexpectedKeychainResult();
  co_return std::move(*found);
}

runtime::Awaitable<std::optional<CredentialSecret>> load_live(std::shared_ptr<LiveStore> live,
                                                              CredentialKeychainReference r) {
  auto match = match_of(r);
  auto found = co_await find(live, match, false);
  if (found.empty()) co_return std::nullopt;
  bool presence = r.accessPolicy == CredentialAccessPolicy::UserPresence;
  // Either side can demand the prompt. A reference with a laxer policy does not lift a stored
  // UserPresence, and an item without the attribute is treated as if it demanded it.
  auto stored = found.front().attributes.find("accessPolicy");
  // A stored policy this version does not know is treated as the stricter one.
  if (stored == found.front().attributes.end() ||
      records::Synced<CredentialAccessPolicy>::read(stored->second) == CredentialAccessPolicy::UserPresence)
    presence = true;
  if (presence) {
    std::string reason = LocalAuthenticationClient::protectionReason;
    bool ok = co_await live->options.authentication.authenticateOwner(std::move(reason));
    if (!ok) throw CredentialClientError::keychainStatus(-128);  // not confirmed: as a cancelled prompt
  }
  // The secret is requested only after the owner has been confirmed. The item may have disappeared
  // while the prompt was open, hence the second check for empty.
  auto loaded = co_await find(live, std::move(match), true);
  if (loaded.empty()) co_return std::nullopt;
  co_return CredentialSecret{std::move(loaded.front().secret)};
}

runtime::Awaitable<void> save_live(std::shared_ptr<LiveStore> live, CredentialKeychainReference r, CredentialSecret s) {
  auto match = match_of(r);
  // load_live reads this attribute back to decide whether the owner must be asked.
  secret_service::Attributes extra{{"accessPolicy", std::string(rawValue(r.accessPolicy.value()))}};
  std::string label = "Kestrune credential (" + records::nfc(r.service) + ")";
  auto stored = co_await live->store.store(std::move(match), std::move(extra), std::move(label), std::move(s.data),
                                           live->access(false));
  if (!stored) fail(stored.error());
}

// Reports only errors; whether an item was actually removed is not passed on to the caller.
runtime::Awaitable<void> delete_live(std::shared_ptr<LiveStore> live, CredentialKeychainReference r) {
  auto removed = co_await live->store.remove(match_of(r), live->access(false));
  if (!removed) fail(removed.error());
}

// Asks for no owner authentication, even for an item saved with UserPresence, since the secret is
// not requested.
runtime::Awaitable<bool> exists_live(std::shared_ptr<LiveStore> live, CredentialKeychainReference r) {
  auto found = co_await find(live, match_of(r), false);
  co_return !found.empty();
}

}  // namespace

// These lambdas are not coroutines themselves. They pass the shared_ptr and the arguments by
// value, so a running operation does not depend on the closure that started it.
CredentialClient CredentialClient::secretService(SecretServiceCredentialOptions options) {
  auto live = std::make_shared<LiveStore>(std::move(options));
  return {
      .deleteItem = [live](CredentialKeychainReference r) { return delete_live(live, std::move(r)); },
      .exists = [live](CredentialKeychainReference r) { return exists_live(live, std::move(r)); },
      .load = [live](CredentialKeychainReference r) { return load_live(live, std::move(r)); },
      .save = [live](CredentialKeychainReference r, CredentialSecret s) {
        return save_live(live, std::move(r), std::move(s));
      },
  };
}

// The empty directory selects the default fallback directory in LiveStore, and unlock prompts are
// off. The copied load closure keeps the LiveStore alive after the local client is destroyed.
CredentialSecretClient CredentialSecretClient::live_value() {
  auto client = CredentialClient::secretService({false, {}, LocalAuthenticationClient::live_value()});
  return {.load = client.load};
}

CredentialSecretClient CredentialSecretClient::preview_value() {
  return {.load = [](CredentialKeychainReference) -> runtime::Awaitable<std::optional<CredentialSecret>> {
    co_return std::nullopt;
  }};
}

CredentialSecretClient CredentialSecretClient::test_value() {
  return {.load = dependencies::unimplemented("CredentialSecretClient", "load")};
}

}  // namespace security_feature
