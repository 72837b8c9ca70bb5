/*
 * Supplies the starting values of new connection forms, and the defaults records that stand in
 * when the database has none. SSH and SFTP forms draw on constants alone, while RDP and VNC forms
 * combine constants with a defaults record passed in. loadRDPDefaults and loadVNCDefaults return
 * the built-in records when no row is stored.
 */
#include "records/connection_defaults.hpp"

namespace records {

using D = ConnectionDefaults;

SSHConnectionForm newSSHConnectionForm() {
  SSHConnectionForm f;
  f.deviceKeySignIn = DeviceKeySignIn::Unset;
  f.forwardsAgent = D::forwardsAgent;
  f.port = D::sshPort;
  f.timeoutSeconds = D::timeoutSeconds;
  f.transcriptPolicy = D::transcriptPolicy;
  f.transportMode = SSHTransportMode::Ssh;
  return f;
}

SFTPConnectionForm newSFTPConnectionForm() {
  SFTPConnectionForm f;
  f.defaultRemotePath = std::string(D::sftpRemotePath);
  f.port = D::sftpPort;
  f.timeoutSeconds = D::timeoutSeconds;
  return f;
}

// The braces fill the members by position, so their order must match the struct. newProtocolRow
// writes the result into a new SFTP row.
SFTPBrowserPreferences newSFTPBrowserPreferences() {
  return {SFTPBrowserPreferences::ViewStyle::List, SFTPBrowserPreferences::SortKey::Name, false, false};
}

// Audio playback, microphone, security mode and file sharing come from constants, so editing the
// stored defaults does not change them for new forms.
RDPConnectionForm newRDPConnectionForm(const RDPDefaultsRecord& d) {
  RDPConnectionForm f;
  f.audioPlaybackEnabled = D::rdpAudioPlaybackEnabled;
  f.certificatePolicy = d.certificatePolicy.value();
  f.usesSharedClipboard = d.usesSharedClipboard;
  f.colorDepth = d.colorDepth.value();
  f.connectsToAdminSession = false;
  f.connectTimeoutSeconds = d.connectTimeoutSeconds;
  f.isViewOnly = false;
  f.keyboardMode = d.keyboardMode.value();
  f.microphoneEnabled = D::rdpMicrophoneEnabled;
  f.port = d.port;
  f.resolution = d.resolution.value();
  f.textSize = d.textSize.value();
  f.securityMode = D::rdpSecurityMode;
  f.sharesFiles = D::rdpSharesFiles;
  f.usesWindowsTouch = false;
  return f;
}

// Unlike in the RDP form, the port comes from a constant and not from the record.
VNCConnectionForm newVNCConnectionForm(const VNCDefaultsRecord& d) {
  VNCConnectionForm f;
  f.allowsNoAuthentication = false;
  f.authenticationPolicy = D::vncAuthenticationPolicy;
  f.usesSharedClipboard = d.usesSharedClipboard;
  f.cursorOverlayEnabled = d.cursorOverlayEnabled;
  f.displaySelectionIndex = 0;
  f.displaySelectionMode = VNCDisplaySelectionMode::Screen;
  // Filled by position as desktop, HDR, audio, the order formOf uses for a saved row.
  f.highPerformanceSettings = {d.highPerformanceDesktop.value(), d.highPerformanceHDR, d.highPerformanceAudio};
  f.isViewOnly = d.isViewOnly;
  f.naturalScrollDirection = d.naturalScrollDirection;
  f.orientationSyncEnabled = false;
  f.port = D::vncPort;
  f.highPerformanceMode = D::vncHighPerformanceMode;
  f.qualityPreset = d.qualityPreset.value();
  f.scalingMode = d.scalingMode.value();
  f.textSize = d.textSize.value();
  f.scrollWheelSensitivity = d.scrollWheelSensitivity;
  return f;
}

// The fixed id is the one loadRDPDefaults looks up, so an edited copy of this record is found
// again once it has been upserted.
RDPDefaultsRecord builtInRDPDefaults(Date updatedAt) {
  RDPDefaultsRecord r;
  r.id = std::string(kRDPDefaultsID);
  r.certificatePolicy = D::rdpCertificatePolicy;
  r.usesSharedClipboard = D::usesSharedClipboard;
  r.colorDepth = D::rdpColorDepth;
  r.connectTimeoutSeconds = D::timeoutSeconds;
  r.keyboardMode = D::rdpKeyboardMode;
  r.port = D::rdpPort;
  r.resolution = D::rdpResolution;
  r.textSize = D::textSize;
  r.updatedAt = updatedAt;
  return r;
}

// edit_vnc starts from these values while no row is stored. They have to pass its refusal check,
// or a first edit that leaves them alone would be refused.
VNCDefaultsRecord builtInVNCDefaults(Date updatedAt) {
  VNCDefaultsRecord r;
  r.id = std::string(kVNCDefaultsID);
  r.usesSharedClipboard = D::usesSharedClipboard;
  r.cursorOverlayEnabled = D::vncCursorOverlayEnabled;
  r.highPerformanceDesktop = VNCHighPerformanceSettings::Desktop::OneDisplay;
  r.textSize = D::textSize;
  r.highPerformanceHDR = false;
  r.highPerformanceAudio = false;
  r.isViewOnly = false;
  r.naturalScrollDirection = false;
  r.qualityPreset = D::vncQualityPreset;
  r.scalingMode = D::vncScalingMode;
  r.scrollWheelSensitivity = D::scrollWheelSensitivity;
  r.updatedAt = updatedAt;
  return r;
}

}  // namespace records
