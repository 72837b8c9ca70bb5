/*
 * Defines the names and messages of the error codes met while connecting, one domain for each
 * enum, and builds the nested errors for a stopped actor and a missing remote id. An error_domain
 * overload is chosen by the type of its argument, whose value is not read. The helpers at the end
 * hand one source location to every layer of the chain, so the nested errors all point to the same
 * place.
 */
#include "pellok/connect_error.hpp"

namespace pellok {

// Connect and Connecting have an empty message because Endpoint::connect attaches the error of the
// step that failed as their source, and the detail is there.
const diagnostics::ErrorDomain& error_domain(ConnectErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "ConnectError",
      {{ConnectErrc::Connect, "Connect", ""},
       {ConnectErrc::Connecting, "Connecting", ""},
       {ConnectErrc::Connection, "Connection", ""}}};
  return domain;
}

const diagnostics::ErrorDomain& error_domain(ConnectSetupErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "ConnectSetupError",
      {{ConnectSetupErrc::SelfConnect, "SelfConnect", "Connecting to ourself is not supported"},
       {ConnectSetupErrc::NoAddress, "NoAddress", "No addressing information available"},
       {ConnectSetupErrc::Quic, "Quic", "Unable to connect to remote"},
       {ConnectSetupErrc::InternalConsistencyError, "InternalConsistencyError", "Internal consistency error"},
       {ConnectSetupErrc::LocallyRejected, "LocallyRejected", "Connection was rejected locally"},
       {ConnectSetupErrc::EndpointClosed, "EndpointClosed", "Endpoint is closed"},
       {ConnectSetupErrc::InvalidAlpn, "InvalidAlpn", "Invalid ALPN"}}};
  return domain;
}

// ConnectionError has no text of its own: the endpoint gives it the QUIC error or the close reason
// as its source.
const diagnostics::ErrorDomain& error_domain(ConnectingErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "ConnectingError",
      {{ConnectingErrc::ConnectionError, "ConnectionError", ""},
       {ConnectingErrc::HandshakeFailure, "HandshakeFailure", "Failure finalizing the handshake"},
       {ConnectingErrc::InternalConsistencyError, "InternalConsistencyError", "internal consistency error"},
       {ConnectingErrc::LocallyRejected, "LocallyRejected", "Connection was rejected locally"}}};
  return domain;
}

const diagnostics::ErrorDomain& error_domain(AuthenticationErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "AuthenticationError",
      {{AuthenticationErrc::RemoteId, "RemoteId", ""}, {AuthenticationErrc::NoAlpn, "NoAlpn", "no ALPN provided"}}};
  return domain;
}

// The one code is registered under the domain's name, not as NoRemoteId; the stopped-actor domain
// below does the same.
const diagnostics::ErrorDomain& error_domain(RemoteEndpointIdErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "RemoteEndpointIdError",
      {{RemoteEndpointIdErrc::NoRemoteId, "RemoteEndpointIdError", "Protocol error: no remote id available"}}};
  return domain;
}

const diagnostics::ErrorDomain& error_domain(RemoteStateActorStoppedErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "RemoteStateActorStoppedError",
      {{RemoteStateActorStoppedErrc::Stopped, "RemoteStateActorStoppedError", "endpoint state actor stopped"}}};
  return domain;
}

// A caller can test for the setup code and still find the stopped actor one step down the chain.
diagnostics::Error actor_stopped_setup_error(std::source_location loc) {
  return diagnostics::Error(ConnectSetupErrc::InternalConsistencyError, loc)
      .with_source(diagnostics::Error(RemoteStateActorStoppedErrc::Stopped, loc));
}

diagnostics::Error actor_stopped_connecting_error(std::source_location loc) {
  return diagnostics::Error(ConnectingErrc::InternalConsistencyError, loc)
      .with_source(diagnostics::Error(RemoteStateActorStoppedErrc::Stopped, loc));
}

// Three layers, from the outside in: HandshakeFailure, RemoteId, NoRemoteId. RemoteId has an empty
// message, so the readable cause is the innermost one.
diagnostics::Error remote_id_error(std::source_location loc) {
  return diagnostics::Error(ConnectingErrc::HandshakeFailure, loc)
      .with_source(diagnostics::Error(AuthenticationErrc::RemoteId, loc)
                       .with_source(diagnostics::Error(RemoteEndpointIdErrc::NoRemoteId, loc)));
}

}  // namespace pellok
