/*
 * Ties each editable setting to the row field it edits. Each entry of the key list holds a JSON
 * name, a pointer into the form and a pointer into the row, so one list describes both the JSON
 * shape and the mapping to the row. Thirteen pairs have the same type on both sides; the six
 * enumerations and the fingerprint differ and need converting. The row's id, createdAt and
 * updatedAt have no entry, so this list gives an edit no way to reach them.
 */
#pragma once
// The editable form of a saved remote-desktop connection, exchanged as JSON:
// 20 of the row's 23 settings (no key or dates), the pinned fingerprint a plain
// text ("" for none). "colorDepth" is the string "15", "16", "24" or "32",
// never a number; no enumeration takes a fallback here.
// Each key edits the row's field of the same name (form_fields.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "records/form_fields.hpp"
#include "records/json_coding.hpp"
#include "records/rdp_connection_record.hpp"
#include "records/rdp_enums.hpp"
#include "records/remote_desktop_text_size.hpp"

namespace records {

struct RDPConnectionForm {
  bool audioPlaybackEnabled = false;
  // A bare enum value, while the row holds Synced<RDPCertificatePolicy>. A stored text that
  // matched no case therefore shows here only as a case, and the original text stays on the row's
  // side.
  RDPCertificatePolicy certificatePolicy = RDPCertificatePolicy::System;
  bool usesSharedClipboard = false;
  RDPColorDepth colorDepth = RDPColorDepth::Depth32;
  bool connectsToAdminSession = false;
  double connectTimeoutSeconds = 0;
  std::optional<std::string> credentialID;
  std::string gatewayAddress;
  std::string host;
  bool isViewOnly = false;
  RDPKeyboardMode keyboardMode = RDPKeyboardMode::Unicode;
  bool microphoneEnabled = false;
  // The row's counterpart is an optional text, so the empty text here corresponds to no value
  // there. It is independent of certificatePolicy: choosing another policy does not clear it.
  std::string pinnedCertificateFingerprint;
  std::int64_t port = 0;
  RDPResolution resolution = RDPResolution::Automatic;
  RemoteDesktopTextSize textSize = RemoteDesktopTextSize::Standard;
  RDPSecurityMode securityMode = RDPSecurityMode::NlaRequired;
  bool sharesFiles = false;
  std::string username;
  bool usesWindowsTouch = false;

  static constexpr auto keys() {
    using F = RDPConnectionForm;
    using R = RDPConnectionRecord;
    // The row's members are declared in its base template, so &R::port has the type of a pointer
    // into RDPConnectionRecordFields<std::string>, not into R. Code that deduces the row type from
    // these pointers gets the base; applying them to an R object still works.
    return std::tuple{key("audioPlaybackEnabled", &F::audioPlaybackEnabled, &R::audioPlaybackEnabled),
                      key("certificatePolicy", &F::certificatePolicy, &R::certificatePolicy),
                      key("usesSharedClipboard", &F::usesSharedClipboard, &R::usesSharedClipboard),
                      key("colorDepth", &F::colorDepth, &R::colorDepth),
                      key("connectsToAdminSession", &F::connectsToAdminSession, &R::connectsToAdminSession),
                      key("connectTimeoutSeconds", &F::connectTimeoutSeconds, &R::connectTimeoutSeconds),
                      key("credentialID", &F::credentialID, &R::credentialID),
                      key("gatewayAddress", &F::gatewayAddress, &R::gatewayAddress),
                      key("host", &F::host, &R::host),
                      key("isViewOnly", &F::isViewOnly, &R::isViewOnly),
                      key("keyboardMode", &F::keyboardMode, &R::keyboardMode),
                      key("microphoneEnabled", &F::microphoneEnabled, &R::microphoneEnabled),
                      key("pinnedCertificateFingerprint", &F::pinnedCertificateFingerprint, &R::pinnedCertificateFingerprint),
                      key("port", &F::port, &R::port),
                      key("resolution", &F::resolution, &R::resolution),
                      key("textSize", &F::textSize, &R::textSize),
                      key("securityMode", &F::securityMode, &R::securityMode),
                      key("sharesFiles", &F::sharesFiles, &R::sharesFiles),
                      key("username", &F::username, &R::username),
                      key("usesWindowsTouch", &F::usesWindowsTouch, &R::usesWindowsTouch)};
  }
  // Compares two forms with each other; a form is not compared with a row here.
  friend bool operator==(const RDPConnectionForm& a, const RDPConnectionForm& b) { return fields_equal(a, b); }
};

}  // namespace records
