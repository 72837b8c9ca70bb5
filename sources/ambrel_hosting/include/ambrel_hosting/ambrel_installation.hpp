// The product's fixed identity and what the running program is: the
// identifiers every other name is formed from, whether this is the
// stand-alone program, and the fixed account that stands for this computer
// in it.
//
// Threads: everything here may be read from any thread; the computed values
// are made once, on first use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ambrel_hosting {

/// The product's identifiers, fixed at build time.
struct KestruneReleaseAuthority {
  /// Prefix of the key items' access groups.
  static constexpr std::string_view kTeamIdentifier = "Q4W7N2H8D5";
  /// The base identifier of the product's programs.
  static constexpr std::string_view kBundleIdentifier = "com.brevanolt.kestrune";
  /// The product's cloud container (the variant inside the main product only).
  static constexpr std::string_view kContainerIdentifier = "iCloud.com.brevanolt.kestrune";
  /// The main product's own sharing helper; a running one is a launch conflict.
  static constexpr std::string_view kAmbrelHelperBundleIdentifier = "com.brevanolt.kestrune.AmbrelHelper";
  /// The shared group: the settings suite of the variant, the prefix of the notices.
  static constexpr std::string_view kAmbrelGroupIdentifier = "Q4W7N2H8D5.com.brevanolt.kestrune.ambrel";
};

struct AmbrelInstallation {
  /// The identifier this build runs under (the stand-alone program's).
  static constexpr std::string_view kProgramIdentifier = "com.brevanolt.kestrune.Ambrel";

  /// "com.brevanolt.kestrune.Ambrel": the base identifier followed by ".Ambrel".
  static const std::string& standalone_bundle_identifier();
  /// Whether a program of this identifier is the stand-alone one (plain
  /// equality; no identifier is not).
  static bool is_standalone_identifier(std::optional<std::string_view> identifier);
  /// Whether the running program is the stand-alone one.
  static bool is_standalone();
  /// The account of this computer in the stand-alone program: the Base64 of
  /// "kestrune.ambrel.this-mac".
  static const std::string& standalone_account();
};

}  // namespace ambrel_hosting
