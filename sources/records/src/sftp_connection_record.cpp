/*
 * Copies the four browser settings between an SFTP connection row and a standalone preferences
 * value, leaving the row's other fields alone.
 */
#include "records/sftp_connection_record.hpp"

namespace records {

SFTPBrowserPreferences browserPreferences(const SFTPConnectionRecord& row) {
  // Filled by position, so the order must match the members of SFTPBrowserPreferences.
  return {row.browserViewStyle.value(), row.browserSortKey.value(), row.browserSortsDescending, row.showsHiddenFiles};
}

void setBrowserPreferences(SFTPConnectionRecord& row, const SFTPBrowserPreferences& p) {
  row.browserViewStyle.update(p.viewStyle);
  row.browserSortKey.update(p.sortKey);
  row.browserSortsDescending = p.sortsDescending;
  row.showsHiddenFiles = p.showsHiddenFiles;
}

}  // namespace records
