#pragma once
// The synced enumerations of screen-sharing (VNC) settings; each one's fallback
// is its first case. In both tables that store the quality preset its column
// is "quality".

#include <array>

#include "records/enums.hpp"

namespace records {

enum class VNCScalingMode { fit, oneToOne };
template <>
struct EnumCases<VNCScalingMode> {
  static constexpr std::array cases{EnumCase<VNCScalingMode>{VNCScalingMode::fit, "fit"},
                                    EnumCase<VNCScalingMode>{VNCScalingMode::oneToOne, "oneToOne"}};
  static constexpr VNCScalingMode fallbackCase = VNCScalingMode::fit;
};

enum class VNCResolution { standard, retina };
template <>
struct EnumCases<VNCResolution> {
  static constexpr std::array cases{EnumCase<VNCResolution>{VNCResolution::standard, "standard"},
                                    EnumCase<VNCResolution>{VNCResolution::retina, "retina"}};
  static constexpr VNCResolution fallbackCase = VNCResolution::standard;
};

/// How the connection signs in.
enum class VNCAuthenticationPolicy {
  automatic,
  msLogonIIThroughLocalTunnel,  ///< MS-Logon II, which sends the password weakly protected: only through a tunnel
};
template <>
struct EnumCases<VNCAuthenticationPolicy> {
  static constexpr std::array cases{
      EnumCase<VNCAuthenticationPolicy>{VNCAuthenticationPolicy::automatic, "automatic"},
      EnumCase<VNCAuthenticationPolicy>{VNCAuthenticationPolicy::msLogonIIThroughLocalTunnel,
                                        "msLogonIIThroughLocalTunnel"}};
  static constexpr VNCAuthenticationPolicy fallbackCase = VNCAuthenticationPolicy::automatic;
};

/// Which remote screens are shown: the one "displaySelectionIndex" selects, or all.
enum class VNCDisplaySelectionMode { screen, all };
template <>
struct EnumCases<VNCDisplaySelectionMode> {
  static constexpr std::array cases{EnumCase<VNCDisplaySelectionMode>{VNCDisplaySelectionMode::screen, "screen"},
                                    EnumCase<VNCDisplaySelectionMode>{VNCDisplaySelectionMode::all, "all"}};
  static constexpr VNCDisplaySelectionMode fallbackCase = VNCDisplaySelectionMode::screen;
};

enum class VNCConnectionQualityPreset { adaptive, full };
template <>
struct EnumCases<VNCConnectionQualityPreset> {
  static constexpr std::array cases{
      EnumCase<VNCConnectionQualityPreset>{VNCConnectionQualityPreset::adaptive, "adaptive"},
      EnumCase<VNCConnectionQualityPreset>{VNCConnectionQualityPreset::full, "full"}};
  static constexpr VNCConnectionQualityPreset fallbackCase = VNCConnectionQualityPreset::adaptive;
};

}  // namespace records
