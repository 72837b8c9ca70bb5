// The failures of the DNS engine itself (one lookup against the configured servers), which
// the resolver interface maps to DnsLookupError.
#pragma once

#include <cstdint>

#include "diagnostics/error.hpp"

namespace pellok_dns {

enum class DnsEngineErrc {
  Timeout = 1,       // no answer within the per-server time
  NoResponse,        // the server closed the connection without answering
  NxDomain,          // the name does not exist
  InvalidResponse,   // an answer that cannot be read
  NoNameservers,     // neither the configuration nor the system names a server
  ServerError,       // the server answered with an error code (field "rcode")
  InvalidName,       // the name cannot be asked for (empty, a label over 63 bytes, ...)
  MissingTlsConfig,  // a DNS-over-HTTPS server without a TLS client configuration
  Transport,         // the socket or connection failed (the system's error as the cause)
};
const diagnostics::ErrorDomain& error_domain(DnsEngineErrc) noexcept;

// ServerError with the rcode as field and in its text ("server failure: SERVFAIL").
[[nodiscard]] diagnostics::Error server_error(std::uint8_t rcode);

// How a failure of one server weighs when every server has failed: a server's own verdict
// (ServerError, InvalidResponse) says more than a lost answer (Timeout, NoResponse,
// Transport).
[[nodiscard]] int failure_weight(const diagnostics::Error& e) noexcept;

}  // namespace pellok_dns
