/*
 * Compares credential values and copies them between their creation, metadata and record forms.
 * CredentialMetadata is the form in the middle: creations and records both convert to it, and
 * creations are even compared through it. Strings are compared with text_equal and
 * optional_text_equal instead of ==.
 */
#include "records/credential_metadata.hpp"
#include "records/credential_mutation_intent.hpp"
#include "records/credential_mutation_intent_record.hpp"
#include "records/credential_record.hpp"

namespace records {

// Lists the members by hand: one added to the struct is ignored here until it is added too.
bool operator==(const CredentialMetadata& a, const CredentialMetadata& b) {
  return text_equal(a.id, b.id) && a.kind == b.kind && a.keychainAccessPolicy == b.keychainAccessPolicy &&
         text_equal(a.keychainAccount, b.keychainAccount) && text_equal(a.keychainService, b.keychainService) &&
         a.keychainStoragePolicy == b.keychainStoragePolicy && text_equal(a.label, b.label) &&
         optional_text_equal(a.publicKeyFingerprint, b.publicKeyFingerprint) &&
         optional_text_equal(a.username, b.username) && a.createdAt == b.createdAt && a.updatedAt == b.updatedAt;
}

bool operator==(const CredentialCreation& a, const CredentialCreation& b) {
  // A creation has no dates of its own, so both sides get the same empty ones, which then cannot
  // make a difference.
  return a.metadata(Date{}, Date{}) == b.metadata(Date{}, Date{});
}

bool operator==(const CredentialMetadataEdit& a, const CredentialMetadataEdit& b) {
  return text_equal(a.id, b.id) && text_equal(a.label, b.label) && optional_text_equal(a.username, b.username);
}

CredentialMetadata CredentialCreation::metadata(Date createdAt, Date updatedAt) const {
  // The values are matched by position. Swapping two of the same type, such as account and
  // service, would still compile.
  return {id,    kind, keychainAccessPolicy, keychainAccount, keychainService, keychainStoragePolicy,
          label, publicKeyFingerprint, username, createdAt, updatedAt};
}

// Must keep the same member order as metadata() below, or a round trip would mix up fields.
CredentialRecord CredentialRecord::from(const CredentialMetadata& m) {
  return {m.id,    m.kind, m.keychainAccessPolicy, m.keychainAccount, m.keychainService, m.keychainStoragePolicy,
          m.label, m.publicKeyFingerprint, m.username, m.createdAt, m.updatedAt};
}

CredentialMetadata CredentialRecord::metadata() const {
  return {id,    kind, keychainAccessPolicy, keychainAccount, keychainService, keychainStoragePolicy,
          label, publicKeyFingerprint, username, createdAt, updatedAt};
}

bool operator==(const CredentialKeychainLocator& a, const CredentialKeychainLocator& b) {
  return a.accessPolicy == b.accessPolicy && text_equal(a.account, b.account) && text_equal(a.service, b.service) &&
         a.storagePolicy == b.storagePolicy;
}

// The phase counts, so the same write at two phases is unequal.
bool operator==(const CredentialMutationIntent::Write& a, const CredentialMutationIntent::Write& b) {
  return text_equal(a.id, b.id) && text_equal(a.credentialID, b.credentialID) && a.target == b.target &&
         a.previous == b.previous && a.createdAt == b.createdAt && a.phase == b.phase;
}

// With updatedAt compared, a deletion that was updated later differs from its earlier self.
bool operator==(const CredentialMutationIntent::Deletion& a, const CredentialMutationIntent::Deletion& b) {
  return text_equal(a.id, b.id) && text_equal(a.credentialID, b.credentialID) && a.reference == b.reference &&
         a.reason == b.reason && a.updatedAt == b.updatedAt;
}

}  // namespace records
