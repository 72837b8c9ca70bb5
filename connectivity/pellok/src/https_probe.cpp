/*
 * Measures the latency to a relay with one HTTPS request to its ping path. run_probe() applies the
 * probe's delay, the deadline and cancellation, and leaves the request to measure_https_latency().
 * That function checks the URLs, opens a connection on a fresh client and times it up to the
 * response head. Each way to fail maps to a ProbeFailure kind, so callers see no transport errors.
 */
#include "pellok/https_probe.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "pellok/http_resolver_adapter.hpp"
#include "pellok_http/url.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "runtime/until.hpp"

namespace pellok {

namespace {

using Latency = diagnostics::Result<std::chrono::nanoseconds, ProbeFailure>;

ProbeFailure failure(ProbeFailure::Kind kind, unsigned status = 0) {
  return ProbeFailure{kind, status};
}

}  // namespace

// Scheme, host and port are kept while path, query and fragment are replaced: a relay URL ending
// in /a?b=1#c ends in /ping instead. A URL that does not parse or has no authority gives none.
std::optional<std::string> ping_url(const std::string& relay_url) {
  auto parsed = boost::urls::parse_uri(relay_url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  boost::urls::url url = *parsed;
  url.set_encoded_path("/ping");
  url.remove_query();
  url.remove_fragment();
  return std::string(url.buffer());
}

// A proxy needs an http or https scheme, a host and a port that url_port() can determine. Checking
// this before the client is built lets a bad proxy be told apart from a failed request.
bool usable_proxy_url(const std::string& proxy_url) {
  auto parsed = boost::urls::parse_uri(proxy_url);
  if (!parsed) return false;
  const auto scheme = parsed->scheme();
  return (scheme == "http" || scheme == "https") && !parsed->encoded_host().empty() &&
         pellok_http::url_port(*parsed).has_value();
}

runtime::Awaitable<Latency> measure_https_latency(RelayConfig relay,
                                                  std::shared_ptr<const pellok_http::TlsClientConfig> tls,
                                                  std::optional<std::string> proxy_url,
                                                  pellok_dns::DnsResolver resolver) {
  const auto url = ping_url(relay.url.str());
  if (!url) co_return failure(ProbeFailure::Kind::InvalidUrl);
  if (proxy_url && !usable_proxy_url(*proxy_url)) co_return failure(ProbeFailure::Kind::ClientSetup);
  // A fresh client: no pooled connection, no proxy unless one is given (none from the
  // environment), names through the shared resolver.
  // No temporaries beside a co_await (docs/compiler-notes.md, "A temporary in a co_await
  // expression is destroyed twice ...").
  const auto executor = co_await boost::asio::this_coro::executor;
  pellok_http::HttpClientConfig config;
  config.tls = tls;
  config.resolver = HttpResolverAdapter(std::move(resolver)).name_resolver();
  config.proxy_url = proxy_url;
  pellok_http::HttpClient client(executor, std::move(config));
  auto request = pellok_http::request_for(pellok_http::http::verb::get, *url);
  if (!request) co_return failure(ProbeFailure::Kind::InvalidUrl);
  auto& clock = runtime::current_clock();
  // The clock starts before the connection is opened, so the latency includes connection setup as
  // well as the request and the response head.
  const auto start = clock.now();
  auto stream = co_await client.open(*url);
  if (!stream) co_return failure(ProbeFailure::Kind::RequestFailed);
  auto answer = co_await pellok_http::exchange(**stream, *request, client.config().limits,
                                               pellok_http::ResponseKind::Head);
  if (!answer) co_return failure(ProbeFailure::Kind::RequestFailed);
  const auto end = clock.now();
  // Clamped so that a clock that has not advanced gives zero and not a negative latency.
  const auto latency = end > start ? end - start : std::chrono::nanoseconds::zero();
  const unsigned status = answer->response.result_int();
  // A relay that answers 404 was reached, yet it yields no latency: the failure carries 404 as its
  // status.
  if (status < 200 || status > 299) co_return failure(ProbeFailure::Kind::NonSuccessStatus, status);
  // Drain a little of the body; whatever happens there does not change the measurement.
  std::size_t drained = answer->leftover.size();
  const auto length = answer->response.payload_size();
  // Bytes that arrived along with the head count as drained. With a payload size of 10 and 10
  // bytes left over, nothing more is read; with no known size, reading stops at the limit or at
  // the end of the stream.
  const std::size_t wanted = length ? std::min<std::size_t>(*length, kPingDrainLimit) : kPingDrainLimit;
  std::array<std::uint8_t, 4096> buf{};
  while (drained < wanted) {
    auto n = co_await (*stream)->read_some(buf);
    if (!n || *n == 0) break;
    drained += *n;
  }
  (*stream)->close();
  co_return latency;
}

runtime::Awaitable<diagnostics::Result<ProbeReport, ProbeFailure>> run_probe(
    Probe probe, ProbeProto proto, std::shared_ptr<const pellok_http::TlsClientConfig> tls, ProbeContext context,
    runtime::CancellationToken token, runtime::Instant started) {
  if (token.is_cancelled()) co_return failure(ProbeFailure::Kind::Cancelled);
  // The lambda captures nothing and takes its state as value parameters, which live in the
  // coroutine frame; captures would live in the closure object instead.
  auto work = [](Probe p, ProbeProto kind, std::shared_ptr<const pellok_http::TlsClientConfig> t,
                 ProbeContext ctx) -> runtime::Awaitable<diagnostics::Result<ProbeReport, ProbeFailure>> {
    if (p.delay > std::chrono::milliseconds::zero()) co_await runtime::sleep(p.delay);
    // Plans hold HTTPS probes only; any other kind is not run here.
    if (kind != ProbeProto::Https) co_return failure(ProbeFailure::Kind::RequestFailed);
    // An HTTPS probe must have its relay set, since it is dereferenced here without a check.
    auto latency = co_await measure_https_latency(*p.relay, std::move(t), ctx.proxy_url, ctx.dns_resolver);
    if (!latency) co_return std::move(latency).error();
    ProbeReport report = ProbeReport::https(HttpsProbeReport{p.relay->url, *latency});
    co_return report;
  };
  // The deadline counts from `started`, not from this call, and covers the delay too: a probe run
  // at `started` with a delay of 200 ms has kProbeTimeout less 200 ms for its request.
  auto r = co_await runtime::select_biased(
      runtime::until(started + kProbeTimeout,
                     work(std::move(probe), proto, std::move(tls), std::move(context))),
      token.cancelled());
  if (r.index() == 1) co_return failure(ProbeFailure::Kind::Cancelled);
  // Two layers are unpacked here: an empty answer means the deadline passed, while a present one
  // holds the report or the failure from the work itself.
  auto& answer = std::get<0>(r);
  if (!answer) co_return failure(ProbeFailure::Kind::Timeout);
  co_return std::move(*answer);
}

}  // namespace pellok
