// The sharing keys: per account, this device's engine client key, the engine
// host key, the account's group key and its public key, and the host's kept
// guest list. This is the only code that touches those secret items.
//
// One item per (service "kestrune.ambrel." + the item's raw value, account),
// its secret the value itself. The live keychain is the desktop's Secret
// Service; with none on the session bus, private files (0600 in a 0700
// folder `$XDG_DATA_HOME/kestrune-ambrel/keys`). An item written to the files
// stays there once a Secret Service runs (reads look in both places), so a
// key is never made twice. A locked keyring is an error, never a reason to
// use the files. No key appears in any log or printed form.
//
// Everything here is synchronous, throws AmbrelKeyError, and may be called
// from any thread; each call blocks its thread for one keychain call.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel_hosting {

using Bytes = std::vector<std::uint8_t>;

enum class AmbrelKeyItem { Client, Host, Group, GroupPublic, Guests };
inline constexpr AmbrelKeyItem kAllKeyItems[] = {AmbrelKeyItem::Client, AmbrelKeyItem::Host, AmbrelKeyItem::Group,
                                                 AmbrelKeyItem::GroupPublic, AmbrelKeyItem::Guests};
/// "client-key", "host-key", "group-key", "group-public-key", "host-guests".
std::string_view raw_value(AmbrelKeyItem item);
std::optional<AmbrelKeyItem> key_item_from_raw_value(std::string_view raw);

/// One stored item.
struct AmbrelKeychainEntry {
  std::string account;
  Bytes data;
  /// The item's modification date; the distant past when the store has none.
  std::chrono::system_clock::time_point modified;
  bool operator==(const AmbrelKeychainEntry&) const = default;
};

/// What a keychain call was doing when it failed: the verb of its description.
enum class KeychainStep { Reading, Saving, Deleting };

/// The failures of the sharing keys.
class AmbrelKeyError : public std::exception {
 public:
  enum class Case { Keychain, GroupKeyNotReceived, NoAccount };
  /// A keychain status: -25300 no such item, -25299 duplicate item, -25308 a
  /// locked keyring (interaction not allowed), ... (one table for the rest).
  /// The description says what failed ("The keyring couldn't read Ambrel's
  /// key: ", "... save ...", "... delete ..."), the status in words
  /// (secret_service::status_text), then `detail` in parentheses when there is
  /// one; never the number alone.
  static AmbrelKeyError keychain(KeychainStep step, std::int32_t status, const std::string& detail = {});
  static AmbrelKeyError group_key_not_received();
  static AmbrelKeyError no_account();

  Case kind() const { return case_; }
  std::int32_t status() const { return status_; }
  /// For Keychain: what the failed call was doing.
  KeychainStep step() const { return step_; }
  /// The user-facing description.
  const char* what() const noexcept override { return description_.c_str(); }
  /// The case, and for Keychain the status (whatever the step).
  bool operator==(const AmbrelKeyError& o) const { return case_ == o.case_ && status_ == o.status_; }

 private:
  AmbrelKeyError(Case c, KeychainStep step, std::int32_t status, const std::string& detail);
  Case case_;
  KeychainStep step_;
  std::int32_t status_;
  std::string description_;
};

inline constexpr std::int32_t kItemNotFound = -25300;
inline constexpr std::int32_t kDuplicateItem = -25299;
/// A locked keyring, which this program does not ask to unlock.
inline constexpr std::int32_t kInteractionNotAllowed = -25308;

struct AmbrelKeychainClient {
  static constexpr std::string_view dependency_key = "ambrelKeychain";
  /// The Secret Service, or the files in the product's data directory ("keys").
  static AmbrelKeychainClient live_value();
  /// Every operation reports "Unimplemented: 'AmbrelKeychainClient.<name>'" and fails.
  static AmbrelKeychainClient test_value();
  /// The live keychain with its fallback files in `fallback_directory`.
  static AmbrelKeychainClient secret_store(const std::filesystem::path& fallback_directory);

  /// Every item of the service, whatever its account.
  std::function<std::vector<AmbrelKeychainEntry>(AmbrelKeyItem)> entries;
  /// Fails with -25299 when the item exists for the account.
  std::function<void(AmbrelKeyItem, std::string account, Bytes data)> add;
  /// Succeeds when there is nothing to delete.
  std::function<void(AmbrelKeyItem, std::string account)> deleteItem;
  /// Fails with -25300 when there is nothing to update.
  std::function<void(AmbrelKeyItem, std::string account, Bytes data)> update;
};

/// The random-number generator of the sharing keys: the system's secure one,
/// replaceable in tests.
struct AmbrelRandomClient {
  static constexpr std::string_view dependency_key = "ambrelRandom";
  static AmbrelRandomClient live_value();
  static AmbrelRandomClient test_value() { return live_value(); }
  std::function<Bytes(std::size_t count)> bytes;
};

/// The key operations, on the keychain client in force at each call.
namespace ambrel_keys {

Bytes random_bytes(std::size_t count);
/// The entry of the account, among every entry of the item.
std::optional<AmbrelKeychainEntry> entry(AmbrelKeyItem item, const std::string& account);
std::optional<Bytes> load(AmbrelKeyItem item, const std::string& account);
/// The stored value, as stored; or 32 new random bytes, added first.
Bytes load_or_create(AmbrelKeyItem item, const std::string& account);
/// Adds or updates (even to an equal value).
void store(const Bytes& data, AmbrelKeyItem item, const std::string& account);
/// Keeps the group public key in step with the group key: added when
/// missing, rewritten when it differs and is not newer than the group key.
/// Also throws the engine's AmbrelError for a group key that is no key.
void sync_group_public_key(const std::string& account);
/// The account's group key and its public key, made when missing: the
/// group key is made (32 random bytes) unless it exists, then its public key
/// is kept in step with it (sync_group_public_key). For the stand-alone
/// program, which is the account's only device.
void make_group_keys(const std::string& account);
/// Reports a failure of the keys as an issue, unless it is the failure reported here last: the
/// start-up and the account's confirmation right after it meet the same one.
void report_failure(const std::exception& failure, std::source_location loc = std::source_location::current());
/// Deletes the entries of every other account, item by item; the first
/// failure ends it.
void delete_entries(const std::vector<AmbrelKeyItem>& items, const std::string& except_account);

}  // namespace ambrel_keys

}  // namespace ambrel_hosting
