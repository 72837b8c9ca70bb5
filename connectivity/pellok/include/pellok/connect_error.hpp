// The errors of connecting and accepting: one domain per error type, each case with its fixed
// display text. A case that wraps another error carries it as its cause, so a report
// (diagnostics::Error::report) prints the whole chain.
//
//   ConnectError           Connect {ConnectSetupError}, Connecting {ConnectingError},
//                          Connection {a QUIC error; nothing here makes it}
//   ConnectSetupError      the set-up of an outgoing attempt
//   ConnectingError        the completion of an attempt, outgoing or incoming
//   AuthenticationError    reading the peer's identity and protocol
//   RemoteEndpointIdError  the peer's identity is not a single Ed25519 key
//   RemoteStateActorStoppedError  the remote's state actor went away without an answer
#pragma once

#include <source_location>

#include "diagnostics/error.hpp"

namespace pellok {

enum class ConnectErrc { Connect = 1, Connecting, Connection };
const diagnostics::ErrorDomain& error_domain(ConnectErrc) noexcept;

enum class ConnectSetupErrc {
  SelfConnect = 1,           // the remote is this endpoint
  NoAddress,                 // no address of the remote was found (cause: the lookup's error)
  Quic,                      // the QUIC transport refused to start the attempt (cause: its error)
  InternalConsistencyError,  // the remote's state actor is gone
  LocallyRejected,           // a hook refused the attempt
  EndpointClosed,            // the endpoint is closing or closed
  InvalidAlpn,               // the requested protocol is empty
};
const diagnostics::ErrorDomain& error_domain(ConnectSetupErrc) noexcept;

enum class ConnectingErrc {
  ConnectionError = 1,       // the handshake failed or the connection closed (cause: QUIC's error)
  HandshakeFailure,          // no identity or protocol could be read (cause: AuthenticationError)
  InternalConsistencyError,  // the remote's state actor gave no answer
  LocallyRejected,           // a hook refused the connection
};
const diagnostics::ErrorDomain& error_domain(ConnectingErrc) noexcept;

enum class AuthenticationErrc { RemoteId = 1, NoAlpn };
const diagnostics::ErrorDomain& error_domain(AuthenticationErrc) noexcept;

enum class RemoteEndpointIdErrc { NoRemoteId = 1 };
const diagnostics::ErrorDomain& error_domain(RemoteEndpointIdErrc) noexcept;

enum class RemoteStateActorStoppedErrc { Stopped = 1 };
const diagnostics::ErrorDomain& error_domain(RemoteStateActorStoppedErrc) noexcept;

// A case with the cause that comes with it.
[[nodiscard]] diagnostics::Error actor_stopped_setup_error(
    std::source_location loc = std::source_location::current());
[[nodiscard]] diagnostics::Error actor_stopped_connecting_error(
    std::source_location loc = std::source_location::current());
[[nodiscard]] diagnostics::Error remote_id_error(std::source_location loc = std::source_location::current());

}  // namespace pellok
