/*
 * Works out how a connection reaches its server: through saved SSH jump hosts, by an ambrel
 * address, or directly. routeOf picks among the three, and jumpHostChain follows the jump host ids
 * from row to row. Database failures travel in the outer Result and refusals, such as a cycle, in
 * the inner Refusable, so callers must check both.
 */
#include "records/connection_route.hpp"

#include <algorithm>
#include <string>

#include "records/credential_record.hpp"

namespace records {

using diagnostics::Result;

namespace {

StorageDomainError unusable_chain(std::string text) {
  return StorageDomainError(StorageDomainError::Case::InvalidConnectionSave, std::move(text));
}

}  // namespace

Result<Refusable<std::vector<SSHJumpHost>>> jumpHostChain(DatabaseConnection& c,
                                                          std::string_view connectionID,
                                                          std::string_view first) {
  // Starting with the connection itself lets the cycle check catch a chain that leads back to it,
  // even before its own row is saved.
  std::vector<std::string> visited{std::string(connectionID)};
  std::vector<SSHJumpHost> hops;
  std::optional<std::string> next{std::string(first)};
  while (next) {
    if (std::find(visited.begin(), visited.end(), *next) != visited.end()) {
      if (hops.empty() && *next == connectionID) return unusable_chain("A connection cannot be its own jump host.");
      return unusable_chain("The jump hosts of this connection form a cycle.");
    }
    // A chain of exactly kMaximumJumpHosts passes because next is then empty; one more id is
    // refused before its row is loaded.
    if (hops.size() == kMaximumJumpHosts) {
      return unusable_chain(std::string("A connection can pass through at most ")
                                .append(std::to_string(kMaximumJumpHosts))
                                .append(" jump hosts."));
    }
    visited.push_back(*next);
    auto hop = loadConnection<SSHConnectionRecord>(c, *next);
    if (!hop) return std::move(hop).error();
    if (!*hop) return std::move(*hop).error();
    // Only settings is moved out, so common can still supply the next id below.
    SSHJumpHost jump{std::move((*hop)->settings), std::nullopt};
    if (jump.connection.credentialID) {
      auto credential = fetchOne<CredentialRecord>(c, "WHERE \"id\" = ?1", *jump.connection.credentialID);
      if (!credential) return std::move(credential).error();
      // A credential id without a row is no error; the hop then carries no credential metadata.
      if (*credential) jump.credential = (*credential)->metadata();
    }
    next = (*hop)->common.jumpHostID;
    // If A goes through B and B through C, this collects B, C, and the reversal below gives C, B.
    hops.push_back(std::move(jump));
  }
  // Walked from the connection outwards; the route lists the outermost hop first.
  std::reverse(hops.begin(), hops.end());
  return hops;
}

Result<Refusable<ServerRoute<SSHJumpHost>>> routeOf(DatabaseConnection& c, const ConnectionRecord& common,
                                                    std::string_view host) {
  // A jump host takes precedence: host is examined for an ambrel address only when there is none.
  if (common.jumpHostID) {
    auto chain = jumpHostChain(c, common.id, *common.jumpHostID);
    if (!chain) return std::move(chain).error();
    if (!*chain) return std::move(*chain).error();
    return ServerRoute<SSHJumpHost>::jumpHosts(std::move(**chain));
  }
  if (auto address = ambrel_address::AmbrelAddress::fromHost(host)) return ServerRoute<SSHJumpHost>::ambrel(*address);
  return ServerRoute<SSHJumpHost>::direct();
}

}  // namespace records
