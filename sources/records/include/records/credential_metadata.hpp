#pragma once
// What a saved credential is, apart from its secret: its kind, where its
// keychain item lives and how it is protected, and its description.
//
// Unrecognised stored texts read as the safer case: an unknown access policy as
// userPresence (the owner must authenticate before the secret is read), an
// unknown storage policy as localDeviceOnly. An unknown kind reads as password
// but is never used as one (Synced::isRecognized() tells).

#include <array>
#include <optional>
#include <string>

#include "records/enums.hpp"
#include "records/values.hpp"

namespace records {

enum class CredentialKind { Password, PrivateKey };
enum class CredentialAccessPolicy { Standard, UserPresence };
enum class CredentialKeychainStoragePolicy { ICloud, LocalDeviceOnly };

template <>
struct EnumCases<CredentialKind> {
  static constexpr std::array cases{EnumCase<CredentialKind>{CredentialKind::Password, "password"},
                                    EnumCase<CredentialKind>{CredentialKind::PrivateKey, "privateKey"}};
  static constexpr CredentialKind fallbackCase = CredentialKind::Password;
};
template <>
struct EnumCases<CredentialAccessPolicy> {
  static constexpr std::array cases{EnumCase<CredentialAccessPolicy>{CredentialAccessPolicy::Standard, "standard"},
                                    EnumCase<CredentialAccessPolicy>{CredentialAccessPolicy::UserPresence, "userPresence"}};
  static constexpr CredentialAccessPolicy fallbackCase = CredentialAccessPolicy::UserPresence;
};
template <>
struct EnumCases<CredentialKeychainStoragePolicy> {
  static constexpr std::array cases{
      EnumCase<CredentialKeychainStoragePolicy>{CredentialKeychainStoragePolicy::ICloud, "iCloud"},
      EnumCase<CredentialKeychainStoragePolicy>{CredentialKeychainStoragePolicy::LocalDeviceOnly, "localDeviceOnly"}};
  static constexpr CredentialKeychainStoragePolicy fallbackCase = CredentialKeychainStoragePolicy::LocalDeviceOnly;
};

/// The non-secret description of one saved credential.
struct CredentialMetadata {
  std::string id;
  Synced<CredentialKind> kind;
  Synced<CredentialAccessPolicy> keychainAccessPolicy;
  std::string keychainAccount;
  std::string keychainService;
  Synced<CredentialKeychainStoragePolicy> keychainStoragePolicy;
  std::string label;
  std::optional<std::string> publicKeyFingerprint;
  std::optional<std::string> username;
  Date createdAt{};
  Date updatedAt{};

  friend bool operator==(const CredentialMetadata& a, const CredentialMetadata& b);
};

/// The input a new credential is made from: the metadata without its dates.
struct CredentialCreation {
  std::string id;
  Synced<CredentialKind> kind;
  Synced<CredentialAccessPolicy> keychainAccessPolicy;
  std::string keychainAccount;
  std::string keychainService;
  Synced<CredentialKeychainStoragePolicy> keychainStoragePolicy;
  std::string label;
  std::optional<std::string> publicKeyFingerprint;
  std::optional<std::string> username;

  /// The metadata of a credential made from this creation at the given dates.
  CredentialMetadata metadata(Date createdAt, Date updatedAt) const;
  friend bool operator==(const CredentialCreation& a, const CredentialCreation& b);
};

/// A change of the user-editable part of a credential.
struct CredentialMetadataEdit {
  std::string id;
  std::string label;
  std::optional<std::string> username;

  friend bool operator==(const CredentialMetadataEdit& a, const CredentialMetadataEdit& b);
};

}  // namespace records
