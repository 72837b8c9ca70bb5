/*
 * Adapts the DNS resolver to the interface the HTTP client expects, with staggered IPv4 and IPv6
 * lookups.
 */
#include "pellok/http_resolver_adapter.hpp"

namespace pellok {

namespace {

// Resolver and host are taken by value, so the coroutine owns them and can outlive the adapter or
// the callable that started it.
runtime::Awaitable<diagnostics::Result<std::vector<boost::asio::ip::address>>> resolve_with(
    pellok_dns::DnsResolver resolver, std::string host) {
  auto found = co_await resolver.lookup_ipv4_ipv6_staggered(std::move(host), pellok_dns::kDnsTimeout,
                                                            pellok_dns::kDnsStaggeringMs);
  if (!found) co_return found.error().to_error();
  co_return std::move(*found);
}

}  // namespace

runtime::Awaitable<diagnostics::Result<std::vector<boost::asio::ip::address>>> HttpResolverAdapter::resolve(
    std::string host) const {
  return resolve_with(resolver_, std::move(host));
}

pellok_http::NameResolver HttpResolverAdapter::name_resolver() const {
  return [resolver = resolver_](std::string host) { return resolve_with(resolver, std::move(host)); };
}

}  // namespace pellok
