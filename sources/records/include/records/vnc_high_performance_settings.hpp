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

enum class VNCHighPerformanceMode { automatic, offered, fallback, on, off };
template <>
struct EnumCases<VNCHighPerformanceMode> {
  static constexpr std::array cases{EnumCase<VNCHighPerformanceMode>{VNCHighPerformanceMode::automatic, "automatic"},
                                    EnumCase<VNCHighPerformanceMode>{VNCHighPerformanceMode::offered, "offered"},
                                    EnumCase<VNCHighPerformanceMode>{VNCHighPerformanceMode::fallback, "fallback"},
                                    EnumCase<VNCHighPerformanceMode>{VNCHighPerformanceMode::on, "on"},
                                    EnumCase<VNCHighPerformanceMode>{VNCHighPerformanceMode::off, "off"}};
  static constexpr VNCHighPerformanceMode fallbackCase = VNCHighPerformanceMode::automatic;
};

struct VNCHighPerformanceSettings {
  enum class Desktop { oneDisplay, twoDisplays };

  Desktop desktop = Desktop::oneDisplay;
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
  static constexpr std::array cases{EnumCase<E>{E::oneDisplay, "oneDisplay"},
                                    EnumCase<E>{E::twoDisplays, "twoDisplays"}};
  static constexpr E fallbackCase = E::oneDisplay;
};

}  // namespace records
