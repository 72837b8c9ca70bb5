// The texts of the connect and bind errors, and the chains of causes their reports print.

#include <gtest/gtest.h>

#include "pellok/address_lookup.hpp"
#include "pellok/connect_error.hpp"
#include "pellok/transport_config.hpp"
#include "tls.hpp"

namespace pellok {
namespace {

TEST(BindErrorTest, EveryErrorPrintsItsTextAndItsCauses) {
  struct Case {
    diagnostics::Error error;
    const char* report;
  };
  const std::vector<Case> cases = {
      {diagnostics::Error(BindErrc::AddressLookup)
           .with_source(user_builder_error("beacon", diagnostics::Error(ConnectSetupErrc::InvalidAlpn))),
       "Failed to create an address lookup service\n\nCaused by:\n    0: Service 'beacon' error\n    1: Invalid ALPN"},
      {diagnostics::Error(BindErrc::AddressLookup).with_source(endpoint_closed_builder_error()),
       "Failed to create an address lookup service\n\nCaused by:\n    0: AddressLookupBuilderError::EndpointClosed\n"
       "    1: Endpoint is closed"},
      {diagnostics::Error(BindErrc::TlsConfigError)
           .with_source(diagnostics::Error(tls::CryptoProviderErrc::CryptoProviderNoInitialCipherSuite)),
       "Error constructing TLS configuration\n\nCaused by:\n    The configured crypto provider is missing support "
       "for TLS13_AES_128_GCM_SHA256, which is required for QUIC initial packets."},
      {diagnostics::Error(BindErrc::Sockets), "Failed to bind sockets"},
      {diagnostics::Error(BindErrc::CreateQuicEndpoint), "Failed to create internal QUIC endpoint"},
      {diagnostics::Error(BindErrc::CreateNetmonMonitor), "Failed to create netmon monitor"},
      {diagnostics::Error(BindErrc::InvalidTransportConfig), "Invalid transport configuration"},
      {diagnostics::Error(BindErrc::InvalidCaRootConfig), "Invalid CA root configuration"},
      {diagnostics::Error(tls::CryptoProviderErrc::CryptoProviderIncompatible),
       "The configured crypto provider is incompatible with pellok and QUIC encryption"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report);
}

TEST(ConnectErrorTest, TheTextsOfEveryCase) {
  struct Case {
    diagnostics::Error error;
    const char* text;
  };
  const std::vector<Case> cases = {
      {diagnostics::Error(ConnectErrc::Connect), "ConnectError::Connect"},
      {diagnostics::Error(ConnectErrc::Connecting), "ConnectError::Connecting"},
      {diagnostics::Error(ConnectErrc::Connection), "ConnectError::Connection"},
      {diagnostics::Error(ConnectSetupErrc::Quic), "Unable to connect to remote"},
      {diagnostics::Error(ConnectSetupErrc::InternalConsistencyError), "Internal consistency error"},
      {diagnostics::Error(ConnectingErrc::ConnectionError), "ConnectingError::ConnectionError"},
      {diagnostics::Error(ConnectingErrc::InternalConsistencyError), "internal consistency error"},
      {diagnostics::Error(ConnectingErrc::LocallyRejected), "Connection was rejected locally"},
      {diagnostics::Error(AuthenticationErrc::NoAlpn), "no ALPN provided"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  EXPECT_EQ(remote_id_error().report(),
            "Failure finalizing the handshake\n\nCaused by:\n    0: AuthenticationError::RemoteId\n"
            "    1: Protocol error: no remote id available");
}

}  // namespace
}  // namespace pellok
