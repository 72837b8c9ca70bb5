/*
 * Pins down how the storage error values compare and which of them carry user-facing text. Values
 * are built through their factories or directly from a case and a string, then compared in pairs
 * that mostly differ in one respect, so a comparison that skipped that part would fail.
 */
#include <gtest/gtest.h>

#include "records/credential_reassignment.hpp"
#include "records/storage_domain_error.hpp"

namespace {

using records::ConnectionKind;
using records::StorageDomainError;
using Case = StorageDomainError::Case;

TEST(StorageDomainErrors, OnlyTheOversizedChunkHasADescription) {
  auto a = StorageDomainError::cannotReplayOversizedChunk("s1", 4);
  // A different session and number must still give the same sentence, so the text cannot include
  // the payload.
  auto b = StorageDomainError::cannotReplayOversizedChunk("other", 99);
  EXPECT_EQ(a.errorDescription(), "This transcript contains a chunk too large to replay.");
  EXPECT_EQ(a.errorDescription(), b.errorDescription());
  // These cases must give no text at all, so a caller has to be ready for an empty description.
  for (Case c : {Case::CannotDeleteActiveSession, Case::MissingSession, Case::StaleConnection,
                 Case::ConnectionLimitReached, Case::InvalidCredentialMutationIntent}) {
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
  // Issues compare as a list, not a set: the same issue twice is not equal to the same issue once.
  EXPECT_FALSE(StorageDomainError::invalidVNCDefaults("d", {V::InvalidScrollWheelSensitivity,
                                                            V::InvalidScrollWheelSensitivity}) ==
               StorageDomainError::invalidVNCDefaults("d", {V::InvalidScrollWheelSensitivity}));
  // Both sides hold the same two kinds in swapped positions, so equality must respect which
  // position each one fills.
  EXPECT_FALSE(StorageDomainError::invalidConnectionKind("c", ConnectionKind::Ssh, ConnectionKind::Vnc) ==
               StorageDomainError::invalidConnectionKind("c", ConnectionKind::Vnc, ConnectionKind::Ssh));
  EXPECT_EQ(StorageDomainError::invalidConnectionKind("c", ConnectionKind::Ssh, ConnectionKind::Vnc),
            StorageDomainError::invalidConnectionKind("c", ConnectionKind::Ssh, ConnectionKind::Vnc));
  // The first check varies the payload under one case and the next varies the case under one
  // payload, so neither alone can decide equality.
  EXPECT_FALSE(StorageDomainError(Case::MissingSession, "a") == StorageDomainError(Case::MissingSession, "b"));
  EXPECT_FALSE(StorageDomainError(Case::MissingSession, "a") == StorageDomainError(Case::MissingTheme, "a"));
  EXPECT_EQ(StorageDomainError::connectionLimitReached(), StorageDomainError::connectionLimitReached());
  auto issue = records::TerminalThemeReferenceIssue::missingUser(records::TerminalThemeReferenceSlot::Dark, "t1");
  EXPECT_EQ(StorageDomainError::unresolvedThemeReference("x", issue),
            StorageDomainError::unresolvedThemeReference("x", issue));
  // Only the slot differs, Dark against Light, which shows that the comparison reaches inside the
  // nested issue.
  EXPECT_FALSE(StorageDomainError::unresolvedThemeReference("x", issue) ==
               StorageDomainError::unresolvedThemeReference(
                   "x", records::TerminalThemeReferenceIssue::missingUser(records::TerminalThemeReferenceSlot::Light, "t1")));
}

TEST(Reassignment, ResultsAndRefusalsCompareInOrder) {
  using records::CredentialReferenceReassignmentError;
  EXPECT_EQ(records::CredentialReferenceReassignmentResult{}, records::CredentialReferenceReassignmentResult{});
  // Both lists hold "a" and "b" in a different order and must not be equal, so code that builds
  // this error needs a stable order for its results to compare equal.
  EXPECT_FALSE(CredentialReferenceReassignmentError::incompatibleDestination("c", {"a", "b"}) ==
               CredentialReferenceReassignmentError::incompatibleDestination("c", {"b", "a"}));
  // The same credential id under two different refusals must stay distinct.
  EXPECT_FALSE(CredentialReferenceReassignmentError::destinationCredentialMissing("c") ==
               CredentialReferenceReassignmentError::destinationMatchesSource("c"));
  using sync_runtime_models::AccountResetPhase;
  // The reset phase is part of the error's value, so two access errors with different phases are
  // not interchangeable.
  EXPECT_FALSE(records::DatabaseAccessError{AccountResetPhase::Required} ==
               records::DatabaseAccessError{AccountResetPhase::CorpusDeleted});
}

}  // namespace
