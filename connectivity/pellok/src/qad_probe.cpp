/*
 * Finds one address to dial for a relay, from a literal in its URL or by a lookup, connects, and
 * makes the relay's first report the result. Each failing step ends the probe with a reason of its
 * own. After success a spawned task reads the further reports and passes them on through a watch
 * channel, whose receiver is returned with the connection.
 */
#include "qad_probe.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

namespace pellok {

namespace {

namespace asio = boost::asio;
using runtime::Awaitable;
using ProbeResult = diagnostics::Result<QadProbeOutcome, QadProbeFailure>;

SocketAddr to_socket_addr(const asio::ip::address& a, std::uint16_t port) {
  if (a.is_v4()) return SocketAddr::v4(a.to_v4().to_bytes(), port);
  // The scope id is kept because a link-local address cannot be dialled without it.
  return SocketAddr::v6(a.to_v6().to_bytes(), port, 0, a.to_v6().scope_id());
}

// Keeps `reports` current with every further address the relay reports, until the connection
// closes or the QadConn holding this task goes.
Awaitable<void> keep_current(std::shared_ptr<QadConnection> conn,
                             runtime::WatchSender<std::optional<QadProbeReport>> reports, RelayUrl relay) {
  // The task shares ownership of the connection; the loop ends when the connection has no more
  // addresses to give.
  while (auto addr = co_await conn->next_observed_address()) {
    reports.send(QadProbeReport{relay, canonical_observed(*addr), conn->rtt()});
  }
}

}  // namespace

SocketAddr canonical_observed(const SocketAddr& addr) {
  if (addr.is_v4()) return addr;
  const auto& b = addr.addr_bytes();
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return addr;
  if (b[10] != 0xff || b[11] != 0xff) return addr;
  return SocketAddr::v4({b[12], b[13], b[14], b[15]}, addr.port());
}

Awaitable<ProbeResult> run_qad_probe(AddressFamily family, std::shared_ptr<const RelayConfig> relay,
                                 std::shared_ptr<QadDialer> dialer, pellok_dns::DnsResolver resolver) {
  if (!relay->quic) co_return QadProbeFailure::NoAddressDiscovery;
  const std::uint16_t port = relay->quic->port == 0 ? kDefaultQadPort : relay->quic->port;
  const std::string host(relay->url.host());
  if (host.empty()) co_return QadProbeFailure::NoHost;
  const bool v6 = family == AddressFamily::V6;
  // For "[::1]", five characters long, the substring below takes three from index 1 and gives
  // "::1".
  const bool bracketed = host.front() == '[';
  // The TLS server name: the host as written, an IPv6 address without its brackets.
  const std::string server_name = bracketed ? host.substr(1, host.size() - 2) : host;
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(server_name, ec);
  std::optional<asio::ip::address> target;
  if (!ec) {
    // A literal of the other family ends the probe, as there is no name to look up.
    if (literal.is_v6() != v6) co_return QadProbeFailure::NoAddressOfFamily;
    target = literal;
  } else if (v6) {
    auto found = co_await resolver.lookup_ipv6_staggered(host, pellok_dns::kDnsTimeout, pellok_dns::kDnsStaggeringMs);
    if (!found) co_return QadProbeFailure::LookupFailed;
    if (found->empty()) co_return QadProbeFailure::NoAddressOfFamily;
    // Only the first address found is tried.
    target = found->front();
  } else {
    auto found = co_await resolver.lookup_ipv4_staggered(host, pellok_dns::kDnsTimeout, pellok_dns::kDnsStaggeringMs);
    if (!found) co_return QadProbeFailure::LookupFailed;
    if (found->empty()) co_return QadProbeFailure::NoAddressOfFamily;
    target = found->front();
  }
  auto conn = co_await dialer->create_conn(to_socket_addr(*target, port), server_name);
  if (!conn) co_return QadProbeFailure::ConnectionFailed;
  auto first = co_await (*conn)->next_observed_address();
  if (!first) co_return QadProbeFailure::NoObservedAddress;
  QadProbeReport report{relay->url, canonical_observed(*first), (*conn)->rtt()};
  // Starts empty, as the first report travels in the outcome itself.
  auto [tx, rx] = runtime::watch<std::optional<QadProbeReport>>(std::nullopt);
  const auto executor = co_await asio::this_coro::executor;
  // Started only after the first address was taken, so two readers never compete for it. The
  // connection is copied here and moved in the next statement; that order matters.
  auto updater = runtime::spawn(executor, keep_current(*conn, std::move(tx), relay->url));
  co_return QadProbeOutcome{std::move(report), QadConn{std::move(*conn), std::move(rx), std::move(updater)}};
}

}  // namespace pellok
