#pragma once
// Synced enumerations shared by several tables: a saved connection's protocol
// and whether a session's transcript is kept. An unrecognised stored kind reads
// as ssh but is never used (Synced::isRecognized()); an unrecognised transcript
// policy reads as disabled, so nothing is recorded on a guess.

#include <array>

#include "records/enums.hpp"

namespace records {

enum class ConnectionKind { Ssh, Sftp, Vnc, Rdp };
template <>
struct EnumCases<ConnectionKind> {
  static constexpr std::array cases{EnumCase<ConnectionKind>{ConnectionKind::Ssh, "ssh"},
                                    EnumCase<ConnectionKind>{ConnectionKind::Sftp, "sftp"},
                                    EnumCase<ConnectionKind>{ConnectionKind::Vnc, "vnc"},
                                    EnumCase<ConnectionKind>{ConnectionKind::Rdp, "rdp"}};
  static constexpr ConnectionKind fallbackCase = ConnectionKind::Ssh;
};

enum class TranscriptPersistencePolicy { Disabled, Enabled };
template <>
struct EnumCases<TranscriptPersistencePolicy> {
  static constexpr std::array cases{
      EnumCase<TranscriptPersistencePolicy>{TranscriptPersistencePolicy::Disabled, "disabled"},
      EnumCase<TranscriptPersistencePolicy>{TranscriptPersistencePolicy::Enabled, "enabled"}};
  static constexpr TranscriptPersistencePolicy fallbackCase = TranscriptPersistencePolicy::Disabled;
};

}  // namespace records
