// Whether a host is online, which host this computer itself is, and how the
// connection to a host runs. The live value belongs to the hosting side,
// which registers it. Test value: each operation reports
// "Unimplemented: 'AmbrelPresenceClient.<name>'" and answers false, none, or
// a stream that is already over.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "ambrel_address/ambrel_address.hpp"
#include "runtime/stream.hpp"
#include "runtime/task.hpp"

namespace ambrel_presence {

using ambrel_address::AmbrelAddress;

/// How a connection to a host runs.
enum class AmbrelPath { Direct, Relayed };

using PathStream = runtime::AsyncStream<std::optional<AmbrelPath>>;

struct AmbrelPresenceClient {
  static constexpr std::string_view dependency_key = "ambrelPresence";
  static AmbrelPresenceClient live_value();
  static AmbrelPresenceClient test_value();

  /// Never fails: a failure reads as offline.
  std::function<runtime::Awaitable<bool>(AmbrelAddress)> isOnline;
  /// The address this computer's hosting service publishes, if any.
  std::function<std::optional<AmbrelAddress>()> thisHost;
  /// The current path to the host, then each change (none: no path).
  std::function<PathStream(AmbrelAddress)> paths;
};

}  // namespace ambrel_presence
