#pragma once
// "sftpConnectionRecords": the file-transfer settings of one saved connection,
// keyed by the connection's id, with the remote file browser's preferences in
// four columns.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "records/sftp_browser_preferences.hpp"
#include "records/table.hpp"

namespace records {

struct SFTPConnectionRecord {
  std::string id;
  Synced<SFTPBrowserPreferences::SortKey> browserSortKey;
  bool browserSortsDescending = false;
  Synced<SFTPBrowserPreferences::ViewStyle> browserViewStyle;
  std::optional<std::string> credentialID;
  Date createdAt{};
  std::string defaultRemotePath;
  std::string host;
  std::int64_t port = 0;
  bool showsHiddenFiles = false;
  double timeoutSeconds = 0;
  Date updatedAt{};
  std::string username;

  static constexpr std::string_view tableName = "sftpConnectionRecords";
  static constexpr std::string_view primaryKey = "id";
  template <class R>
  static constexpr auto columnsOf() {
    return std::tuple{column("id", &R::id),
                      column("browserSortKey", &R::browserSortKey),
                      column("browserSortsDescending", &R::browserSortsDescending),
                      column("browserViewStyle", &R::browserViewStyle),
                      column("credentialID", &R::credentialID),
                      column("createdAt", &R::createdAt),
                      column("defaultRemotePath", &R::defaultRemotePath),
                      column("host", &R::host),
                      column("port", &R::port),
                      column("showsHiddenFiles", &R::showsHiddenFiles),
                      column("timeoutSeconds", &R::timeoutSeconds),
                      column("updatedAt", &R::updatedAt),
                      column("username", &R::username)};
  }
  static constexpr auto columns() { return columnsOf<SFTPConnectionRecord>(); }

  struct Draft {
    std::optional<std::string> id;
    Synced<SFTPBrowserPreferences::SortKey> browserSortKey;
    bool browserSortsDescending = false;
    Synced<SFTPBrowserPreferences::ViewStyle> browserViewStyle;
    std::optional<std::string> credentialID;
    Date createdAt{};
    std::string defaultRemotePath;
    std::string host;
    std::int64_t port = 0;
    bool showsHiddenFiles = false;
    double timeoutSeconds = 0;
    Date updatedAt{};
    std::string username;

    Draft() = default;
    explicit Draft(const SFTPConnectionRecord& r)
        : id(r.id),
          browserSortKey(r.browserSortKey),
          browserSortsDescending(r.browserSortsDescending),
          browserViewStyle(r.browserViewStyle),
          credentialID(r.credentialID),
          createdAt(r.createdAt),
          defaultRemotePath(r.defaultRemotePath),
          host(r.host),
          port(r.port),
          showsHiddenFiles(r.showsHiddenFiles),
          timeoutSeconds(r.timeoutSeconds),
          updatedAt(r.updatedAt),
          username(r.username) {}

    static constexpr std::string_view tableName = SFTPConnectionRecord::tableName;
    static constexpr auto columns() { return SFTPConnectionRecord::columnsOf<Draft>(); }
  };

  friend bool operator==(const SFTPConnectionRecord& a, const SFTPConnectionRecord& b) { return rowsEqual(a, b); }
};

/// The browser preferences a row keeps, and a row with other preferences.
SFTPBrowserPreferences browserPreferences(const SFTPConnectionRecord& row);
void setBrowserPreferences(SFTPConnectionRecord& row, const SFTPBrowserPreferences& preferences);

}  // namespace records
