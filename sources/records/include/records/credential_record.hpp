/*
 * Describes the table row of a saved credential and its conversion to and from the metadata that
 * other code works with. The field template lists the members and ties each to a column name, and
 * the record adds the table name, a text key and the conversions.
 */
#pragma once
// "credentialRecords": one row per saved credential (never its secret).

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "records/credential_metadata.hpp"
#include "records/table.hpp"

namespace records {

template <class Key>
struct CredentialRecordFields {
  // The key type is a parameter because the draft type takes this template itself, not the
  // finished record.
  Key id{};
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

  static constexpr auto columns() {
    using F = CredentialRecordFields;
    // Names and members are paired by hand: exchanging keychainAccount and keychainService would
    // still compile, as both are strings, but would store each under the other's column.
    return std::tuple{column("id", &F::id),
                      column("kind", &F::kind),
                      column("keychainAccessPolicy", &F::keychainAccessPolicy),
                      column("keychainAccount", &F::keychainAccount),
                      column("keychainService", &F::keychainService),
                      column("keychainStoragePolicy", &F::keychainStoragePolicy),
                      column("label", &F::label),
                      column("publicKeyFingerprint", &F::publicKeyFingerprint),
                      column("username", &F::username),
                      column("createdAt", &F::createdAt),
                      column("updatedAt", &F::updatedAt)};
  }
};

struct CredentialRecord : CredentialRecordFields<std::string> {
  static constexpr std::string_view tableName = "credentialRecords";
  static constexpr std::string_view primaryKey = "id";
  using Draft = RowDraft<CredentialRecord, CredentialRecordFields>;

  /// The row of a credential's metadata, and back.
  static CredentialRecord from(const CredentialMetadata& m);
  // Metadata has the same eleven members, so a new one must be added there, here, in the column
  // list and in both conversions.
  CredentialMetadata metadata() const;

  friend bool operator==(const CredentialRecord& a, const CredentialRecord& b) { return rowsEqual(a, b); }
};

}  // namespace records
