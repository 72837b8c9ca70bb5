/*
 * Serves as the JSON-facing form of a connection row and also records how the two correspond. Each
 * entry of keys() names a JSON key and the form member behind it, and most entries add the
 * VNCConnectionRecord member that the setting edits. The two settings whose shape differs between
 * form and row carry no row member, so they have to be converted separately when values move
 * either way.
 */
#pragma once
// The editable form of a saved screen-sharing connection, exchanged as JSON:
// the row's settings without key, dates, device model, resolution and
// keyboard-language syncing; the display regions as a list ("displayRegions")
// and the high-performance options as one object ("highPerformanceSettings").
// The quality preset's key is "qualityPreset" (the row's column is "quality").
// The other keys each edit the row's field of the same name (form_fields.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "records/form_fields.hpp"
#include "records/json_coding.hpp"
#include "records/remote_desktop_text_size.hpp"
#include "records/vnc_connection_record.hpp"
#include "records/vnc_display_region.hpp"
#include "records/vnc_enums.hpp"
#include "records/vnc_high_performance_settings.hpp"

namespace records {

// The JSON keys and their order are the same as those of VNCConnectionDraft; what this type adds
// is the link to the row.
struct VNCConnectionForm {
  bool allowsNoAuthentication = false;
  VNCAuthenticationPolicy authenticationPolicy = VNCAuthenticationPolicy::Automatic;
  bool usesSharedClipboard = false;
  bool cursorOverlayEnabled = false;
  std::int64_t displaySelectionIndex = 0;
  VNCDisplaySelectionMode displaySelectionMode = VNCDisplaySelectionMode::Screen;
  // The row holds these as one JSON text, displayRegionsJSON, so the list must be encoded or
  // decoded on the way.
  std::vector<VNCSavedDisplayRegion> displayRegions;
  // Spread over three row fields: desktop is highPerformanceDesktop, allowsHDR is
  // highPerformanceHDR and soundEnabled is highPerformanceAudio.
  VNCHighPerformanceSettings highPerformanceSettings;
  std::optional<std::string> fullAccessCredentialID;
  std::string host;
  bool isViewOnly = false;
  bool naturalScrollDirection = false;
  bool orientationSyncEnabled = false;
  std::int64_t port = 0;
  VNCHighPerformanceMode highPerformanceMode = VNCHighPerformanceMode::Automatic;
  VNCConnectionQualityPreset qualityPreset = VNCConnectionQualityPreset::Adaptive;
  VNCScalingMode scalingMode = VNCScalingMode::Fit;
  RemoteDesktopTextSize textSize = RemoteDesktopTextSize::Standard;
  // Starts at 0, which is outside the permitted range of 0.1 to 10, so a form must be given a
  // value before it can pass that check.
  double scrollWheelSensitivity = 0;
  std::optional<std::string> viewOnlyCredentialID;

  static constexpr auto keys() {
    using F = VNCConnectionForm;
    using R = VNCConnectionRecord;
    // Entries with a third argument pair a form member with a row member whose type may differ:
    // authenticationPolicy is a plain enum here and a Synced one in the row. The row members are
    // inherited, so a pointer such as &R::host is typed on the base
    // VNCConnectionRecordFields<std::string>. displayRegions and highPerformanceSettings have two
    // arguments because no single row field holds the same value.
    return std::tuple{key("allowsNoAuthentication", &F::allowsNoAuthentication, &R::allowsNoAuthentication),
                      key("authenticationPolicy", &F::authenticationPolicy, &R::authenticationPolicy),
                      key("usesSharedClipboard", &F::usesSharedClipboard, &R::usesSharedClipboard),
                      key("cursorOverlayEnabled", &F::cursorOverlayEnabled, &R::cursorOverlayEnabled),
                      key("displaySelectionIndex", &F::displaySelectionIndex, &R::displaySelectionIndex),
                      key("displaySelectionMode", &F::displaySelectionMode, &R::displaySelectionMode),
                      key("displayRegions", &F::displayRegions),
                      key("highPerformanceSettings", &F::highPerformanceSettings),
                      key("fullAccessCredentialID", &F::fullAccessCredentialID, &R::fullAccessCredentialID),
                      key("host", &F::host, &R::host),
                      key("isViewOnly", &F::isViewOnly, &R::isViewOnly),
                      key("naturalScrollDirection", &F::naturalScrollDirection, &R::naturalScrollDirection),
                      key("orientationSyncEnabled", &F::orientationSyncEnabled, &R::orientationSyncEnabled),
                      key("port", &F::port, &R::port),
                      key("highPerformanceMode", &F::highPerformanceMode, &R::highPerformanceMode),
                      key("qualityPreset", &F::qualityPreset, &R::qualityPreset),
                      key("scalingMode", &F::scalingMode, &R::scalingMode),
                      key("textSize", &F::textSize, &R::textSize),
                      key("scrollWheelSensitivity", &F::scrollWheelSensitivity, &R::scrollWheelSensitivity),
                      key("viewOnlyCredentialID", &F::viewOnlyCredentialID, &R::viewOnlyCredentialID)};
  }
  // Goes through fields_equal because a defaulted == would tell apart canonically equivalent texts
  // that differ only in their bytes.
  friend bool operator==(const VNCConnectionForm& a, const VNCConnectionForm& b) { return fields_equal(a, b); }
};

}  // namespace records
