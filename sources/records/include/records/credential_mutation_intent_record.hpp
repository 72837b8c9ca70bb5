/*
 * Flattens the journal of keychain changes into one table row, where writes and deletions share
 * the same columns and the kind tells them apart. The field template holds the members and pairs
 * each with its column name; the record instantiates it with a text key, and its draft type is
 * built from the same template. The enumeration cases at the end give the stored texts.
 */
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

/// What a journalled change does, and how far it got.
enum class CredentialMutationIntentRecordKind { Deletion, Write };
// Declared outside the field template so that rows with different key types share one enumeration;
// nested inside, each Key would get its own.
enum class CredentialMutationIntentRecordPhase { Prepared, StorageCommitted };

template <class Key>
struct CredentialMutationIntentRecordFields {
  using Kind = CredentialMutationIntentRecordKind;
  using Phase = CredentialMutationIntentRecordPhase;

  Key id{};
  std::string credentialID;
  Kind kind = Kind::Write;
  // A deletion intent has no phase, yet this column is not optional, so its row still carries one.
  Phase phase = Phase::Prepared;
  Synced<CredentialAccessPolicy> targetAccessPolicy;
  std::string targetAccount;
  std::string targetService;
  Synced<CredentialKeychainStoragePolicy> targetStoragePolicy;
  // An intent's previous location is a single optional locator, so these four columns match it
  // only when all are set or all are null.
  std::optional<Synced<CredentialAccessPolicy>> previousAccessPolicy;
  std::optional<std::string> previousAccount;
  std::optional<std::string> previousService;
  std::optional<Synced<CredentialKeychainStoragePolicy>> previousStoragePolicy;
  std::optional<CredentialMutationIntent::Deletion::Reason> deletionReason;
  // A write intent carries only createdAt and a deletion only updatedAt, while the row holds both.
  Date updatedAt{};
  Date createdAt{};

  static constexpr auto columns() {
    using F = CredentialMutationIntentRecordFields;
    return std::tuple{column("id", &F::id),
                      column("credentialID", &F::credentialID),
                      column("kind", &F::kind),
                      column("phase", &F::phase),
                      column("targetAccessPolicy", &F::targetAccessPolicy),
                      column("targetAccount", &F::targetAccount),
                      column("targetService", &F::targetService),
                      column("targetStoragePolicy", &F::targetStoragePolicy),
                      column("previousAccessPolicy", &F::previousAccessPolicy),
                      column("previousAccount", &F::previousAccount),
                      column("previousService", &F::previousService),
                      column("previousStoragePolicy", &F::previousStoragePolicy),
                      column("deletionReason", &F::deletionReason),
                      column("updatedAt", &F::updatedAt),
                      column("createdAt", &F::createdAt)};
  }
};

struct CredentialMutationIntentRecord : CredentialMutationIntentRecordFields<std::string> {
  static constexpr std::string_view tableName = "credentialMutationIntentRecords";
  static constexpr std::string_view primaryKey = "id";
  using Draft = RowDraft<CredentialMutationIntentRecord, CredentialMutationIntentRecordFields>;

  friend bool operator==(const CredentialMutationIntentRecord& a, const CredentialMutationIntentRecord& b) {
    return rowsEqual(a, b);
  }
};

template <>
struct EnumCases<CredentialMutationIntentRecord::Kind> {
  using K = CredentialMutationIntentRecord::Kind;
  // The numbering differs from the intent's variant, where write is alternative 0, so convert by
  // case and not by index.
  static constexpr std::array cases{EnumCase<K>{K::Deletion, "deletion"}, EnumCase<K>{K::Write, "write"}};
};
template <>
struct EnumCases<CredentialMutationIntentRecord::Phase> {
  using P = CredentialMutationIntentRecord::Phase;
  static constexpr std::array cases{EnumCase<P>{P::Prepared, "prepared"},
                                    EnumCase<P>{P::StorageCommitted, "storageCommitted"}};
};

}  // namespace records
