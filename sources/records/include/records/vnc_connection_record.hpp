/*
 * Describes the stored row of a screen-sharing connection once, as a field list that is a template
 * over the key's type. columns() ties each field to its database column, and VNCConnectionRecord
 * fixes the key as a string and adds the table name and primary key. The same template is handed
 * to RowDraft, so the row and its draft share one list of fields and columns. The form type edits
 * part of this row; the key, dates, device model, resolution and keyboard-language flag lie
 * outside it.
 */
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

// Key is a parameter so that the identifier's type can vary while all other fields stay the same.
template <class Key>
struct VNCConnectionRecordFields {
  Key id{};
  bool allowsNoAuthentication = false;
  // Enum settings are wrapped in Synced here, whereas the form and the JSON draft use the bare
  // enum.
  Synced<VNCAuthenticationPolicy> authenticationPolicy;
  std::string deviceModel;
  bool usesSharedClipboard = false;
  Date createdAt{};
  bool cursorOverlayEnabled = false;
  std::int64_t displaySelectionIndex = 0;
  Synced<VNCDisplaySelectionMode> displaySelectionMode;
  std::string displayRegionsJSON;  ///< a JSON array of VNCSavedDisplayRegion; stored as text, not checked
  Synced<RemoteDesktopTextSize> textSize;
  // This and the two flags below together make up the form's VNCHighPerformanceSettings;
  // highPerformanceMode, further down, is a separate setting.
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
  // A default-constructed Date is the epoch, 1970-01-01 00:00:00 UTC, not the current time, so
  // both dates must be set explicitly.
  Date updatedAt{};
  std::optional<std::string> viewOnlyCredentialID;
  bool syncsKeyboardLanguage = false;

  static constexpr auto columns() {
    using F = VNCConnectionRecordFields;
    // Inside the template, F is the current instantiation, so the member pointers suit whichever
    // Key is in use. Each field has an entry, and a new field needs one as well as a matching
    // database column. Column names equal field names except for "quality".
    return std::tuple{column("id", &F::id),
                      column("allowsNoAuthentication", &F::allowsNoAuthentication),
                      column("authenticationPolicy", &F::authenticationPolicy),
                      column("deviceModel", &F::deviceModel),
                      column("usesSharedClipboard", &F::usesSharedClipboard),
                      column("createdAt", &F::createdAt),
                      column("cursorOverlayEnabled", &F::cursorOverlayEnabled),
                      column("displaySelectionIndex", &F::displaySelectionIndex),
                      column("displaySelectionMode", &F::displaySelectionMode),
                      column("displayRegionsJSON", &F::displayRegionsJSON),
                      column("textSize", &F::textSize),
                      column("highPerformanceDesktop", &F::highPerformanceDesktop),
                      column("highPerformanceHDR", &F::highPerformanceHDR),
                      column("highPerformanceAudio", &F::highPerformanceAudio),
                      column("fullAccessCredentialID", &F::fullAccessCredentialID),
                      column("host", &F::host),
                      column("isViewOnly", &F::isViewOnly),
                      column("naturalScrollDirection", &F::naturalScrollDirection),
                      column("orientationSyncEnabled", &F::orientationSyncEnabled),
                      column("port", &F::port),
                      column("resolution", &F::resolution),
                      column("highPerformanceMode", &F::highPerformanceMode),
                      column("quality", &F::qualityPreset),
                      column("scalingMode", &F::scalingMode),
                      column("scrollWheelSensitivity", &F::scrollWheelSensitivity),
                      column("updatedAt", &F::updatedAt),
                      column("viewOnlyCredentialID", &F::viewOnlyCredentialID),
                      column("syncsKeyboardLanguage", &F::syncsKeyboardLanguage)};
  }
};

// Inherits its fields rather than declaring them, so a setting is added in
// VNCConnectionRecordFields and reaches the draft too.
struct VNCConnectionRecord : VNCConnectionRecordFields<std::string> {
  static constexpr std::string_view tableName = "vncConnectionRecords";
  static constexpr std::string_view primaryKey = "id";
  using Draft = RowDraft<VNCConnectionRecord, VNCConnectionRecordFields>;

  // Takes both rows as VNCConnectionRecord, so tableName and primaryKey are available along with
  // the inherited columns().
  friend bool operator==(const VNCConnectionRecord& a, const VNCConnectionRecord& b) { return rowsEqual(a, b); }
};

}  // namespace records
