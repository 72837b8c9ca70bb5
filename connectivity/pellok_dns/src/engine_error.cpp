/*
 * Defines the texts of the engine's errors and ranks them by how much they tell. DnsEngine::ask
 * uses server_error to turn a response code into an error, and failure_weight to choose which of
 * several servers' failures to report.
 */
#include "pellok_dns/engine_error.hpp"

#include "pellok_dns/exchange.hpp"

namespace pellok_dns {

const diagnostics::ErrorDomain& error_domain(DnsEngineErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "DnsEngineError",
      {{DnsEngineErrc::Timeout, "Timeout", "request timed out"},
       {DnsEngineErrc::NoResponse, "NoResponse", "no response from the name server"},
       {DnsEngineErrc::NxDomain, "NxDomain", "the name does not exist"},
       {DnsEngineErrc::InvalidResponse, "InvalidResponse", "the name server's answer cannot be read"},
       {DnsEngineErrc::NoNameservers, "NoNameservers", "no name servers are configured"},
       {DnsEngineErrc::ServerError, "ServerError", "the name server answered with an error"},
       {DnsEngineErrc::InvalidName, "InvalidName", "the name cannot be looked up"},
       {DnsEngineErrc::MissingTlsConfig, "MissingTlsConfig", "DNS over HTTPS needs a TLS client configuration"},
       {DnsEngineErrc::Transport, "Transport", "the connection to the name server failed"}}};
  return domain;
}

// Keeps the code twice, as a name in the text and as a number in a field: rcode 2 gives "SERVFAIL"
// and "2".
diagnostics::Error server_error(std::uint8_t rcode) {
  return diagnostics::Error(DnsEngineErrc::ServerError, "the name server answered with an error: " + rcode_name(rcode))
      .with_field("rcode", std::to_string(rcode));
}

// Replies that arrived but were unusable outrank connection and setup failures, then missing
// responses; the remaining codes, Timeout among them, weigh 0.
int failure_weight(const diagnostics::Error& e) noexcept {
  if (e.is(DnsEngineErrc::ServerError) || e.is(DnsEngineErrc::InvalidResponse)) return 3;
  if (e.is(DnsEngineErrc::Transport) || e.is(DnsEngineErrc::MissingTlsConfig)) return 2;
  if (e.is(DnsEngineErrc::NoResponse)) return 1;
  return 0;
}

}  // namespace pellok_dns
