/*
 * Builds the storage errors: a case, a text and, for some cases, a payload with the details. The
 * named factories pair each case with its matching payload type, so callers should prefer them
 * where a case has details. Cases without details use the two-argument constructor, as the session
 * store does for its refusals.
 */
#include "records/storage_domain_error.hpp"

namespace records {

StorageDomainError::StorageDomainError(Case c, std::string text) : case_(c), text_(std::move(text)) {
  // This case carries no text, so whatever the caller passed is dropped.
  if (c == Case::ConnectionLimitReached) text_.clear();
}

StorageDomainError StorageDomainError::cannotReplayOversizedChunk(std::string text, std::int64_t sequence) {
  // The alternative is named explicitly, so the sequence number is stored as a 64-bit integer
  // without relying on conversion rules.
  return {Case::CannotReplayOversizedChunk, std::move(text), Payload(std::in_place_type<std::int64_t>, sequence)};
}
StorageDomainError StorageDomainError::invalidConnectionKind(std::string text, ConnectionKind expected,
                                                             ConnectionKind actual) {
  return {Case::InvalidConnectionKind, std::move(text), KindMismatch{expected, actual}};
}
StorageDomainError StorageDomainError::invalidConfiguration(std::string text,
                                                            std::vector<TerminalConfigurationValidationIssue> i) {
  // The payload alternative is chosen by the vector's element type. The factories below work the
  // same way, so each issue type needs its own alternative in Payload.
  return {Case::InvalidConfiguration, std::move(text), std::move(i)};
}
StorageDomainError StorageDomainError::invalidInputControlSettings(std::string text,
                                                                   std::vector<InputControlSettingsValidationIssue> i) {
  return {Case::InvalidInputControlSettings, std::move(text), std::move(i)};
}
StorageDomainError StorageDomainError::invalidSFTPConnection(std::string text,
                                                             std::vector<SFTPConnectionValidationIssue> i) {
  return {Case::InvalidSFTPConnection, std::move(text), std::move(i)};
}
StorageDomainError StorageDomainError::invalidVNCConnection(std::string text,
                                                            std::vector<VNCConnectionValidationIssue> i) {
  return {Case::InvalidVNCConnection, std::move(text), std::move(i)};
}
StorageDomainError StorageDomainError::invalidRDPConnection(std::string text,
                                                            std::vector<RDPConnectionValidationIssue> i) {
  return {Case::InvalidRDPConnection, std::move(text), std::move(i)};
}
StorageDomainError StorageDomainError::invalidVNCDefaults(std::string text, std::vector<VNCDefaultsValidationIssue> i) {
  return {Case::InvalidVNCDefaults, std::move(text), std::move(i)};
}
StorageDomainError StorageDomainError::invalidTheme(std::string text, std::vector<TerminalThemeValidationIssue> i) {
  return {Case::InvalidTheme, std::move(text), std::move(i)};
}
StorageDomainError StorageDomainError::unresolvedThemeReference(std::string text, TerminalThemeReferenceIssue issue) {
  return {Case::UnresolvedThemeReference, std::move(text), std::move(issue)};
}
StorageDomainError StorageDomainError::unsupportedCursorShape(std::string text, std::string shape) {
  // Two strings are kept apart here: text is the error's general text, while shape becomes the
  // payload.
  return {Case::UnsupportedCursorShape, std::move(text), Payload(std::in_place_type<std::string>, std::move(shape))};
}

// Only the oversized chunk has a description; for the other cases the caller gets nullopt and must
// supply its own wording.
std::optional<std::string> StorageDomainError::errorDescription() const {
  if (case_ == Case::CannotReplayOversizedChunk) return "This transcript contains a chunk too large to replay.";
  return std::nullopt;
}

}  // namespace records
