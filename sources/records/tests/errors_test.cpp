#include <gtest/gtest.h>

#include "records/credential_reassignment.hpp"
#include "records/storage_domain_error.hpp"

namespace {

using records::ConnectionKind;
using records::StorageDomainError;
using Case = StorageDomainError::Case;

TEST(StorageDomainErrors, OnlyTheOversizedChunkHasADescription) {
  auto a = StorageDomainError::cannotReplayOversizedChunk("s1", 4);
  auto b = StorageDomainError::cannotReplayOversizedChunk("other", 99);
  EXPECT_EQ(a.errorDescription(), "This transcript contains a chunk too large to replay.");
  EXPECT_EQ(a.errorDescription(), b.errorDescription());
  for (Case c : {Case::cannotDeleteActiveSession, Case::missingSession, Case::staleConnection,
                 Case::connectionLimitReached, Case::invalidCredentialMutationIntent}) {
    StorageDomainError e(c, "x");
    EXPECT_FALSE(e.errorDescription());
    EXPECT_FALSE(e.failureReason());
    EXPECT_FALSE(e.recoverySuggestion());
    EXPECT_FALSE(e.helpAnchor());
  }
  EXPECT_FALSE(StorageDomainError::connectionLimitReached().errorDescription());
}

TEST(StorageDomainErrors, EqualityIsCaseAndPayloadMemberByMember) {
  using V = records::VNCDefaultsValidationIssue;
  EXPECT_FALSE(StorageDomainError::invalidVNCDefaults("d", {V::invalidScrollWheelSensitivity,
                                                            V::invalidScrollWheelSensitivity}) ==
               StorageDomainError::invalidVNCDefaults("d", {V::invalidScrollWheelSensitivity}));
  EXPECT_FALSE(StorageDomainError::invalidConnectionKind("c", ConnectionKind::ssh, ConnectionKind::vnc) ==
               StorageDomainError::invalidConnectionKind("c", ConnectionKind::vnc, ConnectionKind::ssh));
  EXPECT_EQ(StorageDomainError::invalidConnectionKind("c", ConnectionKind::ssh, ConnectionKind::vnc),
            StorageDomainError::invalidConnectionKind("c", ConnectionKind::ssh, ConnectionKind::vnc));
  EXPECT_FALSE(StorageDomainError(Case::missingSession, "a") == StorageDomainError(Case::missingSession, "b"));
  EXPECT_FALSE(StorageDomainError(Case::missingSession, "a") == StorageDomainError(Case::missingTheme, "a"));
  EXPECT_EQ(StorageDomainError::connectionLimitReached(), StorageDomainError::connectionLimitReached());
  auto issue = records::TerminalThemeReferenceIssue::missingUser(records::TerminalThemeReferenceSlot::dark, "t1");
  EXPECT_EQ(StorageDomainError::unresolvedThemeReference("x", issue),
            StorageDomainError::unresolvedThemeReference("x", issue));
  EXPECT_FALSE(StorageDomainError::unresolvedThemeReference("x", issue) ==
               StorageDomainError::unresolvedThemeReference(
                   "x", records::TerminalThemeReferenceIssue::missingUser(records::TerminalThemeReferenceSlot::light, "t1")));
}

TEST(Reassignment, ResultsAndRefusalsCompareInOrder) {
  using records::CredentialReferenceReassignmentError;
  EXPECT_EQ(records::CredentialReferenceReassignmentResult{}, records::CredentialReferenceReassignmentResult{});
  EXPECT_FALSE(CredentialReferenceReassignmentError::incompatibleDestination("c", {"a", "b"}) ==
               CredentialReferenceReassignmentError::incompatibleDestination("c", {"b", "a"}));
  EXPECT_FALSE(CredentialReferenceReassignmentError::destinationCredentialMissing("c") ==
               CredentialReferenceReassignmentError::destinationMatchesSource("c"));
  using sync_runtime_models::AccountResetPhase;
  EXPECT_FALSE(records::DatabaseAccessError{AccountResetPhase::Required} ==
               records::DatabaseAccessError{AccountResetPhase::CorpusDeleted});
}

}  // namespace
