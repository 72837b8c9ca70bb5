#pragma once
// "vncConnectionRecords": the screen-sharing settings of one saved connection,
// keyed by the connection's id. The field qualityPreset is kept in the column
// "quality"; the saved display regions are the JSON text "displayRegionsJSON";
// the high-performance options are three flat columns.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "records/remote_desktop_text_size.hpp"
#include "records/table.hpp"
#include "records/vnc_enums.hpp"
#include "records/vnc_high_performance_settings.hpp"

namespace records {

struct VNCConnectionRecord {
  std::string id;
  bool allowsNoAuthentication = false;
  Synced<VNCAuthenticationPolicy> authenticationPolicy;
  std::string deviceModel;
  bool usesSharedClipboard = false;
  Date createdAt{};
  bool cursorOverlayEnabled = false;
  std::int64_t displaySelectionIndex = 0;
  Synced<VNCDisplaySelectionMode> displaySelectionMode;
  std::string displayRegionsJSON;  ///< a JSON array of VNCSavedDisplayRegion; stored as text, not checked
  Synced<RemoteDesktopTextSize> textSize;
  Synced<VNCHighPerformanceSettings::Desktop> highPerformanceDesktop;
  bool highPerformanceHDR = false;
  bool highPerformanceAudio = false;
  std::optional<std::string> fullAccessCredentialID;
  std::string host;
  bool isViewOnly = false;
  bool naturalScrollDirection = false;
  bool orientationSyncEnabled = false;
  std::int64_t port = 0;
  Synced<VNCResolution> resolution;
  Synced<VNCHighPerformanceMode> highPerformanceMode;
  Synced<VNCConnectionQualityPreset> qualityPreset;
  Synced<VNCScalingMode> scalingMode;
  double scrollWheelSensitivity = 0;
  Date updatedAt{};
  std::optional<std::string> viewOnlyCredentialID;
  bool syncsKeyboardLanguage = false;

  static constexpr std::string_view tableName = "vncConnectionRecords";
  static constexpr std::string_view primaryKey = "id";
  template <class R>
  static constexpr auto columnsOf() {
    return std::tuple{column("id", &R::id),
                      column("allowsNoAuthentication", &R::allowsNoAuthentication),
                      column("authenticationPolicy", &R::authenticationPolicy),
                      column("deviceModel", &R::deviceModel),
                      column("usesSharedClipboard", &R::usesSharedClipboard),
                      column("createdAt", &R::createdAt),
                      column("cursorOverlayEnabled", &R::cursorOverlayEnabled),
                      column("displaySelectionIndex", &R::displaySelectionIndex),
                      column("displaySelectionMode", &R::displaySelectionMode),
                      column("displayRegionsJSON", &R::displayRegionsJSON),
                      column("textSize", &R::textSize),
                      column("highPerformanceDesktop", &R::highPerformanceDesktop),
                      column("highPerformanceHDR", &R::highPerformanceHDR),
                      column("highPerformanceAudio", &R::highPerformanceAudio),
                      column("fullAccessCredentialID", &R::fullAccessCredentialID),
                      column("host", &R::host),
                      column("isViewOnly", &R::isViewOnly),
                      column("naturalScrollDirection", &R::naturalScrollDirection),
                      column("orientationSyncEnabled", &R::orientationSyncEnabled),
                      column("port", &R::port),
                      column("resolution", &R::resolution),
                      column("highPerformanceMode", &R::highPerformanceMode),
                      column("quality", &R::qualityPreset),
                      column("scalingMode", &R::scalingMode),
                      column("scrollWheelSensitivity", &R::scrollWheelSensitivity),
                      column("updatedAt", &R::updatedAt),
                      column("viewOnlyCredentialID", &R::viewOnlyCredentialID),
                      column("syncsKeyboardLanguage", &R::syncsKeyboardLanguage)};
  }
  static constexpr auto columns() { return columnsOf<VNCConnectionRecord>(); }

  struct Draft {
    std::optional<std::string> id;
    bool allowsNoAuthentication = false;
    Synced<VNCAuthenticationPolicy> authenticationPolicy;
    std::string deviceModel;
    bool usesSharedClipboard = false;
    Date createdAt{};
    bool cursorOverlayEnabled = false;
    std::int64_t displaySelectionIndex = 0;
    Synced<VNCDisplaySelectionMode> displaySelectionMode;
    std::string displayRegionsJSON;
    Synced<RemoteDesktopTextSize> textSize;
    Synced<VNCHighPerformanceSettings::Desktop> highPerformanceDesktop;
    bool highPerformanceHDR = false;
    bool highPerformanceAudio = false;
    std::optional<std::string> fullAccessCredentialID;
    std::string host;
    bool isViewOnly = false;
    bool naturalScrollDirection = false;
    bool orientationSyncEnabled = false;
    std::int64_t port = 0;
    Synced<VNCResolution> resolution;
    Synced<VNCHighPerformanceMode> highPerformanceMode;
    Synced<VNCConnectionQualityPreset> qualityPreset;
    Synced<VNCScalingMode> scalingMode;
    double scrollWheelSensitivity = 0;
    Date updatedAt{};
    std::optional<std::string> viewOnlyCredentialID;
    bool syncsKeyboardLanguage = false;

    Draft() = default;
    explicit Draft(const VNCConnectionRecord& r)
        : id(r.id),
          allowsNoAuthentication(r.allowsNoAuthentication),
          authenticationPolicy(r.authenticationPolicy),
          deviceModel(r.deviceModel),
          usesSharedClipboard(r.usesSharedClipboard),
          createdAt(r.createdAt),
          cursorOverlayEnabled(r.cursorOverlayEnabled),
          displaySelectionIndex(r.displaySelectionIndex),
          displaySelectionMode(r.displaySelectionMode),
          displayRegionsJSON(r.displayRegionsJSON),
          textSize(r.textSize),
          highPerformanceDesktop(r.highPerformanceDesktop),
          highPerformanceHDR(r.highPerformanceHDR),
          highPerformanceAudio(r.highPerformanceAudio),
          fullAccessCredentialID(r.fullAccessCredentialID),
          host(r.host),
          isViewOnly(r.isViewOnly),
          naturalScrollDirection(r.naturalScrollDirection),
          orientationSyncEnabled(r.orientationSyncEnabled),
          port(r.port),
          resolution(r.resolution),
          highPerformanceMode(r.highPerformanceMode),
          qualityPreset(r.qualityPreset),
          scalingMode(r.scalingMode),
          scrollWheelSensitivity(r.scrollWheelSensitivity),
          updatedAt(r.updatedAt),
          viewOnlyCredentialID(r.viewOnlyCredentialID),
          syncsKeyboardLanguage(r.syncsKeyboardLanguage) {}

    static constexpr std::string_view tableName = VNCConnectionRecord::tableName;
    static constexpr auto columns() { return VNCConnectionRecord::columnsOf<Draft>(); }
  };

  friend bool operator==(const VNCConnectionRecord& a, const VNCConnectionRecord& b) { return rowsEqual(a, b); }
};

}  // namespace records
