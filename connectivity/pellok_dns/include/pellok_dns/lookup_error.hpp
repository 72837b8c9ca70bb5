// The failures of DNS lookups: DnsLookupError, the failure of one lookup (by the
// resolver interface or by a timed lookup of the DnsResolver), and StaggeredError,
// the failure of a staggered lookup whose attempts all failed.
#pragma once

#include <source_location>
#include <string>
#include <vector>

#include "diagnostics/error.hpp"

namespace pellok_dns {

// A DnsLookupError is a diagnostics::Error of this domain. Only Resolve carries a
// cause (the DNS engine's failure, see engine_error.hpp); ResolveBoth holds its two
// errors in its text and as the fields "ipv4" and "ipv6", not as causes.
enum class DnsLookupErrc {
  Timeout = 1,      // "Request timed out": the lookup's time limit, or the engine's own
  NoResponse,       // "No response": no server answered at all
  ResolveBoth,      // "Resolve failed, IPv4: .., IPv6: ..": both families of one lookup failed
  MissingHost,      // "Missing host": nothing to look up (made by callers, not by lookups)
  Resolve,          // "Failed to resolve": any other engine failure, kept as the cause
  InvalidResponse,  // an answer that does not fit the question
  NxDomain,         // "Domain name does not exist (NXDOMAIN)"
};
const diagnostics::ErrorDomain& error_domain(DnsLookupErrc) noexcept;

// ResolveBoth of the two families' errors.
[[nodiscard]] diagnostics::Error resolve_both(const diagnostics::Error& ipv4, const diagnostics::Error& ipv6,
                                              std::source_location loc = std::source_location::current());

// Every attempt of a staggered lookup failed; `errors` in the order the attempts failed.
enum class StaggeredErrc { NoCallsSucceeded = 1 };
const diagnostics::ErrorDomain& error_domain(StaggeredErrc) noexcept;

struct StaggeredError {
  std::vector<diagnostics::Error> errors;
  diagnostics::Meta meta;

  StaggeredError() = default;
  explicit StaggeredError(std::vector<diagnostics::Error> e,
                          std::source_location loc = std::source_location::current())
      : errors(std::move(e)), meta(diagnostics::Meta::here(loc)) {}

  // "no calls succeeded: [" + every error's text, without separator + "]".
  [[nodiscard]] std::string to_string() const;
  // StaggeredError { errors: [..], meta: .. }
  [[nodiscard]] std::string debug_structure() const;
  // As an error of the library's convention (to carry as a cause): the text above, and
  // each error's structure as the field "errors[i]".
  [[nodiscard]] diagnostics::Error to_error() const;
};

}  // namespace pellok_dns
