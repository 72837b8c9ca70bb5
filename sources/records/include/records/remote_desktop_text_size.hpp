#pragma once
// The text size of a remote screen (remote desktop and screen sharing alike),
// and the edit of one of the two settings that both defaults rows carry under
// the same names: the text size and clipboard sharing.

#include <array>
#include <string_view>
#include <variant>
#include <vector>

#include "records/enums.hpp"
#include "sync_runtime_models/case_path.hpp"

namespace records {

enum class RemoteDesktopTextSize { Larger, Standard, MoreSpace };
template <>
struct EnumCases<RemoteDesktopTextSize> {
  static constexpr std::array cases{EnumCase<RemoteDesktopTextSize>{RemoteDesktopTextSize::Larger, "larger"},
                                    EnumCase<RemoteDesktopTextSize>{RemoteDesktopTextSize::Standard, "standard"},
                                    EnumCase<RemoteDesktopTextSize>{RemoteDesktopTextSize::MoreSpace, "moreSpace"}};
  static constexpr RemoteDesktopTextSize fallbackCase = RemoteDesktopTextSize::Standard;
};

struct RDPDefaultsRecord;
struct VNCDefaultsRecord;

/// An edit of a setting shared by the remote-desktop and screen-sharing defaults.
struct RemoteDesktopDefaultsMutation {
  using Value = std::variant<RemoteDesktopTextSize, bool>;
  Value value;
  explicit RemoteDesktopDefaultsMutation(Value v) : value(v) {}
  static RemoteDesktopDefaultsMutation textSize(RemoteDesktopTextSize s) {
    return RemoteDesktopDefaultsMutation(Value(std::in_place_index<0>, s));
  }
  static RemoteDesktopDefaultsMutation usesSharedClipboard(bool b) {
    return RemoteDesktopDefaultsMutation(Value(std::in_place_index<1>, b));
  }

  /// The case accessors in declaration order: textSize, usesSharedClipboard.
  static const std::vector<sync_runtime_models::AnyCasePath<RemoteDesktopDefaultsMutation>>& allCasePaths();
  /// The field it sets.
  std::string_view field() const noexcept;
  void apply(RDPDefaultsRecord& row) const;
  void apply(VNCDefaultsRecord& row) const;

  friend bool operator==(const RemoteDesktopDefaultsMutation& a, const RemoteDesktopDefaultsMutation& b) {
    return a.value == b.value;
  }
};

}  // namespace records
