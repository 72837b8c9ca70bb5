#include "records/connection_forms.hpp"

#include "records/connection_defaults.hpp"

namespace records {

namespace {

std::string or_empty(const std::optional<std::string>& text) { return text ? *text : std::string(); }
std::optional<std::string> or_none(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

SSHConnectionDraft formOf(const SSHConnectionRecord& row) {
  SSHConnectionDraft f;
  readFormFields(f, row);
  // A repeated id keeps its first forward; the form has one per id.
  for (const auto& forward : row.portForwardList.forwards) f.portForwards.append(forward);
  return f;
}

void applyForm(SSHConnectionRecord& row, const SSHConnectionDraft& f) {
  writeFormFields(row, f);
  // A forward whose id repeats an earlier one's (another version may store
  // such) is not in the form; it stays among the kept elements.
  IdentifiedCollection<SSHPortForward> first;
  for (const auto& forward : row.portForwardList.forwards) {
    if (!first.append(forward))
      row.portForwardList.unrecognized.push_back(PreservedJSON::from(JsonCoding<SSHPortForward>::write(forward)));
  }
  row.portForwardList.forwards = f.portForwards.elements();
}

SFTPConnectionDraft formOf(const SFTPConnectionRecord& row) {
  return {row.credentialID, row.defaultRemotePath, row.host, row.port, row.timeoutSeconds, row.username};
}

void applyForm(SFTPConnectionRecord& row, const SFTPConnectionDraft& f) {
  row.credentialID = f.credentialID;
  row.defaultRemotePath = f.defaultRemotePath;
  row.host = f.host;
  row.port = f.port;
  row.timeoutSeconds = f.timeoutSeconds;
  row.username = f.username;
}

RDPConnectionDraft formOf(const RDPConnectionRecord& row) {
  RDPConnectionDraft f;
  f.audioPlaybackEnabled = row.audioPlaybackEnabled;
  f.certificatePolicy = row.certificatePolicy.value();
  f.usesSharedClipboard = row.usesSharedClipboard;
  f.colorDepth = row.colorDepth.value();
  f.connectsToAdminSession = row.connectsToAdminSession;
  f.connectTimeoutSeconds = row.connectTimeoutSeconds;
  f.credentialID = row.credentialID;
  f.gatewayAddress = row.gatewayAddress;
  f.host = row.host;
  f.isViewOnly = row.isViewOnly;
  f.keyboardMode = row.keyboardMode.value();
  f.microphoneEnabled = row.microphoneEnabled;
  f.pinnedCertificateFingerprint = or_empty(row.pinnedCertificateFingerprint);
  f.port = row.port;
  f.resolution = row.resolution.value();
  f.textSize = row.textSize.value();
  f.securityMode = row.securityMode.value();
  f.sharesFiles = row.sharesFiles;
  f.username = row.username;
  f.usesWindowsTouch = row.usesWindowsTouch;
  return f;
}

void applyForm(RDPConnectionRecord& row, const RDPConnectionDraft& f) {
  row.audioPlaybackEnabled = f.audioPlaybackEnabled;
  row.certificatePolicy.update(f.certificatePolicy);
  row.usesSharedClipboard = f.usesSharedClipboard;
  row.colorDepth.update(f.colorDepth);
  row.connectsToAdminSession = f.connectsToAdminSession;
  row.connectTimeoutSeconds = f.connectTimeoutSeconds;
  row.credentialID = f.credentialID;
  row.gatewayAddress = f.gatewayAddress;
  row.host = f.host;
  row.isViewOnly = f.isViewOnly;
  row.keyboardMode.update(f.keyboardMode);
  row.microphoneEnabled = f.microphoneEnabled;
  row.pinnedCertificateFingerprint = or_none(f.pinnedCertificateFingerprint);
  row.port = f.port;
  row.resolution.update(f.resolution);
  row.textSize.update(f.textSize);
  row.securityMode.update(f.securityMode);
  row.sharesFiles = f.sharesFiles;
  row.username = f.username;
  row.usesWindowsTouch = f.usesWindowsTouch;
}

VNCConnectionDraft formOf(const VNCConnectionRecord& row) {
  VNCConnectionDraft f;
  f.allowsNoAuthentication = row.allowsNoAuthentication;
  f.authenticationPolicy = row.authenticationPolicy.value();
  f.usesSharedClipboard = row.usesSharedClipboard;
  f.cursorOverlayEnabled = row.cursorOverlayEnabled;
  f.displaySelectionIndex = row.displaySelectionIndex;
  f.displaySelectionMode = row.displaySelectionMode.value();
  auto regions = decode_json<std::vector<VNCSavedDisplayRegion>>(row.displayRegionsJSON);
  if (regions) f.displayRegions = std::move(*regions);
  f.highPerformanceSettings = {row.highPerformanceDesktop.value(), row.highPerformanceHDR, row.highPerformanceAudio};
  f.fullAccessCredentialID = row.fullAccessCredentialID;
  f.host = row.host;
  f.isViewOnly = row.isViewOnly;
  f.naturalScrollDirection = row.naturalScrollDirection;
  f.orientationSyncEnabled = row.orientationSyncEnabled;
  f.port = row.port;
  f.highPerformanceMode = row.highPerformanceMode.value();
  f.qualityPreset = row.qualityPreset.value();
  f.scalingMode = row.scalingMode.value();
  f.textSize = row.textSize.value();
  f.scrollWheelSensitivity = row.scrollWheelSensitivity;
  f.viewOnlyCredentialID = row.viewOnlyCredentialID;
  return f;
}

diagnostics::Result<void> applyForm(VNCConnectionRecord& row, const VNCConnectionDraft& f) {
  // Regions text that does not read as regions showed none: unless the user
  // added some, it stays for whichever version wrote it.
  bool keep_regions = f.displayRegions.empty() && !decode_json<std::vector<VNCSavedDisplayRegion>>(row.displayRegionsJSON);
  if (!keep_regions) {
    auto text = encode_json(f.displayRegions);
    if (!text) return diagnostics::Error(DatabaseErrc::InvalidValue).with_source(std::move(text).error());
    row.displayRegionsJSON = std::move(*text);
  }
  row.allowsNoAuthentication = f.allowsNoAuthentication;
  row.authenticationPolicy.update(f.authenticationPolicy);
  row.usesSharedClipboard = f.usesSharedClipboard;
  row.cursorOverlayEnabled = f.cursorOverlayEnabled;
  row.displaySelectionIndex = f.displaySelectionIndex;
  row.displaySelectionMode.update(f.displaySelectionMode);
  row.highPerformanceDesktop.update(f.highPerformanceSettings.desktop);
  row.highPerformanceHDR = f.highPerformanceSettings.allowsHDR;
  row.highPerformanceAudio = f.highPerformanceSettings.soundEnabled;
  row.fullAccessCredentialID = f.fullAccessCredentialID;
  row.host = f.host;
  row.isViewOnly = f.isViewOnly;
  row.naturalScrollDirection = f.naturalScrollDirection;
  row.orientationSyncEnabled = f.orientationSyncEnabled;
  row.port = f.port;
  row.highPerformanceMode.update(f.highPerformanceMode);
  row.qualityPreset.update(f.qualityPreset);
  row.scalingMode.update(f.scalingMode);
  row.textSize.update(f.textSize);
  row.scrollWheelSensitivity = f.scrollWheelSensitivity;
  row.viewOnlyCredentialID = f.viewOnlyCredentialID;
  return {};
}

SSHConnectionRecord newProtocolRow(const SSHConnectionDraft&) {
  SSHConnectionRecord row;
  row.forwardedEnvironmentJSON = std::string(ConnectionDefaults::forwardedEnvironmentJSON);
  row.transcriptPolicy = ConnectionDefaults::transcriptPolicy;
  return row;
}

SFTPConnectionRecord newProtocolRow(const SFTPConnectionDraft&) {
  SFTPConnectionRecord row;
  setBrowserPreferences(row, newSFTPBrowserPreferences());
  return row;
}

RDPConnectionRecord newProtocolRow(const RDPConnectionDraft&) { return RDPConnectionRecord{}; }

VNCConnectionRecord newProtocolRow(const VNCConnectionDraft&) {
  VNCConnectionRecord row;
  row.displayRegionsJSON = "[]";
  row.resolution = ConnectionDefaults::vncResolution;
  return row;
}

}  // namespace records
