#pragma once
// The byte stream under a relay connection: directly to the relay host (its IPv4 and IPv6
// addresses raced in the manner of Happy Eyeballs version 2), or through an HTTP proxy's
// CONNECT tunnel. Every wait runs on the runtime kit's clock; the operations may be dropped at
// any suspension point, which closes whatever they opened.
//
// Timing of a direct dial: each address lookup is limited to 3 s, each TCP attempt to 1.5 s; the
// next attempt starts at the latest 250 ms after the previous one (at once when every attempt
// in flight has failed); before the first attempt, an address of the other family waits 50 ms
// for one of the preferred family.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/url/url_view.hpp>

#include "diagnostics/result.hpp"
#include "pellok_dns/dns_resolver.hpp"
#include "pellok_http/ca_roots.hpp"
#include "pellok_http/byte_stream.hpp"

namespace pellok_relay {

using pellok_http::ByteStream;

inline constexpr std::chrono::seconds kDnsLookupTimeout{3};
inline constexpr std::chrono::milliseconds kTcpAttemptTimeout{1500};
inline constexpr std::chrono::milliseconds kAttemptInterval{250};
inline constexpr std::chrono::milliseconds kResolutionDelay{50};

enum class DialErrc {
  InvalidTargetPort = 1,      // "Invalid target port"
  Dns,                        // "DialError::Dns"; caused by the DnsLookupError
  Timeout,                    // "DialError::Timeout": a TCP attempt passed its 1.5 s
  Io,                         // "DialError::Io"; caused by the stream error
  InvalidUrl,                 // "Invalid URL: <url>"
  ProxyConnectInvalidStatus,  // "Failed proxy connection: <status>"; field status
  ProxyInvalidUrl,            // "Invalid Proxy URL <proxy url without its password>"
  ProxyConnect,               // "failed to establish proxy connection"; caused by the HTTP error
  ProxyInvalidTlsServername,  // "Invalid proxy TLS servername: <host>"
  ProxyInvalidTargetPort,     // "Invalid proxy target port"
};
const diagnostics::ErrorDomain& error_domain(DialErrc) noexcept;

// Opens one TCP connection (with Nagle's algorithm off). The default connects on the calling
// coroutine's executor; tests put a script in its place.
using TcpConnector = std::function<runtime::Awaitable<diagnostics::Result<std::unique_ptr<ByteStream>>>(
    boost::asio::ip::address address, std::uint16_t port)>;
[[nodiscard]] TcpConnector system_tcp_connector();

// What a relay dial needs to reach the relay host.
struct StreamDialer {
  pellok_dns::DnsResolver dns_resolver;
  TcpConnector connect = system_tcp_connector();
};

// The first TCP connection to one of the URL's host's addresses (the URL's port, or the
// scheme's default), IPv6 tried first when `prefer_ipv6`. Fails with InvalidTargetPort, Dns
// (MissingHost, NoResponse, ResolveBoth or the lookups' own), Timeout or Io: the last failure
// seen.
runtime::Awaitable<diagnostics::Result<std::unique_ptr<ByteStream>>> dial_direct(const boost::urls::url_view& url,
                                                                                  const StreamDialer& dialer,
                                                                                  bool prefer_ipv6);

// A tunnel to the dial URL's host through the proxy: the proxy reached by dial_direct (TLS to
// it unless its scheme is "http"), a CONNECT request, and the bytes the proxy sent past its
// answer read first.
runtime::Awaitable<diagnostics::Result<std::unique_ptr<ByteStream>>> dial_proxy(
    const boost::urls::url_view& dial_url, std::string_view proxy_url, const pellok_http::TlsClientConfig& tls,
    const StreamDialer& dialer, bool prefer_ipv6);

// dial_proxy with a proxy, else dial_direct.
runtime::Awaitable<diagnostics::Result<std::unique_ptr<ByteStream>>> dial_stream(
    const boost::urls::url_view& dial_url, const std::optional<std::string>& proxy_url,
    const pellok_http::TlsClientConfig& tls, const StreamDialer& dialer, bool prefer_ipv6);

}  // namespace pellok_relay
