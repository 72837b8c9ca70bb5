// How the library's own HTTP clients (discovery relay, HTTPS probes, captive-portal check)
// resolve host names: through the shared DnsResolver, IPv4 and IPv6 together, with the
// staggered attempts of the lookup table, never through the system's resolver.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "diagnostics/result.hpp"
#include "pellok_dns/dns_resolver.hpp"
#include "pellok_http/http_client.hpp"

namespace pellok {

class HttpResolverAdapter {
 public:
  explicit HttpResolverAdapter(pellok_dns::DnsResolver resolver) : resolver_(std::move(resolver)) {}

  // The addresses of `host`, IPv4 first (the URL's port applies), or the StaggeredError of
  // seven failed attempts as a diagnostics::Error.
  runtime::Awaitable<diagnostics::Result<std::vector<boost::asio::ip::address>>> resolve(std::string host) const;
  // As the HTTP client's resolver (it holds a copy of the resolver's handle).
  [[nodiscard]] pellok_http::NameResolver name_resolver() const;

 private:
  pellok_dns::DnsResolver resolver_;
};

}  // namespace pellok
