#pragma once
// The synced enumerations of remote-desktop (RDP) settings. An unrecognised
// stored text reads as the fallback case (the safe one where it matters:
// certificates checked by the system, network-level authentication required)
// and is kept for writing back. In JSON every one is a string of its raw text;
// RDPColorDepth's raw texts are "15", "16", "24", "32", never numbers.

#include <array>

#include "records/enums.hpp"

namespace records {

/// How the remote computer's certificate is accepted.
enum class RDPCertificatePolicy {
  System,             ///< the System's certificate trust decides
  PinnedFingerprint,  ///< accepted by the connection's pinned fingerprint
  InsecureLabOnly,    ///< accepted without a check; for lab use only
};
template <>
struct EnumCases<RDPCertificatePolicy> {
  static constexpr std::array cases{
      EnumCase<RDPCertificatePolicy>{RDPCertificatePolicy::System, "system"},
      EnumCase<RDPCertificatePolicy>{RDPCertificatePolicy::PinnedFingerprint, "pinnedFingerprint"},
      EnumCase<RDPCertificatePolicy>{RDPCertificatePolicy::InsecureLabOnly, "insecureLabOnly"}};
  static constexpr RDPCertificatePolicy fallbackCase = RDPCertificatePolicy::System;
};

/// Colour depth in bits per pixel.
enum class RDPColorDepth { Depth15, Depth16, Depth24, Depth32 };
template <>
struct EnumCases<RDPColorDepth> {
  static constexpr std::array cases{EnumCase<RDPColorDepth>{RDPColorDepth::Depth15, "15"},
                                    EnumCase<RDPColorDepth>{RDPColorDepth::Depth16, "16"},
                                    EnumCase<RDPColorDepth>{RDPColorDepth::Depth24, "24"},
                                    EnumCase<RDPColorDepth>{RDPColorDepth::Depth32, "32"}};
  static constexpr RDPColorDepth fallbackCase = RDPColorDepth::Depth32;
};

/// How keystrokes reach the remote computer.
enum class RDPKeyboardMode {
  Scancode,  ///< physical-key scancodes
  Unicode,   ///< Unicode characters
};
template <>
struct EnumCases<RDPKeyboardMode> {
  static constexpr std::array cases{EnumCase<RDPKeyboardMode>{RDPKeyboardMode::Scancode, "scancode"},
                                    EnumCase<RDPKeyboardMode>{RDPKeyboardMode::Unicode, "unicode"}};
  static constexpr RDPKeyboardMode fallbackCase = RDPKeyboardMode::Unicode;
};

/// The security negotiation.
enum class RDPSecurityMode {
  NlaRequired,         ///< network-level authentication required
  NlaAllowed,          ///< network-level authentication allowed
  RdpSecurityLabOnly,  ///< the protocol's standard RDP security; for lab use only
};
template <>
struct EnumCases<RDPSecurityMode> {
  static constexpr std::array cases{
      EnumCase<RDPSecurityMode>{RDPSecurityMode::NlaRequired, "nlaRequired"},
      EnumCase<RDPSecurityMode>{RDPSecurityMode::NlaAllowed, "nlaAllowed"},
      EnumCase<RDPSecurityMode>{RDPSecurityMode::RdpSecurityLabOnly, "rdpSecurityLabOnly"}};
  static constexpr RDPSecurityMode fallbackCase = RDPSecurityMode::NlaRequired;
};

/// The resolution asked for.
enum class RDPResolution { Automatic, Standard, Retina };
template <>
struct EnumCases<RDPResolution> {
  static constexpr std::array cases{EnumCase<RDPResolution>{RDPResolution::Automatic, "automatic"},
                                    EnumCase<RDPResolution>{RDPResolution::Standard, "standard"},
                                    EnumCase<RDPResolution>{RDPResolution::Retina, "retina"}};
  static constexpr RDPResolution fallbackCase = RDPResolution::Automatic;
};

}  // namespace records
