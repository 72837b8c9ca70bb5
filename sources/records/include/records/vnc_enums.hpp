#pragma once
// The synced enumerations of screen-sharing (VNC) settings; each one's fallback
// is its first case. In both tables that store the quality preset its column
// is "quality".

#include <array>

#include "records/enums.hpp"

namespace records {

enum class VNCScalingMode { Fit, OneToOne };
template <>
struct EnumCases<VNCScalingMode> {
  static constexpr std::array cases{EnumCase<VNCScalingMode>{VNCScalingMode::Fit, "fit"},
                                    EnumCase<VNCScalingMode>{VNCScalingMode::OneToOne, "oneToOne"}};
  static constexpr VNCScalingMode fallbackCase = VNCScalingMode::Fit;
};

enum class VNCResolution { Standard, Retina };
template <>
struct EnumCases<VNCResolution> {
  static constexpr std::array cases{EnumCase<VNCResolution>{VNCResolution::Standard, "standard"},
                                    EnumCase<VNCResolution>{VNCResolution::Retina, "retina"}};
  static constexpr VNCResolution fallbackCase = VNCResolution::Standard;
};

/// How the connection signs in.
enum class VNCAuthenticationPolicy {
  Automatic,
  MsLogonIIThroughLocalTunnel,  ///< MS-Logon II, which sends the password weakly protected: only through a tunnel
};
template <>
struct EnumCases<VNCAuthenticationPolicy> {
  static constexpr std::array cases{
      EnumCase<VNCAuthenticationPolicy>{VNCAuthenticationPolicy::Automatic, "automatic"},
      EnumCase<VNCAuthenticationPolicy>{VNCAuthenticationPolicy::MsLogonIIThroughLocalTunnel,
                                        "msLogonIIThroughLocalTunnel"}};
  static constexpr VNCAuthenticationPolicy fallbackCase = VNCAuthenticationPolicy::Automatic;
};

/// Which remote screens are shown: the one "displaySelectionIndex" selects, or all.
enum class VNCDisplaySelectionMode { Screen, All };
template <>
struct EnumCases<VNCDisplaySelectionMode> {
  static constexpr std::array cases{EnumCase<VNCDisplaySelectionMode>{VNCDisplaySelectionMode::Screen, "screen"},
                                    EnumCase<VNCDisplaySelectionMode>{VNCDisplaySelectionMode::All, "all"}};
  static constexpr VNCDisplaySelectionMode fallbackCase = VNCDisplaySelectionMode::Screen;
};

enum class VNCConnectionQualityPreset { Adaptive, Full };
template <>
struct EnumCases<VNCConnectionQualityPreset> {
  static constexpr std::array cases{
      EnumCase<VNCConnectionQualityPreset>{VNCConnectionQualityPreset::Adaptive, "adaptive"},
      EnumCase<VNCConnectionQualityPreset>{VNCConnectionQualityPreset::Full, "full"}};
  static constexpr VNCConnectionQualityPreset fallbackCase = VNCConnectionQualityPreset::Adaptive;
};

}  // namespace records
