#pragma once
// How the remote file browser of a saved SFTP connection shows a folder: kept
// in four columns of "sftpConnectionRecords". Its two enumerations are synced
// (stored as text, unrecognised texts read as the fallback and kept).

#include <array>

#include "records/enums.hpp"

namespace records {

struct SFTPBrowserPreferences {
  enum class ViewStyle { Icons, List, Columns };
  enum class SortKey { Name, Kind, ModificationDate, Size };

  ViewStyle viewStyle = ViewStyle::List;
  SortKey sortKey = SortKey::Name;
  bool sortsDescending = false;
  bool showsHiddenFiles = false;

  friend bool operator==(const SFTPBrowserPreferences&, const SFTPBrowserPreferences&) = default;
};

template <>
struct EnumCases<SFTPBrowserPreferences::ViewStyle> {
  using E = SFTPBrowserPreferences::ViewStyle;
  static constexpr std::array cases{EnumCase<E>{E::Icons, "icons"}, EnumCase<E>{E::List, "list"},
                                    EnumCase<E>{E::Columns, "columns"}};
  static constexpr E fallbackCase = E::List;
};

template <>
struct EnumCases<SFTPBrowserPreferences::SortKey> {
  using E = SFTPBrowserPreferences::SortKey;
  static constexpr std::array cases{EnumCase<E>{E::Name, "name"}, EnumCase<E>{E::Kind, "kind"},
                                    EnumCase<E>{E::ModificationDate, "modificationDate"},
                                    EnumCase<E>{E::Size, "size"}};
  static constexpr E fallbackCase = E::Name;
};

}  // namespace records
