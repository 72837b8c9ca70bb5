#pragma once
// Moving saved connections from a replaced credential to its replacement: the
// outcome, the refusals, and the refusal of database access while an account
// reset keeps the account's data quarantined.

#include <string>
#include <vector>

#include "sync_runtime_models/account_reset.hpp"

namespace records {

struct CredentialReferenceReassignmentResult {
  std::vector<std::string> changed;
  std::vector<std::string> noLongerReferencesSource;
  std::vector<std::string> connectionMissing;
  friend bool operator==(const CredentialReferenceReassignmentResult&,
                         const CredentialReferenceReassignmentResult&) = default;
};

struct CredentialReferenceReassignmentError {
  enum class Case { DestinationCredentialMissing, DestinationMatchesSource, IncompatibleDestination };
  Case kind = Case::DestinationCredentialMissing;
  std::string credentialID;
  std::vector<std::string> connectionIDs;  ///< incompatibleDestination only

  static CredentialReferenceReassignmentError destinationCredentialMissing(std::string id) {
    return {Case::DestinationCredentialMissing, std::move(id), {}};
  }
  static CredentialReferenceReassignmentError destinationMatchesSource(std::string id) {
    return {Case::DestinationMatchesSource, std::move(id), {}};
  }
  static CredentialReferenceReassignmentError incompatibleDestination(std::string id, std::vector<std::string> ids) {
    return {Case::IncompatibleDestination, std::move(id), std::move(ids)};
  }
  friend bool operator==(const CredentialReferenceReassignmentError&,
                         const CredentialReferenceReassignmentError&) = default;
};

struct DatabaseAccessError {
  /// accountDataQuarantined: an account reset has reached this phase.
  sync_runtime_models::AccountResetPhase accountDataQuarantined = sync_runtime_models::AccountResetPhase::Required;
  friend bool operator==(const DatabaseAccessError&, const DatabaseAccessError&) = default;
};

}  // namespace records
