/*
 * Defines the error texts for DNS lookups and for staggered calls, and combines several failures
 * into one error. resolve_both joins the failures of an IPv4 and an IPv6 lookup, while
 * StaggeredError holds a list of errors that to_error turns into a single ordinary one.
 */
#include "pellok_dns/lookup_error.hpp"

namespace pellok_dns {

// The argument only selects the overload and its value is not read. The table is built on the
// first call and lives until the program ends, so the returned reference stays valid.
const diagnostics::ErrorDomain& error_domain(DnsLookupErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "DnsLookupError",
      {{DnsLookupErrc::Timeout, "Timeout", "Request timed out"},
       {DnsLookupErrc::NoResponse, "NoResponse", "No response"},
       {DnsLookupErrc::ResolveBoth, "ResolveBoth", "Resolve failed"},
       {DnsLookupErrc::MissingHost, "MissingHost", "Missing host"},
       {DnsLookupErrc::Resolve, "Resolve", "Failed to resolve"},
       {DnsLookupErrc::InvalidResponse, "InvalidResponse",
        "Invalid DNS response: not a query for _pellok.z32encodedpubkey"},
       {DnsLookupErrc::NxDomain, "NxDomain", "Domain name does not exist (NXDOMAIN)"}}};
  return domain;
}

diagnostics::Error resolve_both(const diagnostics::Error& ipv4, const diagnostics::Error& ipv6,
                                std::source_location loc) {
  // The inner errors are written by their display text only: a Resolve shows "Failed to
  // resolve", its cause stays reachable through the fields.
  std::string text = "Resolve failed, IPv4: " + ipv4.to_string() + ", IPv6: " + ipv6.to_string();
  // Passing loc on records the location given to this function instead of this line.
  return diagnostics::Error(DnsLookupErrc::ResolveBoth, std::move(text), loc)
      .with_field("ipv4", ipv4.debug_structure())
      .with_field("ipv6", ipv6.debug_structure());
}

const diagnostics::ErrorDomain& error_domain(StaggeredErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "StaggeredError", {{StaggeredErrc::NoCallsSucceeded, "NoCallsSucceeded", "no calls succeeded"}}};
  return domain;
}

std::string StaggeredError::to_string() const {
  std::string out = "no calls succeeded: [";
  for (const auto& e : errors) out += e.to_string();
  return out + "]";
}

std::string StaggeredError::debug_structure() const {
  std::string out = "StaggeredError { errors: [";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ", ";
    out += errors[i].debug_structure();
  }
  return out + "], meta: " + meta.to_string() + " }";
}

// The text carries only the short form of the inner errors, so their full structure is added as
// the fields "errors[0]", "errors[1]" and so on, in list order.
diagnostics::Error StaggeredError::to_error() const {
  diagnostics::Error e(StaggeredErrc::NoCallsSucceeded, to_string());
  for (std::size_t i = 0; i < errors.size(); ++i)
    e.with_field("errors[" + std::to_string(i) + "]", errors[i].debug_structure());
  return e;
}

}  // namespace pellok_dns
