// The live values of the invites, presence and streams clients, built on the
// endpoints object, and their registration. The address and directory
// modules declare the clients; this module, which holds the endpoints, gives
// them their live values.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ambrel_invites/ambrel_invites.hpp"
#include "ambrel_presence/ambrel_presence.hpp"
#include "ambrel_streams/ambrel_streams.hpp"
#include "ambrel_hosting/ambrel_endpoints.hpp"
#include "ambrel_hosting/helper_host.hpp"

namespace user_defaults {
class UserDefaults;
}

namespace ambrel_hosting {

/// Each operation runs the endpoints' operation of the same name and returns
/// to the caller's executor.
ambrel_invites::AmbrelInvitesClient live_invites(AmbrelEndpoints& endpoints);
/// Failures: GroupKeyNotReceived → KeyNotReceived, NoAccount → SignedOut,
/// the engine's Connect → Unreachable, MediaUnavailable → MediaUnavailable;
/// every other failure passes on unchanged.
ambrel_streams::AmbrelStreamsClient live_streams(AmbrelEndpoints& endpoints);
/// `paths` polls the endpoints every 2 seconds (the runtime's clock) from a
/// task on `poll_executor`, yields the first answer and then each change, and
/// stops when the consumer drops the stream. `thisHost` reads `defaults`.
ambrel_presence::AmbrelPresenceClient live_presence(AmbrelEndpoints& endpoints, runtime::Executor poll_executor,
                                                    std::shared_ptr<user_defaults::UserDefaults> defaults);

/// Registers the live values on the shared endpoints (the test values stay
/// the clients' own). Call once at start-up, before the clients are read.
void register_live_sharing_clients();

}  // namespace ambrel_hosting
