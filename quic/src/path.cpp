// The texts of the path kinds and errors.

#include "quic/path.hpp"

namespace quic {

// Any value other than Available reads as "backup".
std::string_view to_string(PathStatus status) {
  return status == PathStatus::Available ? "available" : "backup";
}

// The unnamed argument only selects the overload by its type; its value is not used. The table is
// built on the first call, which the language makes thread-safe for a local static, and lives
// until the program ends, so callers may keep the reference. Its entries are listed by hand: a new
// PathError needs a row here to get its name and text.
const diagnostics::ErrorDomain& error_domain(PathError) noexcept {
  static const diagnostics::ErrorDomain domain{
      "PathError",
      {{PathError::InvalidRemoteAddress, "InvalidRemoteAddress", "the remote address cannot carry a path"},
       {PathError::MultipathNotNegotiated, "MultipathNotNegotiated",
        "the peer did not agree to several paths"},
       {PathError::ServerSideMayNotOpen, "ServerSideMayNotOpen", "only the side that dialled may open paths"},
       {PathError::MaxPathsReached, "MaxPathsReached", "the connection has as many paths as it may"},
       {PathError::IdsExhausted, "IdsExhausted", "no path identifiers are left"},
       {PathError::ValidationFailed, "ValidationFailed", "the path did not answer its challenge"},
       {PathError::ConnectionClosed, "ConnectionClosed", "the connection is closed"},
       {PathError::UnknownPath, "UnknownPath", "no such path"},
       {PathError::LastPath, "LastPath", "the last usable path cannot be closed"}}};
  return domain;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new kind that has no text here.
std::string_view to_string(PathAbandonReason::Kind kind) {
  switch (kind) {
    case PathAbandonReason::Kind::ApplicationClosed:
      return "closed";
    case PathAbandonReason::Kind::PeerClosed:
      return "closed by the peer";
    case PathAbandonReason::Kind::IdleTimeout:
      return "idle timeout";
    case PathAbandonReason::Kind::ValidationFailed:
      return "validation failed";
    case PathAbandonReason::Kind::Unusable:
      return "unusable after a network change";
    case PathAbandonReason::Kind::ConnectionClosed:
      return "connection closed";
  }
  // Reached only by a value that matches no case, such as a number cast to the enum.
  return "unknown";
}

// The views refer to string literals, so they stay valid for the whole program and need no copy.
std::string_view to_string(PathEvent::Kind kind) {
  switch (kind) {
    case PathEvent::Kind::Established:
      return "established";
    case PathEvent::Kind::Abandoned:
      return "abandoned";
    case PathEvent::Kind::Discarded:
      return "discarded";
    case PathEvent::Kind::RemoteStatus:
      return "remote status";
    case PathEvent::Kind::ObservedAddress:
      return "observed address";
  }
  return "unknown";
}

// Works like the PathError overload, with a table of its own. NatTraversal returns these codes
// from its candidate and round calls: TooManyAddresses when a new local candidate exceeds the
// limit, NotEnoughAddresses when a round starts without one.
const diagnostics::ErrorDomain& error_domain(NatTraversalError) noexcept {
  static const diagnostics::ErrorDomain domain{
      "NatTraversalError",
      {{NatTraversalError::NotNegotiated, "NotNegotiated", "the peer did not agree to NAT traversal"},
       {NatTraversalError::WrongSide, "WrongSide", "not allowed on this side of the connection"},
       {NatTraversalError::NotEnoughAddresses, "NotEnoughAddresses", "no local address was advertised yet"},
       {NatTraversalError::ConnectionClosed, "ConnectionClosed", "the connection is closed"},
       {NatTraversalError::TooManyAddresses, "TooManyAddresses", "too many local addresses"}}};
  return domain;
}

}  // namespace quic
