#pragma once
// Synced enumerations shared by several tables: a saved connection's protocol
// and whether a session's transcript is kept. An unrecognised stored kind reads
// as ssh but is never used (Synced::isRecognized()); an unrecognised transcript
// policy reads as disabled, so nothing is recorded on a guess.

#include <array>

#include "records/enums.hpp"

namespace records {

enum class ConnectionKind { ssh, sftp, vnc, rdp };
template <>
struct EnumCases<ConnectionKind> {
  static constexpr std::array cases{EnumCase<ConnectionKind>{ConnectionKind::ssh, "ssh"},
                                    EnumCase<ConnectionKind>{ConnectionKind::sftp, "sftp"},
                                    EnumCase<ConnectionKind>{ConnectionKind::vnc, "vnc"},
                                    EnumCase<ConnectionKind>{ConnectionKind::rdp, "rdp"}};
  static constexpr ConnectionKind fallbackCase = ConnectionKind::ssh;
};

enum class TranscriptPersistencePolicy { disabled, enabled };
template <>
struct EnumCases<TranscriptPersistencePolicy> {
  static constexpr std::array cases{
      EnumCase<TranscriptPersistencePolicy>{TranscriptPersistencePolicy::disabled, "disabled"},
      EnumCase<TranscriptPersistencePolicy>{TranscriptPersistencePolicy::enabled, "enabled"}};
  static constexpr TranscriptPersistencePolicy fallbackCase = TranscriptPersistencePolicy::disabled;
};

}  // namespace records
