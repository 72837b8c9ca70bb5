// What the environment leaves wrong or missing for other computers to reach this one: the relays
// and the discovery relay are the deployment's own servers (KR_RELAYS, KR_DISCOVERY_RELAY and
// KR_EXTRA_ROOTS, see `kestrune-ambrel --help`), and the program ships none. A value the engine
// would drop without a word (a relay without a scheme, a roots file that cannot be read) gets a
// sentence here, so that the owner learns at start why nobody can connect.
//
// Threads: any; the environment is read at each call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ambrel_hosting {

struct DeploymentNotes {
  /// Why no other computer can reach this one, when the environment names no relay or no
  /// discovery relay at all; for the log at start and for the share window.
  std::optional<std::string> unreachable;
  /// One sentence per value that is set but cannot be used.
  std::vector<std::string> bad_values;

  bool operator==(const DeploymentNotes&) const = default;
};

/// The notes on `environment` (name to value; a name not in it is unset).
DeploymentNotes deployment_notes(const std::map<std::string, std::string>& environment);

/// The notes on this process's environment.
DeploymentNotes deployment_notes();

/// Logs the notes, one line each (at start).
void log_deployment_notes(const DeploymentNotes& notes);

}  // namespace ambrel_hosting
