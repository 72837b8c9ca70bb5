#pragma once
// "vncDefaultsRecords": the settings a new screen-sharing connection starts
// from. The table holds at most one row, kVNCDefaultsID; while it has none the
// defaults of connection_defaults.hpp stand. The field qualityPreset is kept in
// the column "quality". An edit changes one of seven settings
// (VNCDefaultsMutation) or one of the two shared with the remote-desktop
// defaults (RemoteDesktopDefaultsMutation); defaults whose scroll-wheel
// sensitivity is out of range are refused (connection_validation.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "records/remote_desktop_text_size.hpp"
#include "records/table.hpp"
#include "records/vnc_enums.hpp"
#include "records/vnc_high_performance_settings.hpp"
#include "sync_runtime_models/case_path.hpp"

namespace records {

inline constexpr std::string_view kVNCDefaultsID = "default";

template <class Key>
struct VNCDefaultsRecordFields {
  Key id{};
  bool usesSharedClipboard = false;
  bool cursorOverlayEnabled = false;
  Synced<VNCHighPerformanceSettings::Desktop> highPerformanceDesktop;
  Synced<RemoteDesktopTextSize> textSize;
  bool highPerformanceHDR = false;
  bool highPerformanceAudio = false;
  bool isViewOnly = false;
  bool naturalScrollDirection = false;
  Synced<VNCConnectionQualityPreset> qualityPreset;
  Synced<VNCScalingMode> scalingMode;
  double scrollWheelSensitivity = 0;
  Date updatedAt{};

  static constexpr auto columns() {
    using F = VNCDefaultsRecordFields;
    return std::tuple{column("id", &F::id),
                      column("usesSharedClipboard", &F::usesSharedClipboard),
                      column("cursorOverlayEnabled", &F::cursorOverlayEnabled),
                      column("highPerformanceDesktop", &F::highPerformanceDesktop),
                      column("textSize", &F::textSize),
                      column("highPerformanceHDR", &F::highPerformanceHDR),
                      column("highPerformanceAudio", &F::highPerformanceAudio),
                      column("isViewOnly", &F::isViewOnly),
                      column("naturalScrollDirection", &F::naturalScrollDirection),
                      column("quality", &F::qualityPreset),
                      column("scalingMode", &F::scalingMode),
                      column("scrollWheelSensitivity", &F::scrollWheelSensitivity),
                      column("updatedAt", &F::updatedAt)};
  }
};

struct VNCDefaultsRecord : VNCDefaultsRecordFields<std::string> {
  static constexpr std::string_view tableName = "vncDefaultsRecords";
  static constexpr std::string_view primaryKey = "id";
  using Draft = RowDraft<VNCDefaultsRecord, VNCDefaultsRecordFields>;

  friend bool operator==(const VNCDefaultsRecord& a, const VNCDefaultsRecord& b) { return rowsEqual(a, b); }
};

/// An edit of one screen-sharing default.
struct VNCDefaultsMutation {
  using Value = std::variant<bool, VNCHighPerformanceSettings::Desktop, bool, bool, bool, VNCConnectionQualityPreset,
                             VNCScalingMode>;
  Value value;
  explicit VNCDefaultsMutation(Value v) : value(v) {}
  static VNCDefaultsMutation usesSharedClipboard(bool b) { return VNCDefaultsMutation(Value(std::in_place_index<0>, b)); }
  static VNCDefaultsMutation highPerformanceDesktop(VNCHighPerformanceSettings::Desktop d) {
    return VNCDefaultsMutation(Value(std::in_place_index<1>, d));
  }
  static VNCDefaultsMutation highPerformanceHDR(bool b) { return VNCDefaultsMutation(Value(std::in_place_index<2>, b)); }
  static VNCDefaultsMutation highPerformanceAudio(bool b) { return VNCDefaultsMutation(Value(std::in_place_index<3>, b)); }
  static VNCDefaultsMutation naturalScrollDirection(bool b) {
    return VNCDefaultsMutation(Value(std::in_place_index<4>, b));
  }
  static VNCDefaultsMutation qualityPreset(VNCConnectionQualityPreset q) {
    return VNCDefaultsMutation(Value(std::in_place_index<5>, q));
  }
  static VNCDefaultsMutation scalingMode(VNCScalingMode m) { return VNCDefaultsMutation(Value(std::in_place_index<6>, m)); }

  /// The case accessors in declaration order: usesSharedClipboard,
  /// highPerformanceDesktop, highPerformanceHDR, highPerformanceAudio,
  /// naturalScrollDirection, qualityPreset, scalingMode.
  static const std::vector<sync_runtime_models::AnyCasePath<VNCDefaultsMutation>>& allCasePaths();
  /// The field it sets.
  std::string_view field() const noexcept;
  void apply(VNCDefaultsRecord& row) const;

  friend bool operator==(const VNCDefaultsMutation& a, const VNCDefaultsMutation& b) { return a.value == b.value; }
};

}  // namespace records
