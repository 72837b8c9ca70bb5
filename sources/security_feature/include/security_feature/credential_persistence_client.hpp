#pragma once
// Creating, editing, replacing and deleting saved credentials (a metadata row
// and a keychain secret). This build has the interface, its errors with their
// fixed messages, and the preview and test values; no live value.

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "records/credential_metadata.hpp"
#include "records/credential_reassignment.hpp"
#include "runtime/task.hpp"
#include "security_feature/credential_client.hpp"

namespace security_feature {

struct CredentialPersistenceError : std::exception {
  enum class Case {
    AccountResetCleanupIncomplete,
    CredentialAlreadyExists,
    CredentialInUse,
    CredentialMissing,
    RecoveryRequired,
    AccountResetPhaseFinalizationNotConfigured,
    ReferenceReassignmentNotConfigured,
    TestCredentialPersistenceClientNotConfigured,
  };
  Case kind = Case::TestCredentialPersistenceClientNotConfigured;
  std::string payload;  ///< the UUID text, the text, or the operationID; empty for the last three

  CredentialPersistenceError(Case k, std::string p = {}) : kind(k), payload(std::move(p)) {}
  /// The user's message; never includes the payload.
  std::string description() const;
  const char* what() const noexcept override;
  friend bool operator==(const CredentialPersistenceError& a, const CredentialPersistenceError& b) {
    return a.kind == b.kind && a.payload == b.payload;
  }
};

struct CredentialReplacementResult {
  records::CredentialMetadata credential;
  records::CredentialReferenceReassignmentResult reassignment;
  friend bool operator==(const CredentialReplacementResult&, const CredentialReplacementResult&) = default;
};

struct CredentialPersistenceClient {
  static constexpr std::string_view dependency_key = "CredentialPersistenceClient";
  /// No live value in this build: the test value.
  static CredentialPersistenceClient live_value();
  static CredentialPersistenceClient preview_value();
  /// Every operation throws testCredentialPersistenceClientNotConfigured.
  static CredentialPersistenceClient test_value();

  std::function<runtime::Awaitable<records::CredentialMetadata>(records::CredentialCreation, CredentialSecret)>
      createCredential;
  std::function<runtime::Awaitable<bool>(std::string)> deleteCredential;
  std::function<runtime::Awaitable<records::CredentialMetadata>(records::CredentialMetadataEdit)> editCredentialMetadata;
  std::function<runtime::Awaitable<void>()> reconcile;
  std::function<runtime::Awaitable<CredentialReplacementResult>(std::string, records::CredentialCreation, CredentialSecret,
                                                                std::vector<std::string>)>
      replaceCredential;
  std::function<runtime::Awaitable<void>()> resetSavedSecrets;
  std::function<runtime::Awaitable<void>(records::Uuid)> resetForCloudAccountChangeOperation;
  std::function<runtime::Awaitable<void>(std::string)> resume;

  runtime::Awaitable<void> resetForCloudAccountChange(records::Uuid requestID) const {
    return resetForCloudAccountChangeOperation(requestID);
  }
};

}  // namespace security_feature
