#include "records/storage_domain_error.hpp"

namespace records {

StorageDomainError::StorageDomainError(Case c, std::string text) : case_(c), text_(std::move(text)) {
  if (c == Case::connectionLimitReached) text_.clear();
}

StorageDomainError StorageDomainError::cannotReplayOversizedChunk(std::string text, std::int64_t sequence) {
  return {Case::cannotReplayOversizedChunk, std::move(text), Payload(std::in_place_type<std::int64_t>, sequence)};
}
StorageDomainError StorageDomainError::invalidConnectionKind(std::string text, ConnectionKind expected,
                                                             ConnectionKind actual) {
  return {Case::invalidConnectionKind, std::move(text), KindMismatch{expected, actual}};
}
StorageDomainError StorageDomainError::invalidConfiguration(std::string text,
                                                            std::vector<TerminalConfigurationValidationIssue> i) {
  return {Case::invalidConfiguration, std::move(text), std::move(i)};
}
StorageDomainError StorageDomainError::invalidInputControlSettings(std::string text,
                                                                   std::vector<InputControlSettingsValidationIssue> i) {
  return {Case::invalidInputControlSettings, std::move(text), std::move(i)};
}
StorageDomainError StorageDomainError::invalidSFTPConnection(std::string text,
                                                             std::vector<SFTPConnectionValidationIssue> i) {
  return {Case::invalidSFTPConnection, std::move(text), std::move(i)};
}
StorageDomainError StorageDomainError::invalidVNCConnection(std::string text,
                                                            std::vector<VNCConnectionValidationIssue> i) {
  return {Case::invalidVNCConnection, std::move(text), std::move(i)};
}
StorageDomainError StorageDomainError::invalidRDPConnection(std::string text,
                                                            std::vector<RDPConnectionValidationIssue> i) {
  return {Case::invalidRDPConnection, std::move(text), std::move(i)};
}
StorageDomainError StorageDomainError::invalidVNCDefaults(std::string text, std::vector<VNCDefaultsValidationIssue> i) {
  return {Case::invalidVNCDefaults, std::move(text), std::move(i)};
}
StorageDomainError StorageDomainError::invalidTheme(std::string text, std::vector<TerminalThemeValidationIssue> i) {
  return {Case::invalidTheme, std::move(text), std::move(i)};
}
StorageDomainError StorageDomainError::unresolvedThemeReference(std::string text, TerminalThemeReferenceIssue issue) {
  return {Case::unresolvedThemeReference, std::move(text), std::move(issue)};
}
StorageDomainError StorageDomainError::unsupportedCursorShape(std::string text, std::string shape) {
  return {Case::unsupportedCursorShape, std::move(text), Payload(std::in_place_type<std::string>, std::move(shape))};
}

std::optional<std::string> StorageDomainError::errorDescription() const {
  if (case_ == Case::cannotReplayOversizedChunk) return "This transcript contains a chunk too large to replay.";
  return std::nullopt;
}

}  // namespace records
