/*
 * Serves canned DNS answers and scripted QUIC address-discovery connections to the code under
 * test. A test first fills the resolver's tables and the dialer's connection list; addresses it
 * then sends into a connection's feed come out of next_observed_address, until close shuts the
 * receiving side. Failures are DnsLookupErrc values: NxDomain for an unlisted name, NoResponse
 * once the dialer has no connection left.
 */
#include "fakes.hpp"

#include <utility>

namespace pellok::testing {

std::string StaticResolver::debug() const {
  return "StaticResolver";
}

runtime::Awaitable<diagnostics::Result<pellok_dns::V4List>> StaticResolver::lookup_ipv4(std::string host) const {
  // The method is const, so the count sits behind a pointer; it rises before the search, so misses
  // count too.
  ++*lookups;
  auto it = v4.find(host);
  if (it == v4.end()) co_return diagnostics::Error(pellok_dns::DnsLookupErrc::NxDomain);
  co_return it->second;
}

runtime::Awaitable<diagnostics::Result<pellok_dns::V6List>> StaticResolver::lookup_ipv6(std::string host) const {
  ++*lookups;
  auto it = v6.find(host);
  if (it == v6.end()) co_return diagnostics::Error(pellok_dns::DnsLookupErrc::NxDomain);
  co_return it->second;
}

runtime::Awaitable<diagnostics::Result<pellok_dns::TxtList>> StaticResolver::lookup_txt(std::string) const {
  co_return pellok_dns::TxtList{};
}

void StaticResolver::clear_cache() const {}

std::shared_ptr<const pellok_dns::Resolver> StaticResolver::reset() const {
  // The copy has its own tables but shares the lookups counter, so a test still sees lookups made
  // through the new resolver.
  return std::make_shared<StaticResolver>(*this);
}

FakeQadConnection::FakeQadConnection() {
  auto [tx, rx] = runtime::channel<pellok_base::SocketAddr>(64);
  feed = std::move(tx);
  rx_ = std::move(rx);
}

FakeQadConnection::~FakeQadConnection() = default;

runtime::Awaitable<std::optional<pellok_base::SocketAddr>> FakeQadConnection::next_observed_address() {
  co_return co_await rx_.recv();
}

runtime::Duration FakeQadConnection::rtt() const {
  return rtt_value;
}

bool FakeQadConnection::is_closed() const {
  return closed;
}

void FakeQadConnection::close(std::uint64_t code, std::string_view reason) {
  closed = true;
  close_code = code;
  close_reason = std::string(reason);
  rx_.close();
}

runtime::Awaitable<diagnostics::Result<std::shared_ptr<pellok_relay::QadConnection>>> FakeQadDialer::create_conn(
    pellok_base::SocketAddr server, std::string server_name) {
  // Recorded before the empty check, so a dial that fails for want of a connection is listed too.
  dials.push_back({server, server_name});
  if (connections.empty()) co_return diagnostics::Error(pellok_dns::DnsLookupErrc::NoResponse);
  auto c = connections.front();
  connections.erase(connections.begin());
  co_return std::shared_ptr<pellok_relay::QadConnection>(c);
}

}  // namespace pellok::testing
