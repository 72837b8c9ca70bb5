#pragma once
// Credential secrets: how a secret is addressed in the keychain (a reference),
// the secret itself (never printed), and stores of secrets: in memory, none at
// all, and the desktop's Secret Service (the live store).
//
// Live store rules. An item is found by its service, account and storage
// policy (account and service in NFC); its access policy is stored beside
// them, so references that differ only in access policy reach one secret.
// Several matching items are an unexpected result, never "the first"; a delete
// removes them all. Reading a secret whose reference or stored item asks for
// user presence first asks the owner to authenticate. A storage policy of
// iCloud is kept as an attribute only: nothing leaves this computer. Failures
// of the keyring are keychainStatus with a status number (see
// secret_service::status_code).

#include <cstdint>
#include <exception>
#include <functional>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "crypto/secret.hpp"
#include "records/credential_metadata.hpp"
#include "runtime/task.hpp"
#include "security_feature/local_authentication_client.hpp"

namespace security_feature {

/// Where a credential's secret lives in the keychain.
struct CredentialKeychainReference {
  records::Synced<records::CredentialAccessPolicy> accessPolicy;
  std::string account;
  std::string service;
  records::Synced<records::CredentialKeychainStoragePolicy> storagePolicy;

  friend bool operator==(const CredentialKeychainReference& a, const CredentialKeychainReference& b);
};
/// Hash over the four fields, the policies as their raw texts.
std::size_t hash_value(const CredentialKeychainReference& r) noexcept;

/// A secret's bytes. Every printed form shows "<redacted>" in their place.
struct CredentialSecret {
  crypto::SecretBuffer data;
  friend bool operator==(const CredentialSecret& a, const CredentialSecret& b) { return a.data == b.data; }
  friend std::ostream& operator<<(std::ostream& out, const CredentialSecret& s);
  friend void PrintTo(const CredentialSecret& s, std::ostream* out);
};

struct CredentialClientError : std::exception {
  enum class Case { KeychainStatus, MissingSecret, AccessControlCreationFailed, UnexpectedKeychainResult };
  Case kind = Case::UnexpectedKeychainResult;
  std::int32_t status = 0;                                 ///< keychainStatus
  std::optional<CredentialKeychainReference> reference;    ///< missingSecret

  static CredentialClientError keychainStatus(std::int32_t s) { return {Case::KeychainStatus, s, std::nullopt}; }
  static CredentialClientError missingSecret(CredentialKeychainReference r) { return {Case::MissingSecret, 0, std::move(r)}; }
  static CredentialClientError accessControlCreationFailed() { return {Case::AccessControlCreationFailed, 0, std::nullopt}; }
  static CredentialClientError unexpectedKeychainResult() { return {Case::UnexpectedKeychainResult, 0, std::nullopt}; }

  CredentialClientError(Case k, std::int32_t s, std::optional<CredentialKeychainReference> r)
      : kind(k), status(s), reference(std::move(r)) {}
  const char* what() const noexcept override { return "credential keychain failure"; }
  friend bool operator==(const CredentialClientError& a, const CredentialClientError& b) {
    return a.kind == b.kind && a.status == b.status && a.reference == b.reference;
  }
};

struct SecretServiceCredentialOptions {
  /// Show the keyring's unlock prompt for a locked keyring (else: keychainStatus).
  bool allowUnlockPrompt = false;
  /// Where secrets go when no Secret Service runs.
  std::filesystem::path fallbackDirectory;
  /// Asked before a secret of user presence is read.
  LocalAuthenticationClient authentication;
};

struct CredentialClient {
  std::function<runtime::Awaitable<void>(CredentialKeychainReference)> deleteItem;  ///< "delete"
  std::function<runtime::Awaitable<bool>(CredentialKeychainReference)> exists;
  std::function<runtime::Awaitable<std::optional<CredentialSecret>>(CredentialKeychainReference)> load;
  std::function<runtime::Awaitable<void>(CredentialKeychainReference, CredentialSecret)> save;

  /// A store in memory, shared by the copies of the client, keyed by account,
  /// service and storage policy; nothing throws.
  static CredentialClient inMemory();
  /// Stores nothing, finds nothing.
  static CredentialClient noop();
  /// The live store.
  static CredentialClient secretService(SecretServiceCredentialOptions options);
};

/// Reads secrets only.
struct CredentialSecretClient {
  static constexpr std::string_view dependency_key = "CredentialSecretClient";
  /// Loads through the live credential store.
  static CredentialSecretClient live_value();
  static CredentialSecretClient preview_value();
  /// Reports "Unimplemented: 'CredentialSecretClient.load'" and finds nothing.
  static CredentialSecretClient test_value();

  std::function<runtime::Awaitable<std::optional<CredentialSecret>>(CredentialKeychainReference)> load;
};

}  // namespace security_feature

template <>
struct std::hash<security_feature::CredentialKeychainReference> {
  std::size_t operator()(const security_feature::CredentialKeychainReference& r) const noexcept {
    return security_feature::hash_value(r);
  }
};
