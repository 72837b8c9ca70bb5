#pragma once
// "credentialMutationIntentRecords": one row per journalled keychain change.
// Columns 5-8 hold a write's target (or a deletion's location), 9-12 a write's
// previous location; "updatedAt" comes before "createdAt".

#include <array>
#include <optional>
#include <string>
#include <tuple>

#include "records/credential_mutation_intent.hpp"
#include "records/table.hpp"

namespace records {

struct CredentialMutationIntentRecord {
  enum class Kind { Deletion, Write };
  enum class Phase { Prepared, StorageCommitted };

  std::string id;
  std::string credentialID;
  Kind kind = Kind::Write;
  Phase phase = Phase::Prepared;
  Synced<CredentialAccessPolicy> targetAccessPolicy;
  std::string targetAccount;
  std::string targetService;
  Synced<CredentialKeychainStoragePolicy> targetStoragePolicy;
  std::optional<Synced<CredentialAccessPolicy>> previousAccessPolicy;
  std::optional<std::string> previousAccount;
  std::optional<std::string> previousService;
  std::optional<Synced<CredentialKeychainStoragePolicy>> previousStoragePolicy;
  std::optional<CredentialMutationIntent::Deletion::Reason> deletionReason;
  Date updatedAt{};
  Date createdAt{};

  static constexpr std::string_view tableName = "credentialMutationIntentRecords";
  static constexpr std::string_view primaryKey = "id";
  template <class R>
  static constexpr auto columnsOf() {
    return std::tuple{column("id", &R::id),
                      column("credentialID", &R::credentialID),
                      column("kind", &R::kind),
                      column("phase", &R::phase),
                      column("targetAccessPolicy", &R::targetAccessPolicy),
                      column("targetAccount", &R::targetAccount),
                      column("targetService", &R::targetService),
                      column("targetStoragePolicy", &R::targetStoragePolicy),
                      column("previousAccessPolicy", &R::previousAccessPolicy),
                      column("previousAccount", &R::previousAccount),
                      column("previousService", &R::previousService),
                      column("previousStoragePolicy", &R::previousStoragePolicy),
                      column("deletionReason", &R::deletionReason),
                      column("updatedAt", &R::updatedAt),
                      column("createdAt", &R::createdAt)};
  }
  static constexpr auto columns() { return columnsOf<CredentialMutationIntentRecord>(); }

  struct Draft {
    std::optional<std::string> id;
    std::string credentialID;
    Kind kind = Kind::Write;
    Phase phase = Phase::Prepared;
    Synced<CredentialAccessPolicy> targetAccessPolicy;
    std::string targetAccount;
    std::string targetService;
    Synced<CredentialKeychainStoragePolicy> targetStoragePolicy;
    std::optional<Synced<CredentialAccessPolicy>> previousAccessPolicy;
    std::optional<std::string> previousAccount;
    std::optional<std::string> previousService;
    std::optional<Synced<CredentialKeychainStoragePolicy>> previousStoragePolicy;
    std::optional<CredentialMutationIntent::Deletion::Reason> deletionReason;
    Date updatedAt{};
    Date createdAt{};

    Draft() = default;
    explicit Draft(const CredentialMutationIntentRecord& r);
    static constexpr std::string_view tableName = CredentialMutationIntentRecord::tableName;
    static constexpr auto columns() { return CredentialMutationIntentRecord::columnsOf<Draft>(); }
  };

  friend bool operator==(const CredentialMutationIntentRecord& a, const CredentialMutationIntentRecord& b) {
    return rowsEqual(a, b);
  }
};

template <>
struct EnumCases<CredentialMutationIntentRecord::Kind> {
  using K = CredentialMutationIntentRecord::Kind;
  static constexpr std::array cases{EnumCase<K>{K::Deletion, "deletion"}, EnumCase<K>{K::Write, "write"}};
};
template <>
struct EnumCases<CredentialMutationIntentRecord::Phase> {
  using P = CredentialMutationIntentRecord::Phase;
  static constexpr std::array cases{EnumCase<P>{P::Prepared, "prepared"},
                                    EnumCase<P>{P::StorageCommitted, "storageCommitted"}};
};

}  // namespace records
