#pragma once
// The synced enumerations of a saved secure-shell connection. An unrecognised
// stored text reads as the fallback case and is kept for writing back.

#include <array>

#include "records/enums.hpp"

namespace records {

/// What carries the remote shell.
enum class SSHTransportMode {
  ssh,   ///< the secure-shell connection itself
  mosh,  ///< mosh (with "moshServerPath" and "moshUDPPortRange")
};
template <>
struct EnumCases<SSHTransportMode> {
  static constexpr std::array cases{EnumCase<SSHTransportMode>{SSHTransportMode::ssh, "ssh"},
                                    EnumCase<SSHTransportMode>{SSHTransportMode::mosh, "mosh"}};
  static constexpr SSHTransportMode fallbackCase = SSHTransportMode::ssh;
};

/// The connection's own choice about signing in with the device key.
enum class DeviceKeySignIn {
  unset,  ///< no choice of its own
  on,
  off,
};
template <>
struct EnumCases<DeviceKeySignIn> {
  static constexpr std::array cases{EnumCase<DeviceKeySignIn>{DeviceKeySignIn::unset, "unset"},
                                    EnumCase<DeviceKeySignIn>{DeviceKeySignIn::on, "on"},
                                    EnumCase<DeviceKeySignIn>{DeviceKeySignIn::off, "off"}};
  static constexpr DeviceKeySignIn fallbackCase = DeviceKeySignIn::unset;
};

}  // namespace records
