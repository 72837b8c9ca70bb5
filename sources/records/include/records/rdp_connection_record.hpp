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

struct RDPConnectionRecord {
  std::string id;
  bool audioPlaybackEnabled = false;
  Synced<RDPCertificatePolicy> certificatePolicy;
  bool usesSharedClipboard = false;
  Synced<RDPColorDepth> colorDepth;
  bool connectsToAdminSession = false;
  double connectTimeoutSeconds = 0;
  Date createdAt{};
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

  static constexpr std::string_view tableName = "rdpConnectionRecords";
  static constexpr std::string_view primaryKey = "id";
  template <class R>
  static constexpr auto columnsOf() {
    return std::tuple{column("id", &R::id),
                      column("audioPlaybackEnabled", &R::audioPlaybackEnabled),
                      column("certificatePolicy", &R::certificatePolicy),
                      column("usesSharedClipboard", &R::usesSharedClipboard),
                      column("colorDepth", &R::colorDepth),
                      column("connectsToAdminSession", &R::connectsToAdminSession),
                      column("connectTimeoutSeconds", &R::connectTimeoutSeconds),
                      column("createdAt", &R::createdAt),
                      column("credentialID", &R::credentialID),
                      column("gatewayAddress", &R::gatewayAddress),
                      column("host", &R::host),
                      column("isViewOnly", &R::isViewOnly),
                      column("keyboardMode", &R::keyboardMode),
                      column("microphoneEnabled", &R::microphoneEnabled),
                      column("pinnedCertificateFingerprint", &R::pinnedCertificateFingerprint),
                      column("port", &R::port),
                      column("resolution", &R::resolution),
                      column("textSize", &R::textSize),
                      column("securityMode", &R::securityMode),
                      column("sharesFiles", &R::sharesFiles),
                      column("updatedAt", &R::updatedAt),
                      column("username", &R::username),
                      column("usesWindowsTouch", &R::usesWindowsTouch)};
  }
  static constexpr auto columns() { return columnsOf<RDPConnectionRecord>(); }

  struct Draft {
    std::optional<std::string> id;
    bool audioPlaybackEnabled = false;
    Synced<RDPCertificatePolicy> certificatePolicy;
    bool usesSharedClipboard = false;
    Synced<RDPColorDepth> colorDepth;
    bool connectsToAdminSession = false;
    double connectTimeoutSeconds = 0;
    Date createdAt{};
    std::optional<std::string> credentialID;
    std::string gatewayAddress;
    std::string host;
    bool isViewOnly = false;
    Synced<RDPKeyboardMode> keyboardMode;
    bool microphoneEnabled = false;
    std::optional<std::string> pinnedCertificateFingerprint;
    std::int64_t port = 0;
    Synced<RDPResolution> resolution;
    Synced<RemoteDesktopTextSize> textSize;
    Synced<RDPSecurityMode> securityMode;
    bool sharesFiles = false;
    Date updatedAt{};
    std::string username;
    bool usesWindowsTouch = false;

    Draft() = default;
    explicit Draft(const RDPConnectionRecord& r)
        : id(r.id),
          audioPlaybackEnabled(r.audioPlaybackEnabled),
          certificatePolicy(r.certificatePolicy),
          usesSharedClipboard(r.usesSharedClipboard),
          colorDepth(r.colorDepth),
          connectsToAdminSession(r.connectsToAdminSession),
          connectTimeoutSeconds(r.connectTimeoutSeconds),
          createdAt(r.createdAt),
          credentialID(r.credentialID),
          gatewayAddress(r.gatewayAddress),
          host(r.host),
          isViewOnly(r.isViewOnly),
          keyboardMode(r.keyboardMode),
          microphoneEnabled(r.microphoneEnabled),
          pinnedCertificateFingerprint(r.pinnedCertificateFingerprint),
          port(r.port),
          resolution(r.resolution),
          textSize(r.textSize),
          securityMode(r.securityMode),
          sharesFiles(r.sharesFiles),
          updatedAt(r.updatedAt),
          username(r.username),
          usesWindowsTouch(r.usesWindowsTouch) {}

    static constexpr std::string_view tableName = RDPConnectionRecord::tableName;
    static constexpr auto columns() { return RDPConnectionRecord::columnsOf<Draft>(); }
  };

  friend bool operator==(const RDPConnectionRecord& a, const RDPConnectionRecord& b) { return rowsEqual(a, b); }
};

}  // namespace records
