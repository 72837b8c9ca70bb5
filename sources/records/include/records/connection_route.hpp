#pragma once
// The route to a saved connection's server, built from the stored rows.
//
// A connection's "jumpHostID" names another saved ssh connection, which may
// name its own jump host, and so on: the route follows the names hop by hop
// and lists the hops outermost first (the host connected to first). A name
// that comes round again, the connection itself included, is a cycle; more
// than kMaximumJumpHosts hops are refused too. Each hop carries a copy of its
// ssh row and of the description of the credential it names (none when it
// names none, or one no longer saved).
//
// Runs on a DatabaseConnection inside the caller's transaction; failures as in
// connection_store.hpp (missingConnection, invalidConnectionKind,
// invalidConnectionSave for a cycle or a chain too long).

#include <cstddef>
#include <string_view>
#include <vector>

#include "records/connection_record.hpp"
#include "records/connection_store.hpp"
#include "records/server_route.hpp"
#include "records/ssh_jump_host.hpp"

namespace records {

inline constexpr std::size_t kMaximumJumpHosts = 8;

/// The hops of connection `connectionID` when its jump host is `first`.
diagnostics::Result<Refusable<std::vector<SSHJumpHost>>> jumpHostChain(DatabaseConnection& c,
                                                                       std::string_view connectionID,
                                                                       std::string_view first);

/// The route of a saved connection whose server is `host`: through its jump
/// hosts when it names one; else through the sharing feature when `host` is a
/// sharing address; else direct.
diagnostics::Result<Refusable<ServerRoute<SSHJumpHost>>> routeOf(DatabaseConnection& c,
                                                                 const ConnectionRecord& common,
                                                                 std::string_view host);

}  // namespace records
