/*
 * Gives credential persistence errors their user-facing texts and builds clients with fixed
 * behaviour that store nothing. The test client fails each operation with the same error,
 * delivered through the coroutine that the call returns. The preview client answers from its
 * arguments and a constant date, apart from metadata edits, which fail.
 */
#include "security_feature/credential_persistence_client.hpp"

namespace security_feature {

using Case = CredentialPersistenceError::Case;

// The switch has no default label, so a compiler that checks enum switches can point out a case
// added later. The return after it covers a kind outside the enumerators.
std::string CredentialPersistenceError::description() const {
  switch (kind) {
    case Case::AccountResetCleanupIncomplete:
      return "Saved credential cleanup is incomplete. Retry the account reset.";
    case Case::CredentialAlreadyExists:
      return "A saved credential with this identity already exists.";
    case Case::CredentialInUse:
      return "This saved credential is still used by a connection.";
    case Case::CredentialMissing:
      return "The saved credential no longer exists.";
    case Case::RecoveryRequired:
      return "Kestrune needs to finish a protected credential operation. Retry from Settings.";
    case Case::AccountResetPhaseFinalizationNotConfigured:
    case Case::ReferenceReassignmentNotConfigured:
    case Case::TestCredentialPersistenceClientNotConfigured:
      return "Saved credential persistence is unavailable.";
  }
  return "Saved credential persistence is unavailable.";
}

// Returns literals because the pointer must stay valid after the call and nothing may throw; a
// string from description() would be destroyed on return. The texts are the same as there, so
// change both together.
const char* CredentialPersistenceError::what() const noexcept {
  switch (kind) {
    case Case::AccountResetCleanupIncomplete:
      return "Saved credential cleanup is incomplete. Retry the account reset.";
    case Case::CredentialAlreadyExists:
      return "A saved credential with this identity already exists.";
    case Case::CredentialInUse:
      return "This saved credential is still used by a connection.";
    case Case::CredentialMissing:
      return "The saved credential no longer exists.";
    case Case::RecoveryRequired:
      return "Kestrune needs to finish a protected credential operation. Retry from Settings.";
    // The three not-configured cases arrive here and get the text that description() gives them.
    default:
      return "Saved credential persistence is unavailable.";
  }
}

namespace {
// A constant date makes preview metadata the same in each run.
const records::Date kReferenceDate{};
// Operations fail when awaited, not when called.
template <class T>
runtime::Awaitable<T> not_configured() {
  throw CredentialPersistenceError(Case::TestCredentialPersistenceClientNotConfigured);
  // Not reached, but a co_return in the body is what makes this a coroutine. Without it the throw
  // would happen in the call itself. T must be default-constructible for this line to compile.
  co_return T{};
}
// There is no void value to return, so void needs a body of its own.
template <>
runtime::Awaitable<void> not_configured<void>() {
  throw CredentialPersistenceError(Case::TestCredentialPersistenceClientNotConfigured);
  co_return;
}
}  // namespace

// The lambdas drop their arguments at once; the coroutines they return take none and so hold no
// reference to them.
CredentialPersistenceClient CredentialPersistenceClient::test_value() {
  return {
      .createCredential = [](records::CredentialCreation, CredentialSecret) {
        return not_configured<records::CredentialMetadata>();
      },
      .deleteCredential = [](std::string) { return not_configured<bool>(); },
      .editCredentialMetadata = [](records::CredentialMetadataEdit) {
        return not_configured<records::CredentialMetadata>();
      },
      .reconcile = [] { return not_configured<void>(); },
      .replaceCredential = [](std::string, records::CredentialCreation, CredentialSecret, std::vector<std::string>) {
        return not_configured<CredentialReplacementResult>();
      },
      .resetSavedSecrets = [] { return not_configured<void>(); },
      .resetForCloudAccountChangeOperation = [](records::Uuid) { return not_configured<void>(); },
      .resume = [](std::string) { return not_configured<void>(); },
  };
}

CredentialPersistenceClient CredentialPersistenceClient::preview_value() {
  return {
      .createCredential = [](records::CredentialCreation c, CredentialSecret) -> runtime::Awaitable<records::CredentialMetadata> {
        // Creation and update get the same date, and the secret is ignored.
        co_return c.metadata(kReferenceDate, kReferenceDate);
      },
      .deleteCredential = [](std::string) -> runtime::Awaitable<bool> { co_return false; },
      .editCredentialMetadata = [](records::CredentialMetadataEdit e) -> runtime::Awaitable<records::CredentialMetadata> {
        // The preview keeps no credentials, so there is none to edit; the error carries the
        // requested id.
        throw CredentialPersistenceError(Case::CredentialMissing, e.id);
        co_return records::CredentialMetadata{};
      },
      .reconcile = []() -> runtime::Awaitable<void> { co_return; },
      .replaceCredential = [](std::string, records::CredentialCreation c, CredentialSecret,
                              std::vector<std::string>) -> runtime::Awaitable<CredentialReplacementResult> {
        // Only the new credential shapes the result; the identity to replace, the secret and the
        // list of strings are ignored.
        co_return CredentialReplacementResult{c.metadata(kReferenceDate, kReferenceDate), {}};
      },
      .resetSavedSecrets = []() -> runtime::Awaitable<void> { co_return; },
      .resetForCloudAccountChangeOperation = [](records::Uuid) -> runtime::Awaitable<void> { co_return; },
      .resume = [](std::string) -> runtime::Awaitable<void> { co_return; },
  };
}

CredentialPersistenceClient CredentialPersistenceClient::live_value() { return test_value(); }

}  // namespace security_feature
