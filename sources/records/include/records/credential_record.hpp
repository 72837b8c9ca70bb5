#pragma once
// "credentialRecords": one row per saved credential (never its secret).

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "records/credential_metadata.hpp"
#include "records/table.hpp"

namespace records {

struct CredentialRecord {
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

  static constexpr std::string_view tableName = "credentialRecords";
  static constexpr std::string_view primaryKey = "id";
  template <class R>
  static constexpr auto columnsOf() {
    return std::tuple{column("id", &R::id),
                      column("kind", &R::kind),
                      column("keychainAccessPolicy", &R::keychainAccessPolicy),
                      column("keychainAccount", &R::keychainAccount),
                      column("keychainService", &R::keychainService),
                      column("keychainStoragePolicy", &R::keychainStoragePolicy),
                      column("label", &R::label),
                      column("publicKeyFingerprint", &R::publicKeyFingerprint),
                      column("username", &R::username),
                      column("createdAt", &R::createdAt),
                      column("updatedAt", &R::updatedAt)};
  }
  static constexpr auto columns() { return columnsOf<CredentialRecord>(); }

  /// The insert form: the same columns, the key optional.
  struct Draft {
    std::optional<std::string> id;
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

    Draft() = default;
    explicit Draft(const CredentialRecord& r)
        : id(r.id),
          kind(r.kind),
          keychainAccessPolicy(r.keychainAccessPolicy),
          keychainAccount(r.keychainAccount),
          keychainService(r.keychainService),
          keychainStoragePolicy(r.keychainStoragePolicy),
          label(r.label),
          publicKeyFingerprint(r.publicKeyFingerprint),
          username(r.username),
          createdAt(r.createdAt),
          updatedAt(r.updatedAt) {}

    static constexpr std::string_view tableName = CredentialRecord::tableName;
    static constexpr auto columns() { return CredentialRecord::columnsOf<Draft>(); }
  };

  /// The row of a credential's metadata, and back.
  static CredentialRecord from(const CredentialMetadata& m);
  CredentialMetadata metadata() const;

  friend bool operator==(const CredentialRecord& a, const CredentialRecord& b) { return rowsEqual(a, b); }
};

}  // namespace records
