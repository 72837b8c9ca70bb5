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
  system,             ///< the system's certificate trust decides
  pinnedFingerprint,  ///< accepted by the connection's pinned fingerprint
  insecureLabOnly,    ///< accepted without a check; for lab use only
};
template <>
struct EnumCases<RDPCertificatePolicy> {
  static constexpr std::array cases{
      EnumCase<RDPCertificatePolicy>{RDPCertificatePolicy::system, "system"},
      EnumCase<RDPCertificatePolicy>{RDPCertificatePolicy::pinnedFingerprint, "pinnedFingerprint"},
      EnumCase<RDPCertificatePolicy>{RDPCertificatePolicy::insecureLabOnly, "insecureLabOnly"}};
  static constexpr RDPCertificatePolicy fallbackCase = RDPCertificatePolicy::system;
};

/// Colour depth in bits per pixel.
enum class RDPColorDepth { depth15, depth16, depth24, depth32 };
template <>
struct EnumCases<RDPColorDepth> {
  static constexpr std::array cases{EnumCase<RDPColorDepth>{RDPColorDepth::depth15, "15"},
                                    EnumCase<RDPColorDepth>{RDPColorDepth::depth16, "16"},
                                    EnumCase<RDPColorDepth>{RDPColorDepth::depth24, "24"},
                                    EnumCase<RDPColorDepth>{RDPColorDepth::depth32, "32"}};
  static constexpr RDPColorDepth fallbackCase = RDPColorDepth::depth32;
};

/// How keystrokes reach the remote computer.
enum class RDPKeyboardMode {
  scancode,  ///< physical-key scancodes
  unicode,   ///< Unicode characters
};
template <>
struct EnumCases<RDPKeyboardMode> {
  static constexpr std::array cases{EnumCase<RDPKeyboardMode>{RDPKeyboardMode::scancode, "scancode"},
                                    EnumCase<RDPKeyboardMode>{RDPKeyboardMode::unicode, "unicode"}};
  static constexpr RDPKeyboardMode fallbackCase = RDPKeyboardMode::unicode;
};

/// The security negotiation.
enum class RDPSecurityMode {
  nlaRequired,         ///< network-level authentication required
  nlaAllowed,          ///< network-level authentication allowed
  rdpSecurityLabOnly,  ///< the protocol's standard RDP security; for lab use only
};
template <>
struct EnumCases<RDPSecurityMode> {
  static constexpr std::array cases{
      EnumCase<RDPSecurityMode>{RDPSecurityMode::nlaRequired, "nlaRequired"},
      EnumCase<RDPSecurityMode>{RDPSecurityMode::nlaAllowed, "nlaAllowed"},
      EnumCase<RDPSecurityMode>{RDPSecurityMode::rdpSecurityLabOnly, "rdpSecurityLabOnly"}};
  static constexpr RDPSecurityMode fallbackCase = RDPSecurityMode::nlaRequired;
};

/// The resolution asked for.
enum class RDPResolution { automatic, standard, retina };
template <>
struct EnumCases<RDPResolution> {
  static constexpr std::array cases{EnumCase<RDPResolution>{RDPResolution::automatic, "automatic"},
                                    EnumCase<RDPResolution>{RDPResolution::standard, "standard"},
                                    EnumCase<RDPResolution>{RDPResolution::retina, "retina"}};
  static constexpr RDPResolution fallbackCase = RDPResolution::automatic;
};

}  // namespace records
