#pragma once
// "rdpDefaultsRecords": the settings a new remote-desktop connection starts
// from. The table holds at most one row, kRDPDefaultsID; while it has none the
// defaults of connection_defaults.hpp stand. An edit changes one of four
// settings (RDPDefaultsMutation) or one of the two shared with the
// screen-sharing defaults (RemoteDesktopDefaultsMutation).

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "records/rdp_enums.hpp"
#include "records/remote_desktop_text_size.hpp"
#include "records/table.hpp"
#include "sync_runtime_models/case_path.hpp"

namespace records {

inline constexpr std::string_view kRDPDefaultsID = "default";

template <class Key>
struct RDPDefaultsRecordFields {
  Key id{};
  Synced<RDPCertificatePolicy> certificatePolicy;
  bool usesSharedClipboard = false;
  Synced<RDPColorDepth> colorDepth;
  double connectTimeoutSeconds = 0;
  Synced<RDPKeyboardMode> keyboardMode;
  std::int64_t port = 0;
  Synced<RDPResolution> resolution;
  Synced<RemoteDesktopTextSize> textSize;
  Date updatedAt{};

  static constexpr auto columns() {
    using F = RDPDefaultsRecordFields;
    return std::tuple{column("id", &F::id),
                      column("certificatePolicy", &F::certificatePolicy),
                      column("usesSharedClipboard", &F::usesSharedClipboard),
                      column("colorDepth", &F::colorDepth),
                      column("connectTimeoutSeconds", &F::connectTimeoutSeconds),
                      column("keyboardMode", &F::keyboardMode),
                      column("port", &F::port),
                      column("resolution", &F::resolution),
                      column("textSize", &F::textSize),
                      column("updatedAt", &F::updatedAt)};
  }
};

struct RDPDefaultsRecord : RDPDefaultsRecordFields<std::string> {
  static constexpr std::string_view tableName = "rdpDefaultsRecords";
  static constexpr std::string_view primaryKey = "id";
  using Draft = RowDraft<RDPDefaultsRecord, RDPDefaultsRecordFields>;

  friend bool operator==(const RDPDefaultsRecord& a, const RDPDefaultsRecord& b) { return rowsEqual(a, b); }
};

/// An edit of one remote-desktop default.
struct RDPDefaultsMutation {
  using Value = std::variant<bool, RDPColorDepth, RDPKeyboardMode, RDPResolution>;
  Value value;
  explicit RDPDefaultsMutation(Value v) : value(v) {}
  static RDPDefaultsMutation usesSharedClipboard(bool b) { return RDPDefaultsMutation(Value(std::in_place_index<0>, b)); }
  static RDPDefaultsMutation colorDepth(RDPColorDepth d) { return RDPDefaultsMutation(Value(std::in_place_index<1>, d)); }
  static RDPDefaultsMutation keyboardMode(RDPKeyboardMode m) {
    return RDPDefaultsMutation(Value(std::in_place_index<2>, m));
  }
  static RDPDefaultsMutation resolution(RDPResolution r) { return RDPDefaultsMutation(Value(std::in_place_index<3>, r)); }

  /// The case accessors in declaration order: usesSharedClipboard, colorDepth, keyboardMode, resolution.
  static const std::vector<sync_runtime_models::AnyCasePath<RDPDefaultsMutation>>& allCasePaths();
  /// The field it sets.
  std::string_view field() const noexcept;
  void apply(RDPDefaultsRecord& row) const;

  friend bool operator==(const RDPDefaultsMutation& a, const RDPDefaultsMutation& b) { return a.value == b.value; }
};

}  // namespace records
