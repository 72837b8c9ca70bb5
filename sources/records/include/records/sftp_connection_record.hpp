/*
 * Describes a row that mixes the settings for reaching a file server with the way its folders are
 * displayed. The column list ties each stored name to a field, the concrete record fixes the key
 * as a string, and two free functions move the display part between the row and a separate
 * preferences value.
 */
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

template <class Key>
struct SFTPConnectionRecordFields {
  Key id{};
  // Synced, unlike the plain enumerations in SFTPBrowserPreferences, so a text this build does not
  // recognise can stay in the row.
  Synced<SFTPBrowserPreferences::SortKey> browserSortKey;
  bool browserSortsDescending = false;
  Synced<SFTPBrowserPreferences::ViewStyle> browserViewStyle;
  // Absent is distinct from an empty string here.
  std::optional<std::string> credentialID;
  Date createdAt{};
  std::string defaultRemotePath;
  std::string host;
  std::int64_t port = 0;
  // The fourth browser preference, although it lacks the browser prefix and sits apart from the
  // other three.
  bool showsHiddenFiles = false;
  double timeoutSeconds = 0;
  Date updatedAt{};
  std::string username;

  static constexpr auto columns() {
    using F = SFTPConnectionRecordFields;
    // Names and members are paired by hand in field order; a field left out here is not part of
    // the column list.
    return std::tuple{column("id", &F::id),
                      column("browserSortKey", &F::browserSortKey),
                      column("browserSortsDescending", &F::browserSortsDescending),
                      column("browserViewStyle", &F::browserViewStyle),
                      column("credentialID", &F::credentialID),
                      column("createdAt", &F::createdAt),
                      column("defaultRemotePath", &F::defaultRemotePath),
                      column("host", &F::host),
                      column("port", &F::port),
                      column("showsHiddenFiles", &F::showsHiddenFiles),
                      column("timeoutSeconds", &F::timeoutSeconds),
                      column("updatedAt", &F::updatedAt),
                      column("username", &F::username)};
  }
};

struct SFTPConnectionRecord : SFTPConnectionRecordFields<std::string> {
  static constexpr std::string_view tableName = "sftpConnectionRecords";
  static constexpr std::string_view primaryKey = "id";
  using Draft = RowDraft<SFTPConnectionRecord, SFTPConnectionRecordFields>;

  friend bool operator==(const SFTPConnectionRecord& a, const SFTPConnectionRecord& b) { return rowsEqual(a, b); }
};

/// The browser preferences a row keeps, and a row with other preferences.
SFTPBrowserPreferences browserPreferences(const SFTPConnectionRecord& row);
// Changes the given row in place and returns nothing.
void setBrowserPreferences(SFTPConnectionRecord& row, const SFTPBrowserPreferences& preferences);

}  // namespace records
