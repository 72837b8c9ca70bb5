#pragma once
// How the remote file browser of a saved SFTP connection shows a folder: kept
// in four columns of "sftpConnectionRecords". Its two enumerations are synced
// (stored as text, unrecognised texts read as the fallback and kept).

#include <array>

#include "records/enums.hpp"

namespace records {

struct SFTPBrowserPreferences {
  enum class ViewStyle { icons, list, columns };
  enum class SortKey { name, kind, modificationDate, size };

  ViewStyle viewStyle = ViewStyle::list;
  SortKey sortKey = SortKey::name;
  bool sortsDescending = false;
  bool showsHiddenFiles = false;

  friend bool operator==(const SFTPBrowserPreferences&, const SFTPBrowserPreferences&) = default;
};

template <>
struct EnumCases<SFTPBrowserPreferences::ViewStyle> {
  using E = SFTPBrowserPreferences::ViewStyle;
  static constexpr std::array cases{EnumCase<E>{E::icons, "icons"}, EnumCase<E>{E::list, "list"},
                                    EnumCase<E>{E::columns, "columns"}};
  static constexpr E fallbackCase = E::list;
};

template <>
struct EnumCases<SFTPBrowserPreferences::SortKey> {
  using E = SFTPBrowserPreferences::SortKey;
  static constexpr std::array cases{EnumCase<E>{E::name, "name"}, EnumCase<E>{E::kind, "kind"},
                                    EnumCase<E>{E::modificationDate, "modificationDate"},
                                    EnumCase<E>{E::size, "size"}};
  static constexpr E fallbackCase = E::name;
};

}  // namespace records
