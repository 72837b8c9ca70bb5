/*
 * Turns a chain of errors into one clause that tells the owner why a server does not serve. cause
 * tries its cases in a fixed order: certificate and TLS, name lookup, connection, time limit,
 * denial, HTTP status, and last the chain's own texts. Most tests go through find, which searches
 * the whole chain, so the order of the tests, not the depth of an error, decides the answer.
 * failure puts the URL in front.
 */
#include "reach_words.hpp"

#include <boost/url/parse.hpp>
#include <functional>
#include <system_error>

#include "pellok/active_relay.hpp"
#include "pellok/beacon_relay_error.hpp"
#include "pellok_dns/engine_error.hpp"
#include "pellok_dns/lookup_error.hpp"
#include "pellok_http/http_exchange.hpp"
#include "pellok_http/stream_errors.hpp"
#include "pellok_relay/client.hpp"

namespace ambrel_core::reach_words {
namespace {

using diagnostics::Error;

// The first error of the chain (the error itself, then its causes) that `matches`.
const Error* find(const Error& error, const std::function<bool(const Error&)>& matches) {
  // The result points into the caller's error, so it must not be kept longer than that error.
  for (const Error* e = &error; e != nullptr; e = e->source()) {
    if (matches(*e)) return e;
  }
  return nullptr;
}

template <class E>
bool in_domain(const Error& e) {
  return e.code_as<E>().has_value();
}

// Whether `e` is, or names among its fields (the lookup errors keep the failures of both address
// families and of every attempt there, in their structured form), the case `name`.
bool mentions(const Error& e, std::string_view name) {
  if (e.case_name() == name) return true;
  // A case with fields is found anywhere in a value by its name and opening brace, as in "NxDomain
  // { ... }". A case without fields must be the entire value: "Timeout" counts, "Timeout reached"
  // does not.
  const std::string structured = std::string(name) + " {";
  for (const auto& [field, value] : e.fields()) {
    if (value.find(structured) != std::string::npos || value == name) return true;
  }
  return false;
}

bool is_dns(const Error& e) {
  return in_domain<pellok_dns::DnsLookupErrc>(e) || in_domain<pellok_dns::StaggeredErrc>(e) ||
         in_domain<pellok_dns::DnsEngineErrc>(e);
}

bool is_system(const Error& e, std::errc code) {
  // Comparing with std::errc goes through the portable error condition, so a platform's own code
  // for the same failure matches too.
  return e.category() != nullptr && e.error_code() == code;
}

struct Where {
  std::string host;       // as the URL writes it, without brackets
  std::string authority;  // host and port, as the URL writes them
};

Where where_of(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {std::string(url), std::string(url)};
  std::string host(parsed->encoded_host_address());
  // Drops the first and last characters: "[::1]" has five and keeps the three from index 1, "::1".
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return {host, std::string(parsed->encoded_host_and_port())};
}

// Gathers its findings over the whole chain before choosing, because several can occur together.
// If one attempt timed out and another reported NxDomain, the definite answer about the name wins
// over the silence.
std::string dns_cause(const Error& error, const Where& where) {
  bool nx = false;
  bool silent = false;
  bool no_servers = false;
  for (const Error* e = &error; e != nullptr; e = e->source()) {
    nx = nx || mentions(*e, "NxDomain");
    silent = silent || mentions(*e, "Timeout") || mentions(*e, "NoResponse");
    no_servers = no_servers || mentions(*e, "NoNameservers");
  }
  if (nx) return "its name " + where.host + " does not exist";
  if (no_servers) return "this computer has no name server to look up " + where.host;
  if (silent) return "no name server answered for its name " + where.host;
  return "its name " + where.host + " could not be looked up";
}

// The display texts of the chain, without fields or debug forms, and the last detail.
std::string plain_chain(const Error& error) {
  std::string out;
  std::string detail;
  for (const Error* e = &error; e != nullptr; e = e->source()) {
    const auto text = e->to_string();
    // An outer error often repeats its cause: once "dial failed: refused" is written, a later
    // "refused" is already contained in it and is skipped.
    if (!text.empty() && out.find(text) == std::string::npos) out += (out.empty() ? "" : ": ") + text;
    if (!e->detail().empty()) detail = e->detail();
  }
  if (!detail.empty() && out.find(detail) == std::string::npos) out += " (" + detail + ")";
  // A text of the chain can be long; a sentence cannot.
  constexpr std::size_t kLongest = 300;
  if (out.size() > kLongest) out = out.substr(0, kLongest) + "\u2026";
  return out;
}

}  // namespace

std::string cause(const Error& error, std::string_view url, Server server) {
  const Where where = where_of(url);
  // The certificate first: it is what the owner can mend, and nothing else was tried past it.
  if (find(error, [](const Error& e) { return e.is(pellok_http::StreamErrc::TlsUnknownIssuer); })) {
    return "its certificate is issued by an authority this computer does not trust (add that "
           "authority's certificate to the file KR_EXTRA_ROOTS names)";
  }
  if (find(error, [](const Error& e) { return e.is(pellok_http::StreamErrc::TlsWrongName); })) {
    return "its certificate is not valid for " + where.host;
  }
  // Reached only when neither an unknown issuer nor a wrong name is in the chain, since those two
  // have more useful sentences of their own.
  if (const auto* e =
          find(error, [](const Error& x) { return x.is(pellok_http::StreamErrc::TlsVerification); })) {
    return "its certificate is not trusted" +
           (e->detail().empty() ? std::string() : " (" + e->detail() + ")");
  }
  if (const auto* e =
          find(error, [](const Error& x) { return x.is(pellok_http::StreamErrc::TlsHandshake); })) {
    return "the TLS handshake with it failed" +
           (e->detail().empty() ? std::string() : " (" + e->detail() + ")");
  }
  // Passes on the matched error, not the head of the chain, so dns_cause judges only the lookup
  // error and what lies beneath it.
  if (const auto* e = find(error, is_dns)) return dns_cause(*e, where);
  // No lookup error was found above, so a failed Resolve is told as a name without an address.
  if (find(error, [](const Error& e) { return e.is(pellok_http::HttpErrc::Resolve); })) {
    return "its name " + where.host + " has no address";
  }
  if (find(error, [](const Error& e) { return is_system(e, std::errc::connection_refused); })) {
    return "nothing accepts connections at " + where.authority;
  }
  if (find(error, [](const Error& e) {
        return is_system(e, std::errc::host_unreachable) || is_system(e, std::errc::network_unreachable);
      })) {
    return where.authority + " cannot be reached from this computer";
  }
  // A time limit can come from the HTTP exchange, the relay dial or the operating system. A lookup
  // that timed out has already been told as a DNS cause.
  if (find(error, [](const Error& e) {
        return e.is(pellok_http::HttpErrc::Timeout) || e.is(pellok::ActiveRelayDialErrc::Timeout) ||
               is_system(e, std::errc::timed_out);
      })) {
    return "it did not answer in time";
  }
  if (const auto reason = pellok::auth_denied_reason(error)) return "it denied this computer: " + *reason;
  if (const auto* e = find(
          error, [](const Error& x) { return x.is(pellok_relay::ConnectErrc::UnexpectedUpgradeStatus); })) {
    std::string answered;
    for (const auto& [name, value] : e->fields()) {
      if (name == "code") answered = value;
    }
    return "it refuses relay connections (it answered " + answered + ")";
  }
  if (const auto* e =
          find(error, [](const Error& x) { return x.is(pellok::BeaconRelayErrc::HttpRequest); })) {
    const unsigned status = pellok::http_status_of(*e);
    std::string out = "it answered " + pellok_http::status_text(status);
    // Only the discovery relay's URL has a path for the owner to correct, so a 404 from a relay
    // gets the status text alone.
    if (server == Server::Discovery && status == 404) {
      out +=
          ": nothing takes records at that path, so check the path of KR_DISCOVERY_RELAY (such as /beacon)";
    }
    return out;
  }
  // No known case matched, so the errors' own texts have to serve.
  return plain_chain(error);
}

std::string failure(std::string_view url, const Error& error, Server server) {
  return std::string(url) + ": " + cause(error, url, server);
}

}  // namespace ambrel_core::reach_words
