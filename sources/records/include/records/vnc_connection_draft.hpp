/*
 * Carries one connection's settings between JSON and code as plain values, with a single table,
 * keys(), pairing each JSON key with the member that holds its value. The members hold ordinary
 * enum values rather than the Synced wrappers of the stored row, and the display regions and
 * high-performance options are structured values instead of text and flat columns. No range or
 * consistency check happens in this type.
 */
#pragma once
// The editable form of a saved screen-sharing connection, exchanged as JSON:
// the row's settings without key, dates, device model, resolution and
// keyboard-language syncing; the display regions as a list ("displayRegions")
// and the high-performance options as one object ("highPerformanceSettings").
// The quality preset's key is "qualityPreset" (the row's column is "quality").

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "records/json_coding.hpp"
#include "records/remote_desktop_text_size.hpp"
#include "records/vnc_display_region.hpp"
#include "records/vnc_enums.hpp"
#include "records/vnc_high_performance_settings.hpp"

namespace records {

// A default-constructed draft is a blank to fill in, not usable settings: port is 0, and
// scrollWheelSensitivity is 0, below the permitted minimum of 0.1.
struct VNCConnectionDraft {
  bool allowsNoAuthentication = false;
  VNCAuthenticationPolicy authenticationPolicy = VNCAuthenticationPolicy::Automatic;
  bool usesSharedClipboard = false;
  bool cursorOverlayEnabled = false;
  // Selects a screen only while displaySelectionMode is Screen; with All every remote screen is
  // shown.
  std::int64_t displaySelectionIndex = 0;
  VNCDisplaySelectionMode displaySelectionMode = VNCDisplaySelectionMode::Screen;
  std::vector<VNCSavedDisplayRegion> displayRegions;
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
  double scrollWheelSensitivity = 0;
  std::optional<std::string> viewOnlyCredentialID;

  static constexpr auto keys() {
    using F = VNCConnectionDraft;
    // A member left out of this list has no JSON key, so a new setting needs both a member and an
    // entry. The key strings are the exchanged format: renaming a member is harmless, renaming its
    // key is not.
    return std::tuple{key("allowsNoAuthentication", &F::allowsNoAuthentication),
                      key("authenticationPolicy", &F::authenticationPolicy),
                      key("usesSharedClipboard", &F::usesSharedClipboard),
                      key("cursorOverlayEnabled", &F::cursorOverlayEnabled),
                      key("displaySelectionIndex", &F::displaySelectionIndex),
                      key("displaySelectionMode", &F::displaySelectionMode),
                      key("displayRegions", &F::displayRegions),
                      key("highPerformanceSettings", &F::highPerformanceSettings),
                      key("fullAccessCredentialID", &F::fullAccessCredentialID),
                      key("host", &F::host),
                      key("isViewOnly", &F::isViewOnly),
                      key("naturalScrollDirection", &F::naturalScrollDirection),
                      key("orientationSyncEnabled", &F::orientationSyncEnabled),
                      key("port", &F::port),
                      key("highPerformanceMode", &F::highPerformanceMode),
                      key("qualityPreset", &F::qualityPreset),
                      key("scalingMode", &F::scalingMode),
                      key("textSize", &F::textSize),
                      key("scrollWheelSensitivity", &F::scrollWheelSensitivity),
                      key("viewOnlyCredentialID", &F::viewOnlyCredentialID)};
  }
  // A defaulted == would compare strings byte by byte, while texts here count as equal when
  // canonically equivalent, such as an accented letter written as one code point or as two.
  friend bool operator==(const VNCConnectionDraft& a, const VNCConnectionDraft& b) { return fields_equal(a, b); }
};

}  // namespace records
