/*
 * Opens the byte stream to a relay, either straight to the host or through an HTTP proxy. A direct
 * dial looks up both address families at once and races staggered connection attempts, whose tasks
 * report to one loop over a channel; the first stream to connect wins. A proxy dial reuses the
 * direct dial to reach the proxy, adds TLS unless the proxy's scheme is http, and then asks for a
 * tunnel with CONNECT. Failures come back as DialErrc values, mostly with the underlying error as
 * their source.
 */
#include "pellok_relay/client_streams.hpp"

#include <deque>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "pellok_dns/lookup_error.hpp"
#include "pellok_http/http_exchange.hpp"
#include "pellok_http/prefixed_stream.hpp"
#include "pellok_http/tcp_stream.hpp"
#include "pellok_http/tls_stream.hpp"
#include "pellok_http/url.hpp"
#include "runtime/channel.hpp"
#include "runtime/time.hpp"
#include "runtime/until.hpp"

namespace pellok_relay {

namespace asio = boost::asio;
using runtime::Awaitable;
using StreamResult = diagnostics::Result<std::unique_ptr<ByteStream>>;

const diagnostics::ErrorDomain& error_domain(DialErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "DialError",
      {{DialErrc::InvalidTargetPort, "InvalidTargetPort", "Invalid target port"},
       {DialErrc::Dns, "Dns", ""},
       {DialErrc::Timeout, "Timeout", ""},
       {DialErrc::Io, "Io", ""},
       {DialErrc::InvalidUrl, "InvalidUrl", "Invalid URL"},
       {DialErrc::ProxyConnectInvalidStatus, "ProxyConnectInvalidStatus", "Failed proxy connection"},
       {DialErrc::ProxyInvalidUrl, "ProxyInvalidUrl", "Invalid Proxy URL"},
       {DialErrc::ProxyConnect, "ProxyConnect", "failed to establish proxy connection"},
       {DialErrc::ProxyInvalidTlsServername, "ProxyInvalidTlsServername", "Invalid proxy TLS servername"},
       {DialErrc::ProxyInvalidTargetPort, "ProxyInvalidTargetPort", "Invalid proxy target port"}}};
  return domain;
}

TcpConnector system_tcp_connector() {
  return [](asio::ip::address address, std::uint16_t port) -> Awaitable<StreamResult> {
    auto ex = co_await asio::this_coro::executor;
    auto tcp = co_await pellok_http::TcpStream::connect(ex, pellok_http::Endpoint(address, port));
    if (!tcp) co_return std::move(tcp).error();
    co_return std::unique_ptr<ByteStream>(std::move(*tcp));
  };
}

namespace {

diagnostics::Error dns(diagnostics::Error cause) {
  return diagnostics::Error(DialErrc::Dns).with_source(std::move(cause));
}

// What the tasks of one direct dial tell it.
struct DialEvent {
  enum class Kind { Attempt, Lookup } kind = Kind::Attempt;
  // A placeholder until run_attempt() stores its outcome; lookup events leave it as it is.
  StreamResult attempt = diagnostics::Error(DialErrc::Io);  // Attempt
  bool ipv6 = false;                                         // Lookup: which family
  diagnostics::Result<pellok_dns::AddressList> addresses = pellok_dns::AddressList{};  // Lookup
};

// Sends one event however the attempt ends, because dial_direct() counts attempts in flight and
// lowers the count once per event. The arguments are taken by value since the task outlives the
// loop turn that spawned it.
Awaitable<void> run_attempt(TcpConnector connect, asio::ip::address address, std::uint16_t port,
                            runtime::Sender<DialEvent> events) {
  DialEvent e;
  auto connected = co_await runtime::within(kTcpAttemptTimeout, connect(address, port));
  // An empty outer optional means the time limit ran out; otherwise it holds the connector's own
  // result, which may still be an error.
  if (!connected) {
    e.attempt = diagnostics::Error(DialErrc::Timeout)
                    .with_detail("deadline has elapsed")
                    .with_field("addr", pellok_http::Endpoint(address, port).address().to_string());
  } else if (auto& r = *connected; r) {
    e.attempt = std::move(r);
  } else {
    e.attempt = diagnostics::Error(DialErrc::Io).with_source(std::move(r).error());
  }
  (void)events.try_send(std::move(e));
}

// Looks up one family and sends one event, with either the addresses or the resolver's error. The
// failure travels as data so that the dial can wait for the other family before it judges the
// resolution.
Awaitable<void> run_lookup(pellok_dns::DnsResolver resolver, std::string host, bool ipv6,
                           runtime::Sender<DialEvent> events) {
  DialEvent e;
  e.kind = DialEvent::Kind::Lookup;
  e.ipv6 = ipv6;
  if (ipv6) {
    auto r = co_await resolver.lookup_ipv6(host, kDnsLookupTimeout);
    if (r) {
      e.addresses = pellok_dns::AddressList(r->begin(), r->end());
    } else {
      e.addresses = std::move(r).error();
    }
  } else {
    auto r = co_await resolver.lookup_ipv4(host, kDnsLookupTimeout);
    if (r) {
      e.addresses = pellok_dns::AddressList(r->begin(), r->end());
    } else {
      e.addresses = std::move(r).error();
    }
  }
  (void)events.try_send(std::move(e));
}

}  // namespace

// Each turn of the loop may start one attempt and then handles at most one event. With prefer_ipv6
// set and the IPv4 answer in first, its first address waits up to kResolutionDelay; an IPv6
// address that arrives meanwhile cancels the wait and is tried first. Returning drops the
// remaining tasks, so a winning stream ends the rest of the race.
Awaitable<StreamResult> dial_direct(const boost::urls::url_view& url, const StreamDialer& dialer, bool prefer_ipv6) {
  const auto port = pellok_http::url_port(url);
  if (!port) co_return diagnostics::Error(DialErrc::InvalidTargetPort);
  auto ex = co_await asio::this_coro::executor;
  auto& clock = runtime::current_clock();

  auto [tx, rx] = runtime::channel<DialEvent>(256);
  std::vector<runtime::Task<void>> tasks;  // dropped on return: every lookup and attempt stops
  std::deque<asio::ip::address> queue;
  bool next_v6 = prefer_ipv6;
  bool attempt_started = false;
  bool resolution_done = false;
  std::size_t in_flight = 0;
  // While this is set no attempt may start. Before the first attempt it holds the grace period for
  // the preferred family, and after that the spacing between attempts.
  std::optional<runtime::Instant> timer;
  // The most recent failed attempt or the failed resolution, returned when nothing is left to try.
  std::optional<diagnostics::Error> last_error;

  // Resolution: a literal is the only address; a name asks both families at once.
  int lookups_open = 0;
  // Index 0 is IPv4 and index 1 is IPv6.
  std::optional<diagnostics::Error> lookup_error[2];
  bool any_address = false;
  std::deque<DialEvent> ready;               // events taken from the channel, not handled yet
  std::deque<asio::ip::address> stream;      // answered addresses the resolution has not yielded
  // Runs once both lookups have answered and their addresses have been handed on. Two failures are
  // merged into one error, while one failure beside an empty answer becomes NoResponse. If either
  // family gave an address, the other's failure is dropped and the attempts decide the outcome.
  auto finish_resolution = [&] {
    resolution_done = true;
    if (lookup_error[0] && lookup_error[1]) {
      last_error = dns(pellok_dns::resolve_both(*lookup_error[0], *lookup_error[1]));
    } else if (!any_address) {
      last_error = dns(diagnostics::Error(pellok_dns::DnsLookupErrc::NoResponse));
    }
  };
  auto on_address = [&](const asio::ip::address& a) {
    queue.push_back(a);
    any_address = true;
    // Once attempts have begun the timer holds their spacing, so a late address only joins the
    // queue.
    if (attempt_started) return;
    if (a.is_v6() == prefer_ipv6) {
      timer.reset();
    } else if (!timer) {
      timer = clock.now() + kResolutionDelay;
    }
  };
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      on_address(asio::ip::address_v4(url.host_ipv4_address().to_bytes()));
      resolution_done = true;
      break;
    case boost::urls::host_type::ipv6:
      on_address(asio::ip::address_v6(url.host_ipv6_address().to_bytes()));
      resolution_done = true;
      break;
    default:
      // An empty host, or a host that is neither an IP literal nor a name, cannot be looked up.
      if (url.encoded_host().empty() || url.host_type() != boost::urls::host_type::name) {
        last_error = dns(diagnostics::Error(pellok_dns::DnsLookupErrc::MissingHost));
        resolution_done = true;
      } else {
        const std::string host(url.encoded_host());
        tasks.push_back(runtime::spawn<void>(ex, run_lookup(dialer.dns_resolver, host, false, tx)));
        tasks.push_back(runtime::spawn<void>(ex, run_lookup(dialer.dns_resolver, host, true, tx)));
        lookups_open = 2;
      }
  }

  for (;;) {
    if (timer && clock.now() >= *timer) timer.reset();
    // Start an attempt: the next family's first address, else the first queued.
    if (!timer && !queue.empty()) {
      // Families alternate as long as both have addresses. With prefer_ipv6 set and a queue of
      // v4a, v4b, v6a, the order is v6a, then v4a, then v4b, the last through the fallback to the
      // front of the queue.
      auto it = std::find_if(queue.begin(), queue.end(), [&](const auto& a) { return a.is_v6() == next_v6; });
      if (it == queue.end()) it = queue.begin();
      const auto address = *it;
      queue.erase(it);
      next_v6 = !next_v6;
      attempt_started = true;
      ++in_flight;
      tasks.push_back(runtime::spawn<void>(ex, run_attempt(dialer.connect, address, *port, tx)));
      // The next address waits this long even if the current attempt is still pending; attempts
      // overlap and do not replace one another.
      timer = clock.now() + kAttemptInterval;
    }
    // All three conditions are needed: a lookup may still add addresses, a queued address may
    // still be tried, and a running attempt may still connect.
    if (resolution_done && queue.empty() && in_flight == 0) {
      if (last_error) co_return std::move(*last_error);
      co_return dns(diagnostics::Error(pellok_dns::DnsLookupErrc::NoResponse));
    }

    // Take one event, in this order: a finished attempt, an address (or the end) of the
    // resolution, the timer. Events that came together wait in `ready` for the next turns, so
    // an attempt can start between two addresses of one answer.
    if (ready.empty() && stream.empty()) {
      if (timer) {
        // If the timer runs out first, no event is added here and the next turn clears the timer
        // and starts an attempt.
        auto woke = co_await runtime::until(*timer, rx.recv(), clock);
        if (woke && *woke) ready.push_back(std::move(**woke));
      } else {
        auto e = co_await rx.recv();
        if (e) ready.push_back(std::move(*e));
      }
      // Taking everything that is already waiting lets a finished attempt be handled ahead of
      // lookup answers that reached the channel before it.
      for (std::optional<DialEvent> more; rx.try_recv(more) == runtime::TryRecv::Received;) {
        ready.push_back(std::move(*more));
      }
    }
    auto attempt = std::find_if(ready.begin(), ready.end(), [](const auto& e) { return e.kind == DialEvent::Kind::Attempt; });
    if (attempt != ready.end()) {
      --in_flight;
      if (attempt->attempt) co_return std::move(attempt->attempt);
      last_error = std::move(attempt->attempt).error();
      ready.erase(attempt);
      // With nothing running there is no attempt to give time to, so the next address starts at
      // once instead of waiting out kAttemptInterval.
      if (in_flight == 0) timer.reset();
      continue;
    }
    if (!stream.empty()) {
      on_address(stream.front());
      stream.pop_front();
      // The resolution is over only when both lookups have answered and the last address has been
      // passed on; finishing earlier could report failure while addresses remain.
      if (lookups_open == 0 && stream.empty()) finish_resolution();
      continue;
    }
    if (!ready.empty()) {
      // Of two answers that came together, the IPv4 one goes first.
      auto pick = std::find_if(ready.begin(), ready.end(), [](const auto& x) { return !x.ipv6; });
      if (pick == ready.end()) pick = ready.begin();
      DialEvent e = std::move(*pick);
      ready.erase(pick);
      --lookups_open;
      if (e.addresses) {
        stream.insert(stream.end(), e.addresses->begin(), e.addresses->end());
      } else {
        lookup_error[e.ipv6 ? 1 : 0] = std::move(e.addresses).error();
      }
      // A failed or empty answer leaves no address to trigger the check above, so the end of the
      // resolution has to be noticed here too.
      if (lookups_open == 0 && stream.empty()) finish_resolution();
    }
  }
}

// Builds the tunnel in layers: a connection to the proxy, TLS over it when the scheme calls for
// it, then the CONNECT exchange for the target. Each layer takes ownership of the stream below it,
// and an early return destroys whatever has been built so far.
Awaitable<StreamResult> dial_proxy(const boost::urls::url_view& dial_url, std::string_view proxy_text,
                                   const pellok_http::TlsClientConfig& tls, const StreamDialer& dialer,
                                   bool prefer_ipv6) {
  // Error texts and fields use this form, so the proxy's password does not end up in them.
  const std::string shown = pellok_http::url_without_password(proxy_text);
  auto invalid_proxy = [&] {
    return diagnostics::Error(DialErrc::ProxyInvalidUrl, "Invalid Proxy URL " + shown).with_field("proxy_url", shown);
  };
  auto parsed = boost::urls::parse_uri(proxy_text);
  if (!parsed) co_return invalid_proxy();
  const boost::urls::url_view proxy = *parsed;
  auto connected = co_await dial_direct(proxy, dialer, prefer_ipv6);
  if (!connected) {
    // Renamed so that the caller can tell a bad port in the proxy URL from a bad port in the
    // target URL, which is reported further down as InvalidTargetPort.
    if (connected.error().is(DialErrc::InvalidTargetPort)) co_return diagnostics::Error(DialErrc::ProxyInvalidTargetPort);
    co_return std::move(connected).error();
  }
  std::unique_ptr<ByteStream> stream = std::move(*connected);
  // Every scheme other than http gets TLS, and the proxy's host then has to parse as a server
  // identity.
  if (proxy.scheme() != "http") {
    if (!proxy.has_authority() || proxy.encoded_host().empty()) co_return invalid_proxy();
    const std::string host = pellok_http::url_host_text(proxy);
    const auto server = tls::ServerIdentity::parse(host);
    if (!server) {
      co_return diagnostics::Error(DialErrc::ProxyInvalidTlsServername, "Invalid proxy TLS servername: " + host)
          .with_field("proxy_hostname", host);
    }
    auto secured = co_await pellok_http::TlsStream::connect(std::move(stream), tls, *server);
    if (!secured) co_return diagnostics::Error(DialErrc::Io).with_source(std::move(secured).error());
    stream = std::move(*secured);
  }
  if (dial_url.encoded_host().empty()) {
    const std::string shown_url = pellok_http::url_without_password(dial_url.buffer());
    co_return diagnostics::Error(DialErrc::InvalidUrl, "Invalid URL: " + shown_url).with_field("url", shown_url);
  }
  const auto target_port = pellok_http::url_port(dial_url);
  if (!target_port) co_return diagnostics::Error(DialErrc::InvalidTargetPort);
  // The request names the target's host and port, while the authorization comes from the proxy
  // URL.
  const auto request = pellok_http::connect_request(pellok_http::url_host_text(dial_url), *target_port,
                                                    pellok_http::basic_proxy_authorization(proxy));
  auto answer = co_await pellok_http::exchange(*stream, request, {}, pellok_http::ResponseKind::Tunnel);
  if (!answer) co_return diagnostics::Error(DialErrc::ProxyConnect).with_source(std::move(answer).error());
  const unsigned status = answer->response.result_int();
  // Any 2xx status opens the tunnel, not just 200.
  if (status < 200 || status > 299) {
    co_return diagnostics::Error(DialErrc::ProxyConnectInvalidStatus,
                                 "Failed proxy connection: " + pellok_http::status_text(status))
        .with_field("status", pellok_http::status_text(status));
  }
  // The exchange may have read past the response head. Those bytes already belong to the tunnel,
  // so they are put in front of the stream; dropping them would lose the start of the peer's data.
  co_return std::unique_ptr<ByteStream>(
      std::make_unique<pellok_http::PrefixedStream>(std::move(answer->leftover), std::move(stream)));
}

Awaitable<StreamResult> dial_stream(const boost::urls::url_view& dial_url, const std::optional<std::string>& proxy_url,
                                    const pellok_http::TlsClientConfig& tls, const StreamDialer& dialer,
                                    bool prefer_ipv6) {
  // The presence of a proxy URL decides the route. An empty string still counts as present and has
  // to parse as a URL.
  if (proxy_url) co_return co_await dial_proxy(dial_url, *proxy_url, tls, dialer, prefer_ipv6);
  co_return co_await dial_direct(dial_url, dialer, prefer_ipv6);
}

}  // namespace pellok_relay
