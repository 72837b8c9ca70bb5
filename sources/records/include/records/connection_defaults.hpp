#pragma once
// The values a new connection starts from, in one table: the forms of new
// connections, and the defaults rows of remote desktop and screen sharing
// while none is stored. Nothing here is a lab-only or insecure choice:
// certificates checked by the system, network-level authentication required,
// clipboard, files, microphone, agent forwarding and transcripts off.

#include <cstdint>

#include "records/connection_kind.hpp"
#include "records/rdp_connection_form.hpp"
#include "records/rdp_defaults_record.hpp"
#include "records/sftp_browser_preferences.hpp"
#include "records/sftp_connection_form.hpp"
#include "records/ssh_connection_form.hpp"
#include "records/vnc_connection_form.hpp"
#include "records/vnc_defaults_record.hpp"

namespace records {

struct ConnectionDefaults {
  static constexpr std::int64_t sshPort = 22;
  static constexpr std::int64_t sftpPort = 22;
  static constexpr std::int64_t rdpPort = 3389;
  static constexpr std::int64_t vncPort = 5900;
  /// Every connection time-out, in seconds.
  static constexpr double timeoutSeconds = 30;
  static constexpr bool usesSharedClipboard = false;
  static constexpr bool forwardsAgent = false;
  static constexpr TranscriptPersistencePolicy transcriptPolicy = TranscriptPersistencePolicy::Disabled;
  static constexpr double scrollWheelSensitivity = 1;
  /// The remote folder a new SFTP connection opens first (the server's start folder).
  static constexpr std::string_view sftpRemotePath = ".";
  /// What an ssh row's forwarded environment holds before anything is forwarded.
  static constexpr std::string_view forwardedEnvironmentJSON = "{}";

  static constexpr RDPCertificatePolicy rdpCertificatePolicy = RDPCertificatePolicy::System;
  static constexpr RDPSecurityMode rdpSecurityMode = RDPSecurityMode::NlaRequired;
  static constexpr RDPColorDepth rdpColorDepth = RDPColorDepth::Depth32;
  static constexpr RDPKeyboardMode rdpKeyboardMode = RDPKeyboardMode::Unicode;
  static constexpr RDPResolution rdpResolution = RDPResolution::Automatic;
  static constexpr RemoteDesktopTextSize textSize = RemoteDesktopTextSize::Standard;
  static constexpr bool rdpAudioPlaybackEnabled = true;
  static constexpr bool rdpMicrophoneEnabled = false;
  static constexpr bool rdpSharesFiles = false;

  static constexpr VNCAuthenticationPolicy vncAuthenticationPolicy = VNCAuthenticationPolicy::Automatic;
  static constexpr VNCConnectionQualityPreset vncQualityPreset = VNCConnectionQualityPreset::Adaptive;
  static constexpr VNCScalingMode vncScalingMode = VNCScalingMode::Fit;
  static constexpr VNCResolution vncResolution = VNCResolution::Standard;
  static constexpr VNCHighPerformanceMode vncHighPerformanceMode = VNCHighPerformanceMode::Automatic;
  static constexpr bool vncCursorOverlayEnabled = true;
};

/// The forms of new connections; remote desktop and screen sharing take the
/// settings their defaults row holds.
SSHConnectionForm newSSHConnectionForm();
SFTPConnectionForm newSFTPConnectionForm();
RDPConnectionForm newRDPConnectionForm(const RDPDefaultsRecord& defaults);
VNCConnectionForm newVNCConnectionForm(const VNCDefaultsRecord& defaults);

/// The browser preferences of a new SFTP connection.
SFTPBrowserPreferences newSFTPBrowserPreferences();

/// The defaults rows that stand while none is stored (id kRDPDefaultsID /
/// kVNCDefaultsID, updatedAt the given date).
RDPDefaultsRecord builtInRDPDefaults(Date updatedAt = Date{});
VNCDefaultsRecord builtInVNCDefaults(Date updatedAt = Date{});

}  // namespace records
