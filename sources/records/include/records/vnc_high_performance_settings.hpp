#pragma once
// The high-performance mode of a screen-sharing connection and the options of
// that mode. A connection row keeps the options in three columns
// ("highPerformanceDesktop", "highPerformanceHDR", "highPerformanceAudio"); the
// form keeps them as one value, written as {"desktop", "allowsHDR", "soundEnabled"}.

#include <array>
#include <tuple>

#include "records/enums.hpp"
#include "records/json_coding.hpp"

namespace records {

enum class VNCHighPerformanceMode { Automatic, Offered, Fallback, On, Off };
template <>
struct EnumCases<VNCHighPerformanceMode> {
  static constexpr std::array cases{EnumCase<VNCHighPerformanceMode>{VNCHighPerformanceMode::Automatic, "automatic"},
                                    EnumCase<VNCHighPerformanceMode>{VNCHighPerformanceMode::Offered, "offered"},
                                    EnumCase<VNCHighPerformanceMode>{VNCHighPerformanceMode::Fallback, "fallback"},
                                    EnumCase<VNCHighPerformanceMode>{VNCHighPerformanceMode::On, "on"},
                                    EnumCase<VNCHighPerformanceMode>{VNCHighPerformanceMode::Off, "off"}};
  static constexpr VNCHighPerformanceMode fallbackCase = VNCHighPerformanceMode::Automatic;
};

struct VNCHighPerformanceSettings {
  enum class Desktop { OneDisplay, TwoDisplays };

  Desktop desktop = Desktop::OneDisplay;
  bool allowsHDR = false;
  bool soundEnabled = false;

  static constexpr auto keys() {
    return std::tuple{key("desktop", &VNCHighPerformanceSettings::desktop),
                      key("allowsHDR", &VNCHighPerformanceSettings::allowsHDR),
                      key("soundEnabled", &VNCHighPerformanceSettings::soundEnabled)};
  }
  friend bool operator==(const VNCHighPerformanceSettings&, const VNCHighPerformanceSettings&) = default;
};

template <>
struct EnumCases<VNCHighPerformanceSettings::Desktop> {
  using E = VNCHighPerformanceSettings::Desktop;
  static constexpr std::array cases{EnumCase<E>{E::OneDisplay, "oneDisplay"},
                                    EnumCase<E>{E::TwoDisplays, "twoDisplays"}};
  static constexpr E fallbackCase = E::OneDisplay;
};

}  // namespace records
