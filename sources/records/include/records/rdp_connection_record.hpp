/*
 * Describes the row of a saved connection and how its fields map to table columns. The field
 * template holds the data and the column list, with the id's type left open. The record fixes that
 * type to a text and adds the table name, the primary key and equality, while its Draft alias
 * hands the template itself to RowDraft. The enumerations are wrapped in Synced, so that a stored
 * text this version does not recognise can survive a read and a write.
 */
#pragma once
// "rdpConnectionRecords": the remote-desktop settings of one saved connection,
// keyed by the connection's id. The column order is the table's own (neither
// alphabetical nor grouped): "usesSharedClipboard" 4th, "textSize" 18th.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "records/rdp_enums.hpp"
#include "records/remote_desktop_text_size.hpp"
#include "records/table.hpp"

namespace records {

// A template, not a plain struct, because RowDraft takes it uninstantiated and so can pick an id
// type other than the record's std::string.
template <class Key>
struct RDPConnectionRecordFields {
  Key id{};
  bool audioPlaybackEnabled = false;
  // No initialiser, unlike the form's bare enums: the starting value comes from Synced's default
  // constructor. For an unrecognised text the fallback case is read, so a stored color depth of
  // "30" would read as Depth32 while "30" is kept.
  Synced<RDPCertificatePolicy> certificatePolicy;
  bool usesSharedClipboard = false;
  Synced<RDPColorDepth> colorDepth;
  bool connectsToAdminSession = false;
  double connectTimeoutSeconds = 0;
  Date createdAt{};
  // No value means that no credential is linked, which is distinct from an empty id.
  std::optional<std::string> credentialID;
  std::string gatewayAddress;
  std::string host;
  bool isViewOnly = false;
  Synced<RDPKeyboardMode> keyboardMode;
  bool microphoneEnabled = false;
  std::optional<std::string> pinnedCertificateFingerprint;  ///< 64 hex digits (SHA-256) where the policy pins
  std::int64_t port = 0;
  Synced<RDPResolution> resolution;
  Synced<RemoteDesktopTextSize> textSize;
  Synced<RDPSecurityMode> securityMode;
  bool sharesFiles = false;
  Date updatedAt{};
  std::string username;
  bool usesWindowsTouch = false;

  static constexpr auto columns() {
    using F = RDPConnectionRecordFields;
    // The members are declared in this same order, with createdAt 8th and updatedAt 21st among the
    // settings. Keep both lists in step when adding a field, since the compiler does not compare
    // them.
    return std::tuple{column("id", &F::id),
                      column("audioPlaybackEnabled", &F::audioPlaybackEnabled),
                      column("certificatePolicy", &F::certificatePolicy),
                      column("usesSharedClipboard", &F::usesSharedClipboard),
                      column("colorDepth", &F::colorDepth),
                      column("connectsToAdminSession", &F::connectsToAdminSession),
                      column("connectTimeoutSeconds", &F::connectTimeoutSeconds),
                      column("createdAt", &F::createdAt),
                      column("credentialID", &F::credentialID),
                      column("gatewayAddress", &F::gatewayAddress),
                      column("host", &F::host),
                      column("isViewOnly", &F::isViewOnly),
                      column("keyboardMode", &F::keyboardMode),
                      column("microphoneEnabled", &F::microphoneEnabled),
                      column("pinnedCertificateFingerprint", &F::pinnedCertificateFingerprint),
                      column("port", &F::port),
                      column("resolution", &F::resolution),
                      column("textSize", &F::textSize),
                      column("securityMode", &F::securityMode),
                      column("sharesFiles", &F::sharesFiles),
                      column("updatedAt", &F::updatedAt),
                      column("username", &F::username),
                      column("usesWindowsTouch", &F::usesWindowsTouch)};
  }
};

struct RDPConnectionRecord : RDPConnectionRecordFields<std::string> {
  static constexpr std::string_view tableName = "rdpConnectionRecords";
  // Must spell the name of a column in columns(); here it is the first one.
  static constexpr std::string_view primaryKey = "id";
  using Draft = RowDraft<RDPConnectionRecord, RDPConnectionRecordFields>;

  friend bool operator==(const RDPConnectionRecord& a, const RDPConnectionRecord& b) { return rowsEqual(a, b); }
};

}  // namespace records
