/*
 * Builds fixed example data for each saved-connection table in two independent forms: the sample
 * functions return filled record structs, and the literal functions return SQL text with one entry
 * per column. The two forms of a table hold different values, so one is not the expected result of
 * the other. The common and ssh examples share the id "c1" and together make one complete
 * connection; the other protocol examples have ids for which no common row is built here. Every
 * function returns a new object, so a test can change its copy freely.
 */
#pragma once
// Sample rows of the saved-connection tables, as values and as SQL literals
// (one per column, in column order), for the tests of this module.

#include <chrono>
#include <string>
#include <vector>

#include "records/connection_record.hpp"
#include "records/rdp_connection_record.hpp"
#include "records/rdp_defaults_record.hpp"
#include "records/sftp_connection_record.hpp"
#include "records/ssh_connection_record.hpp"
#include "records/vnc_connection_record.hpp"
#include "records/vnc_defaults_record.hpp"

namespace records_test {

// The parameter is 64 bits wide because counts such as 1'700'000'000'123 don't fit into 32.
inline records::Date at_ms(std::int64_t ms) { return records::Date(std::chrono::milliseconds(ms)); }

// The creation and update times end in 123 and 456 milliseconds, so storage that kept only whole
// seconds would show up as a difference when the record is compared.
inline records::ConnectionRecord sample_common() {
  records::ConnectionRecord r;
  r.id = "c1";
  r.lastOpenedAt = at_ms(1'700'000'300'000);
  r.name = "Build box";
  r.kind = records::ConnectionKind::Ssh;
  r.seedPolicy = records::ConnectionSeedPolicy::UserEditableSeed;
  r.seedSource = "team.json";
  r.createdAt = at_ms(1'700'000'000'123);
  r.updatedAt = at_ms(1'700'000'100'456);
  r.wakeOnLANAddress = "aa:bb:cc:dd:ee:ff";
  r.wakesBeforeConnecting = true;
  r.jumpHostID = "j1";
  return r;
}

// The id and both time stamps equal those of sample_common, as for two rows saved together.
inline records::SSHConnectionRecord sample_ssh() {
  records::SSHConnectionRecord r;
  r.id = "c1";
  // This differs from the creation and update times, so a mix-up of the three date columns can be
  // noticed.
  r.compatibilityUpdatedAt = at_ms(1'600'000'000'000);
  r.credentialID = "cred-1";
  r.createdAt = at_ms(1'700'000'000'123);
  r.deviceKeySignIn = records::DeviceKeySignIn::Off;
  r.forwardedEnvironmentJSON = R"({"LANG":"C.UTF-8"})";
  r.forwardsAgent = true;
  r.host = "build.example.com";
  r.moshServerPath = "/usr/bin/mosh-server";
  r.moshUDPPortRange = "60000:61000";
  r.port = 2222;
  records::SSHPortForward f;
  // The parse result is dereferenced at once, so the text must stay a well-formed UUID.
  f.id = *records::parse_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  f.kind = records::SSHPortForward::Kind::Remote;
  f.port = 8080;
  f.destinationHost = "localhost";
  f.destinationPort = 80;
  r.portForwardList.forwards.push_back(f);
  // The list holds one forward that was understood and one entry that was not, so both of its
  // parts have to survive a round trip.
  r.portForwardList.unrecognized.push_back(records::PreservedJSON::string("kept"));
  r.startupCommand = "tmux attach";
  // 12.5 has an exact binary form, so it can be compared for equality; the same goes for the 2.5
  // and 0.5 used as scroll sensitivities below.
  r.timeoutSeconds = 12.5;
  r.transcriptPolicy = records::TranscriptPersistencePolicy::Enabled;
  r.transcriptRetentionDays = 14;
  r.transportMode = records::SSHTransportMode::Mosh;
  r.updatedAt = at_ms(1'700'000'100'456);
  r.username = "alice";
  return r;
}

// This example covers an absent credential and small time stamps, one and two seconds from the
// zero point.
inline records::SFTPConnectionRecord sample_sftp() {
  records::SFTPConnectionRecord r;
  r.id = "s1";
  r.browserSortKey = records::SFTPBrowserPreferences::SortKey::ModificationDate;
  r.browserSortsDescending = true;
  r.browserViewStyle = records::SFTPBrowserPreferences::ViewStyle::Columns;
  r.credentialID = std::nullopt;
  r.createdAt = at_ms(1'000);
  r.defaultRemotePath = "/srv/files";
  r.host = "files.example.com";
  r.port = 22;
  r.showsHiddenFiles = true;
  r.timeoutSeconds = 30;
  r.updatedAt = at_ms(2'000);
  r.username = "bob";
  return r;
}

inline records::RDPConnectionRecord sample_rdp() {
  records::RDPConnectionRecord r;
  r.id = "r1";
  r.audioPlaybackEnabled = true;
  r.certificatePolicy = records::RDPCertificatePolicy::PinnedFingerprint;
  r.usesSharedClipboard = true;
  r.colorDepth = records::RDPColorDepth::Depth24;
  r.connectsToAdminSession = true;
  r.connectTimeoutSeconds = 45;
  r.createdAt = at_ms(3'000);
  r.credentialID = "cred-2";
  r.gatewayAddress = "";
  r.host = "desk.example.com";
  r.isViewOnly = false;
  r.keyboardMode = records::RDPKeyboardMode::Scancode;
  r.microphoneEnabled = true;
  // The length is 64 as in rdp_literal, but the letters there are upper case, so the two texts
  // differ in a byte comparison.
  r.pinnedCertificateFingerprint = std::string(64, 'a');
  r.port = 3390;
  r.resolution = records::RDPResolution::Retina;
  r.textSize = records::RemoteDesktopTextSize::MoreSpace;
  r.securityMode = records::RDPSecurityMode::NlaAllowed;
  r.sharesFiles = true;
  r.updatedAt = at_ms(4'000);
  r.username = "carol";
  r.usesWindowsTouch = true;
  return r;
}

// The id "default" is also the one the store gives to an edited defaults row.
inline records::RDPDefaultsRecord sample_rdp_defaults() {
  records::RDPDefaultsRecord r;
  r.id = "default";
  r.certificatePolicy = records::RDPCertificatePolicy::System;
  r.usesSharedClipboard = true;
  r.colorDepth = records::RDPColorDepth::Depth16;
  r.connectTimeoutSeconds = 15;
  r.keyboardMode = records::RDPKeyboardMode::Scancode;
  r.port = 3389;
  r.resolution = records::RDPResolution::Standard;
  r.textSize = records::RemoteDesktopTextSize::Larger;
  r.updatedAt = at_ms(5'000);
  return r;
}

inline records::VNCConnectionRecord sample_vnc() {
  records::VNCConnectionRecord r;
  r.id = "v1";
  r.allowsNoAuthentication = false;
  r.authenticationPolicy = records::VNCAuthenticationPolicy::MsLogonIIThroughLocalTunnel;
  r.deviceModel = "Mac14,3";
  r.usesSharedClipboard = true;
  r.createdAt = at_ms(6'000);
  r.cursorOverlayEnabled = true;
  r.displaySelectionIndex = 1;
  r.displaySelectionMode = records::VNCDisplaySelectionMode::All;
  // The keys stand in the order in which the store writes regions, which matters wherever the text
  // is compared exactly. The negative y covers a region above the origin.
  r.displayRegionsJSON = R"([{"height":10,"id":"r","label":"Top","width":20,"x":0,"y":-5}])";
  r.textSize = records::RemoteDesktopTextSize::Larger;
  r.highPerformanceDesktop = records::VNCHighPerformanceSettings::Desktop::TwoDisplays;
  r.highPerformanceHDR = true;
  r.highPerformanceAudio = false;
  r.fullAccessCredentialID = "cred-3";
  r.host = "127.0.0.1";
  r.isViewOnly = false;
  r.naturalScrollDirection = true;
  r.orientationSyncEnabled = true;
  r.port = 5901;
  r.resolution = records::VNCResolution::Retina;
  r.highPerformanceMode = records::VNCHighPerformanceMode::Fallback;
  r.qualityPreset = records::VNCConnectionQualityPreset::Full;
  r.scalingMode = records::VNCScalingMode::OneToOne;
  r.scrollWheelSensitivity = 2.5;
  r.updatedAt = at_ms(7'000);
  r.viewOnlyCredentialID = std::nullopt;
  r.syncsKeyboardLanguage = true;
  return r;
}

inline records::VNCDefaultsRecord sample_vnc_defaults() {
  records::VNCDefaultsRecord r;
  r.id = "default";
  r.usesSharedClipboard = true;
  r.cursorOverlayEnabled = false;
  r.highPerformanceDesktop = records::VNCHighPerformanceSettings::Desktop::TwoDisplays;
  r.textSize = records::RemoteDesktopTextSize::MoreSpace;
  r.highPerformanceHDR = true;
  r.highPerformanceAudio = true;
  r.isViewOnly = true;
  r.naturalScrollDirection = true;
  r.qualityPreset = records::VNCConnectionQualityPreset::Full;
  r.scalingMode = records::VNCScalingMode::OneToOne;
  r.scrollWheelSensitivity = 0.5;
  r.updatedAt = at_ms(8'000);
  return r;
}

// A valid row of each table as SQL literals, one per column.
inline std::vector<std::string> common_literal() {
  // The single quotes inside each entry belong to the SQL text, while numbers stand bare, so the
  // entries can be joined with commas inside VALUES (...). The dates come both with and without
  // milliseconds.
  return {"'c1'", "'2024-01-01 00:00:00'", "'Name'", "'ssh'", "'user'", "'seed'", "'2024-01-01 00:00:00.000'",
          "'2024-01-01 00:00:01.000'", "''", "0", "'j1'"};
}
inline std::vector<std::string> ssh_literal() {
  // There are 19 values, in the same order in which sample_ssh sets its fields. A new column has
  // to be inserted at its own position, since the values carry no names.
  return {"'c1'",  "'2024-01-01 00:00:00'", "'cred'", "'2024-01-01 00:00:00.001'", "'on'", "'{}'", "1",
          "'h'",   "'/usr/bin/mosh-server'", "'60000:61000'", "22", "'[]'", "'tmux'", "30.0", "'enabled'", "7",
          "'mosh'", "'2024-01-02 00:00:00'", "'alice'"};
}
inline std::vector<std::string> sftp_literal() {
  return {"'s1'", "'size'", "1", "'columns'", "'cred'", "'2024-01-01 00:00:00'", "'/home'", "'h'", "22", "0", "30.0",
          "'2024-01-01 00:00:00'", "'bob'"};
}
inline std::vector<std::string> rdp_literal() {
  // The fingerprint is the fifteenth of 23 values, between the microphone flag and the port.
  return {"'r1'", "1",     "'pinnedFingerprint'", "0", "'24'", "0", "30.0", "'2024-01-01 00:00:00'", "'cred'", "'gw'",
          "'h'",  "0",     "'scancode'",          "0", "'" + std::string(64, 'A') + "'", "3389", "'retina'",
          "'moreSpace'", "'nlaAllowed'", "0", "'2024-01-01 00:00:00'", "'u'", "1"};
}
inline std::vector<std::string> rdp_defaults_literal() {
  return {"'default'", "'system'", "0", "'16'", "15.0", "'unicode'", "3389", "'standard'", "'larger'",
          "'2024-01-01 00:00:00'"};
}
inline std::vector<std::string> vnc_literal() {
  // 'full' occurs twice with different roles: the fifteenth value is the id of the full-access
  // credential, the twenty-third is the quality preset.
  return {"'v1'", "0",  "'automatic'", "'Mac'", "1",      "'2024-01-01 00:00:00'", "1",     "0",        "'screen'",
          "'[]'", "'standard'", "'twoDisplays'", "1", "0", "'full'", "'h'", "0", "1", "0", "5900", "'retina'", "'on'",
          "'full'", "'oneToOne'", "1.5", "'2024-01-01 00:00:00'", "'view'", "1"};
}
inline std::vector<std::string> vnc_defaults_literal() {
  // The desktop value comes before the text size here, while in vnc_literal the text size comes
  // first, so entries can't be copied across by position.
  return {"'default'", "0", "1", "'oneDisplay'", "'larger'", "0", "1", "0", "1", "'full'", "'fit'", "2.0",
          "'2024-01-01 00:00:00'"};
}

}  // namespace records_test
