#pragma once
// The synced enumerations of a saved secure-shell connection. An unrecognised
// stored text reads as the fallback case and is kept for writing back.

#include <array>

#include "records/enums.hpp"

namespace records {

/// What carries the remote shell.
enum class SSHTransportMode {
  Ssh,   ///< the secure-shell connection itself
  Mosh,  ///< Mosh (with "moshServerPath" and "moshUDPPortRange")
};
template <>
struct EnumCases<SSHTransportMode> {
  static constexpr std::array cases{EnumCase<SSHTransportMode>{SSHTransportMode::Ssh, "ssh"},
                                    EnumCase<SSHTransportMode>{SSHTransportMode::Mosh, "mosh"}};
  static constexpr SSHTransportMode fallbackCase = SSHTransportMode::Ssh;
};

/// The connection's own choice about signing in with the device key.
enum class DeviceKeySignIn {
  Unset,  ///< no choice of its own
  On,
  Off,
};
template <>
struct EnumCases<DeviceKeySignIn> {
  static constexpr std::array cases{EnumCase<DeviceKeySignIn>{DeviceKeySignIn::Unset, "unset"},
                                    EnumCase<DeviceKeySignIn>{DeviceKeySignIn::On, "on"},
                                    EnumCase<DeviceKeySignIn>{DeviceKeySignIn::Off, "off"}};
  static constexpr DeviceKeySignIn fallbackCase = DeviceKeySignIn::Unset;
};

}  // namespace records
