// The HTTPS latency probe: how long a relay takes to answer "/ping" under its URL, from the start
// of a fresh client's request (name resolution, connection, TLS and the exchange) to the
// answer's head. One probe task waits its planned delay, then measures, all within 3 seconds of
// its start and until its token is cancelled.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "diagnostics/result.hpp"
#include "pellok/probe_plan.hpp"
#include "pellok/probe_report.hpp"
#include "pellok_dns/dns_resolver.hpp"
#include "pellok_http/ca_roots.hpp"
#include "pellok_relay/qad_dialer.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/clock.hpp"

namespace pellok {

// What probes need besides the TLS settings.
struct ProbeContext {
  std::optional<std::string> proxy_url;
  pellok_dns::DnsResolver dns_resolver;
  // Address discovery's dialer; none: address discovery is off.
  std::shared_ptr<pellok_relay::QadDialer> qad;
};

struct ProbeFailure {
  enum class Kind {
    InvalidUrl,        // the relay URL cannot take "/ping"
    ClientSetup,       // the proxy URL cannot be used
    RequestFailed,     // no answer head (name, connection, TLS, protocol)
    NonSuccessStatus,  // an answer outside 200..299 (`status`)
    Timeout,           // the probe's time limit passed first
    Cancelled,         // its token was cancelled first
  };
  Kind kind = Kind::RequestFailed;
  unsigned status = 0;
  friend bool operator==(const ProbeFailure&, const ProbeFailure&) = default;
};

// How much of a "/ping" answer's body is read before the connection is dropped.
inline constexpr std::size_t kPingDrainLimit = 8192;
inline constexpr std::chrono::seconds kProbeTimeout{3};

runtime::Awaitable<diagnostics::Result<std::chrono::nanoseconds, ProbeFailure>> measure_https_latency(
    RelayConfig relay, std::shared_ptr<const pellok_http::TlsClientConfig> tls,
    std::optional<std::string> proxy_url, pellok_dns::DnsResolver resolver);

// One planned probe: the delay, then the measurement, limited to `kProbeTimeout` from `started`.
runtime::Awaitable<diagnostics::Result<ProbeReport, ProbeFailure>> run_probe(
    Probe probe, ProbeProto proto, std::shared_ptr<const pellok_http::TlsClientConfig> tls, ProbeContext context,
    runtime::CancellationToken token, runtime::Instant started);

// The probe's request URL: the relay URL's scheme, host and port with the path "/ping".
[[nodiscard]] std::optional<std::string> ping_url(const std::string& relay_url);

// Whether the proxy URL can be used as the HTTP client's proxy (http or https with a host).
[[nodiscard]] bool usable_proxy_url(const std::string& proxy_url);

}  // namespace pellok
