/*
 * Holds connection settings as plain values, with no reference to the row type: enumerations are
 * bare enum values and an absent fingerprint is an empty text. The key list pairs each JSON name
 * with a pointer to the member that holds it, which lets generic coding reach the fields without
 * naming them. Equality is handed to a shared helper.
 */
#pragma once
// The editable form of a saved remote-desktop connection, exchanged as JSON:
// 20 of the row's 23 settings (no key or dates), the pinned fingerprint a plain
// text ("" for none). "colorDepth" is the string "15", "16", "24" or "32",
// never a number; no enumeration takes a fallback here.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "records/json_coding.hpp"
#include "records/rdp_enums.hpp"
#include "records/remote_desktop_text_size.hpp"

namespace records {

struct RDPConnectionDraft {
  bool audioPlaybackEnabled = false;
  // This default and those of the other five enumerations equal their type's fallbackCase, but are
  // written out by hand, so a changed fallback does not carry over to them.
  RDPCertificatePolicy certificatePolicy = RDPCertificatePolicy::System;
  bool usesSharedClipboard = false;
  RDPColorDepth colorDepth = RDPColorDepth::Depth32;
  bool connectsToAdminSession = false;
  double connectTimeoutSeconds = 0;
  // No value and a present empty text are different states here, unlike the pinned fingerprint,
  // where the empty text itself means none.
  std::optional<std::string> credentialID;
  std::string gatewayAddress;
  std::string host;
  bool isViewOnly = false;
  RDPKeyboardMode keyboardMode = RDPKeyboardMode::Unicode;
  bool microphoneEnabled = false;
  std::string pinnedCertificateFingerprint;
  // Zero is only a starting value, as is the zero timeout; neither stands for a usual setting such
  // as RDP's port 3389.
  std::int64_t port = 0;
  RDPResolution resolution = RDPResolution::Automatic;
  RemoteDesktopTextSize textSize = RemoteDesktopTextSize::Standard;
  RDPSecurityMode securityMode = RDPSecurityMode::NlaRequired;
  bool sharesFiles = false;
  std::string username;
  bool usesWindowsTouch = false;

  // The names are the JSON spelling, so renaming one changes the exchanged format even if the
  // member keeps its name. A member added above without an entry here still compiles, but is
  // absent from this list.
  static constexpr auto keys() {
    using F = RDPConnectionDraft;
    return std::tuple{key("audioPlaybackEnabled", &F::audioPlaybackEnabled),
                      key("certificatePolicy", &F::certificatePolicy),
                      key("usesSharedClipboard", &F::usesSharedClipboard),
                      key("colorDepth", &F::colorDepth),
                      key("connectsToAdminSession", &F::connectsToAdminSession),
                      key("connectTimeoutSeconds", &F::connectTimeoutSeconds),
                      key("credentialID", &F::credentialID),
                      key("gatewayAddress", &F::gatewayAddress),
                      key("host", &F::host),
                      key("isViewOnly", &F::isViewOnly),
                      key("keyboardMode", &F::keyboardMode),
                      key("microphoneEnabled", &F::microphoneEnabled),
                      key("pinnedCertificateFingerprint", &F::pinnedCertificateFingerprint),
                      key("port", &F::port),
                      key("resolution", &F::resolution),
                      key("textSize", &F::textSize),
                      key("securityMode", &F::securityMode),
                      key("sharesFiles", &F::sharesFiles),
                      key("username", &F::username),
                      key("usesWindowsTouch", &F::usesWindowsTouch)};
  }
  friend bool operator==(const RDPConnectionDraft& a, const RDPConnectionDraft& b) { return fields_equal(a, b); }
};

}  // namespace records
