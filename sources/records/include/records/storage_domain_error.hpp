/*
 * Carries one refusal as a single comparable value: a case tag, a leading text and a payload whose
 * type depends on the case. Refusals with nothing but text go through the public constructor, the
 * others through a factory that takes the extra data as typed arguments. A reader looks at the tag
 * first and then takes the matching alternative out of the payload. The issue enums defined here
 * travel in vectors, so one refusal can report several problems at once. In the store wrappers
 * such a value makes the transaction fail and is then handed to the caller in place of the
 * database error.
 */
#pragma once
// The storage layer's domain errors: a request that cannot be carried out or
// stored data that is not acceptable. Database failures (a corrupt file, a
// lock) are DatabaseErrc errors, not these.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "records/connection_kind.hpp"
#include "terminal_configuration/terminal_configuration.hpp"
#include "terminal_configuration/theme_reference.hpp"
#include "terminal_themes/terminal_theme.hpp"

namespace records {

// Each protocol has its own enum although names such as MissingHost recur: the vectors are then
// distinct types, so Payload can be read by type with std::get or std::get_if.
enum class SFTPConnectionValidationIssue { MissingCredential, InvalidPort, InvalidTimeout, MissingHost, MissingUsername };
enum class VNCConnectionValidationIssue {
  MissingCredential,
  InvalidDisplaySelection,
  InvalidPort,
  InvalidScrollWheelSensitivity,
  MissingHost,
  MsLogonIIRequiresLocalTunnel
};
enum class RDPConnectionValidationIssue {
  CertificateFingerprintRequired,
  InvalidConnectTimeout,
  InvalidPort,
  LabOnlyCertificatePolicy,
  LabOnlySecurityMode,
  MissingCredential,
  MissingHost,
  MissingUsername
};
// One enumerator, yet a type of its own: borrowing VNCConnectionValidationIssue would let
// connection issues into a refusal about defaults.
enum class VNCDefaultsValidationIssue { InvalidScrollWheelSensitivity };
enum class InputControlSettingsValidationIssue { InvalidID, InvalidItems, InvalidLabelStyle };

// The issue types of the terminal settings and themes belong to their value modules.
using terminal_configuration::TerminalConfigurationValidationIssue;
using terminal_configuration::TerminalThemeReferenceIssue;
using terminal_configuration::TerminalThemeReferenceSlot;
using terminal_themes::TerminalThemeValidationIssue;

// There is no default constructor, so a place that may hold no refusal wraps it in std::optional,
// as `refused` does in the store wrappers.
class StorageDomainError {
 public:
  // A new case that carries data needs a factory too, because callers outside the class cannot
  // reach the constructor that takes a payload.
  enum class Case {
    CannotClearActiveConnectionHistory,
    CannotDeleteActiveSession,
    CannotReplayActiveSession,
    CannotReplayOversizedChunk,
    CannotReplaySessionWithoutOutput,
    CannotReplaySessionWithoutTranscript,
    ConnectionAlreadyExists,
    DuplicateSession,
    InvalidConnectionKind,
    InvalidCredentialMutationIntent,
    InvalidAppAppearanceSettings,
    InvalidConnectionSave,
    MissingConfiguration,
    MissingSession,
    MissingTheme,
    MissingConnection,
    StaleConnection,
    InvalidConfiguration,
    InvalidInputControlSettings,
    InvalidSFTPConnection,
    InvalidVNCConnection,
    InvalidRDPConnection,
    InvalidVNCDefaults,
    InvalidTheme,
    UnresolvedThemeReference,
    UnsupportedCursorShape,
    ConnectionLimitReached,
  };

  // Both members have the same type, so a swap would compile; expected comes first here and in
  // invalidConnectionKind.
  struct KindMismatch {
    ConnectionKind expected;
    ConnectionKind actual;
    friend bool operator==(const KindMismatch&, const KindMismatch&) = default;
  };
  /// What a case carries after its leading text.
  using Payload = std::variant<std::monostate, std::int64_t, KindMismatch,
                               std::vector<TerminalConfigurationValidationIssue>,
                               std::vector<InputControlSettingsValidationIssue>,
                               std::vector<SFTPConnectionValidationIssue>, std::vector<VNCConnectionValidationIssue>,
                               std::vector<RDPConnectionValidationIssue>, std::vector<VNCDefaultsValidationIssue>,
                               std::vector<TerminalThemeValidationIssue>, TerminalThemeReferenceIssue, std::string>;

  /// A case whose only payload is its leading text (or nothing, for connectionLimitReached).
  StorageDomainError(Case c, std::string text = {});
  static StorageDomainError cannotReplayOversizedChunk(std::string text, std::int64_t sequence);
  static StorageDomainError invalidConnectionKind(std::string text, ConnectionKind expected, ConnectionKind actual);
  static StorageDomainError invalidConfiguration(std::string text, std::vector<TerminalConfigurationValidationIssue> i);
  static StorageDomainError invalidInputControlSettings(std::string text, std::vector<InputControlSettingsValidationIssue> i);
  // The order of the issues counts in comparisons: {InvalidPort, MissingHost} and {MissingHost,
  // InvalidPort} make unequal errors.
  static StorageDomainError invalidSFTPConnection(std::string text, std::vector<SFTPConnectionValidationIssue> i);
  static StorageDomainError invalidVNCConnection(std::string text, std::vector<VNCConnectionValidationIssue> i);
  static StorageDomainError invalidRDPConnection(std::string text, std::vector<RDPConnectionValidationIssue> i);
  static StorageDomainError invalidVNCDefaults(std::string text, std::vector<VNCDefaultsValidationIssue> i);
  static StorageDomainError invalidTheme(std::string text, std::vector<TerminalThemeValidationIssue> i);
  static StorageDomainError unresolvedThemeReference(std::string text, TerminalThemeReferenceIssue issue);
  // Two strings in a row: the leading text comes first, the shape second, and swapped arguments
  // would still compile.
  static StorageDomainError unsupportedCursorShape(std::string text, std::string shape);
  static StorageDomainError connectionLimitReached() { return StorageDomainError(Case::ConnectionLimitReached); }

  Case kind() const noexcept { return case_; }
  /// The leading text (empty for connectionLimitReached).
  const std::string& text() const noexcept { return text_; }
  // Check kind() first or use std::get_if: std::get throws std::bad_variant_access when another
  // alternative is held.
  const Payload& payload() const noexcept { return payload_; }

  /// The localized description: a fixed text for cannotReplayOversizedChunk,
  /// nothing for every other case.
  std::optional<std::string> errorDescription() const;
  /// Failure reason, recovery suggestion and help anchor: absent for every case.
  std::optional<std::string> failureReason() const { return std::nullopt; }
  std::optional<std::string> recoverySuggestion() const { return std::nullopt; }
  std::optional<std::string> helpAnchor() const { return std::nullopt; }

  // Compares case, text and payload, so two refusals of the same case with different texts are
  // unequal; compare kind() to test the case alone.
  friend bool operator==(const StorageDomainError&, const StorageDomainError&) = default;

 private:
  // Private, so that case and payload are paired inside the class. Nothing here checks that they
  // fit: each factory must pass the alternative that belongs to its case.
  StorageDomainError(Case c, std::string text, Payload payload)
      : case_(c), text_(std::move(text)), payload_(std::move(payload)) {}
  Case case_;
  std::string text_;
  Payload payload_;
};

}  // namespace records
