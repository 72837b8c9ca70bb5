#pragma once
// The journal of keychain changes to credential secrets, as values: a write
// (a secret stored at a keychain location, maybe in place of an earlier one) or
// a deletion (the secret at a location removed, for a reason).

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "records/credential_metadata.hpp"
#include "records/enums.hpp"
#include "records/values.hpp"
#include "sync_runtime_models/case_path.hpp"

namespace records {

/// Where one secret lives in the keychain.
struct CredentialKeychainLocator {
  Synced<CredentialAccessPolicy> accessPolicy;
  std::string account;
  std::string service;
  Synced<CredentialKeychainStoragePolicy> storagePolicy;

  friend bool operator==(const CredentialKeychainLocator& a, const CredentialKeychainLocator& b);
};

struct CredentialMutationIntent {
  struct Write {
    enum class Phase { Prepared, StorageCommitted };
    std::string id;
    std::string credentialID;
    CredentialKeychainLocator target;
    std::optional<CredentialKeychainLocator> previous;
    Date createdAt{};
    Phase phase = Phase::Prepared;
    friend bool operator==(const Write& a, const Write& b);
  };
  struct Deletion {
    enum class Reason { Orphaned, Requested, Reset };
    std::string id;
    std::string credentialID;
    CredentialKeychainLocator reference;
    Reason reason = Reason::Requested;
    Date updatedAt{};
    friend bool operator==(const Deletion& a, const Deletion& b);
  };

  using Value = std::variant<Write, Deletion>;
  Value value;

  CredentialMutationIntent(Value v) : value(std::move(v)) {}  // NOLINT: a payload is an intent
  static CredentialMutationIntent write(Write w) { return {Value(std::in_place_index<0>, std::move(w))}; }
  static CredentialMutationIntent deletion(Deletion d) { return {Value(std::in_place_index<1>, std::move(d))}; }
  const Write* asWrite() const noexcept { return std::get_if<0>(&value); }
  const Deletion* asDeletion() const noexcept { return std::get_if<1>(&value); }

  /// The case accessors in declaration order: write, deletion.
  static const std::vector<sync_runtime_models::AnyCasePath<CredentialMutationIntent>>& allCasePaths() {
    static const std::vector<sync_runtime_models::AnyCasePath<CredentialMutationIntent>> paths = {{"write", 0},
                                                                                                  {"deletion", 1}};
    return paths;
  }

  friend bool operator==(const CredentialMutationIntent& a, const CredentialMutationIntent& b) {
    return a.value == b.value;
  }
};

namespace credential_mutation_intent_cases {
inline constexpr sync_runtime_models::CasePath<CredentialMutationIntent, 0> write{"write"};
inline constexpr sync_runtime_models::CasePath<CredentialMutationIntent, 1> deletion{"deletion"};
}  // namespace credential_mutation_intent_cases

template <>
struct EnumCases<CredentialMutationIntent::Write::Phase> {
  using P = CredentialMutationIntent::Write::Phase;
  static constexpr std::array cases{EnumCase<P>{P::Prepared, "prepared"},
                                    EnumCase<P>{P::StorageCommitted, "storageCommitted"}};
};
template <>
struct EnumCases<CredentialMutationIntent::Deletion::Reason> {
  using R = CredentialMutationIntent::Deletion::Reason;
  static constexpr std::array cases{EnumCase<R>{R::Orphaned, "orphaned"}, EnumCase<R>{R::Requested, "requested"},
                                    EnumCase<R>{R::Reset, "reset"}};
};

}  // namespace records
