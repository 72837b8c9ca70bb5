/*
 * Sends one DNS query as an HTTPS POST and turns the reply into an ExchangeOutcome or an error.
 * HttpsDohExchanger::exchange hands its executor and TLS configuration to the coroutine ask, which
 * builds the query, the URL and an HTTP client used for this one request, then waits until the
 * deadline. The body of a 200 reply goes through read_answer, which checks it against the same
 * name, type and id as the query.
 */
#include "pellok_dns/doh.hpp"

#include "pellok_dns/engine_error.hpp"
#include "pellok_dns/exchange.hpp"
#include "pellok_http/http_client.hpp"
#include "runtime/until.hpp"

namespace pellok_dns {

namespace {

namespace http = pellok_http::http;

runtime::Awaitable<diagnostics::Result<ExchangeOutcome>> ask(runtime::Executor executor,
                                                             std::shared_ptr<const pellok_http::TlsClientConfig> tls,
                                                             NameServerConfig server, std::string name,
                                                             std::uint16_t type, runtime::Instant deadline) {
  // RFC 8484 asks for id 0, so that equal queries can be cached on the way.
  auto query = make_query(name, type, 0);
  if (!query) co_return diagnostics::Error(DnsEngineErrc::InvalidName).with_source(std::move(query).error());
  // The URL names the server as its certificate must; the connection goes to its address
  // whatever the name would resolve to.
  std::string url = "https://";
  if (server.tls_name) {
    url += *server.tls_name;
  } else if (server.address.is_v6()) {
    url += '[';
    url += server.address.to_string();
    url += ']';
  } else {
    url += server.address.to_string();
  }
  url += ':';
  url += std::to_string(server.port);
  url += "/dns-query";
  pellok_http::HttpClientConfig config;
  config.tls = std::move(tls);
  config.resolver = [address = server.address](std::string)
      -> runtime::Awaitable<diagnostics::Result<std::vector<boost::asio::ip::address>>> {
    co_return std::vector<boost::asio::ip::address>{address};
  };
  config.limits.body_limit = kMaxDnsMessage;
  pellok_http::HttpClient client(std::move(executor), std::move(config));
  std::string body(reinterpret_cast<const char*>(query->data()), query->size());
  auto op = client.send(
      http::verb::post, url,
      {{"Content-Type", "application/dns-message"}, {"Accept", "application/dns-message"}}, std::move(body));
  // Two results are nested here: the outer one is empty when the deadline passed first, the inner
  // one holds the HTTP client's own success or failure.
  auto r = co_await runtime::until(deadline, std::move(op));
  if (!r) co_return diagnostics::Error(DnsEngineErrc::Timeout);
  auto& answer = *r;
  if (!answer) co_return diagnostics::Error(DnsEngineErrc::Transport).with_source(std::move(answer).error());
  if (answer->result_int() != 200) {
    co_return diagnostics::Error(DnsEngineErrc::ServerError).with_field("status", std::to_string(answer->result_int()));
  }
  const auto& wire = answer->body();
  auto outcome = read_answer(std::span(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()), name, type, 0);
  // Over HTTPS the one answer is ours or nothing: anything else cannot be read as one.
  if (outcome.kind == ExchangeOutcome::Kind::NotOurs || outcome.kind == ExchangeOutcome::Kind::Truncated ||
      outcome.kind == ExchangeOutcome::Kind::Malformed) {
    co_return diagnostics::Error(DnsEngineErrc::InvalidResponse);
  }
  // Answer, NxDomain and ServerError leave as outcomes, so a DNS error code inside a 200 reply is
  // still left for the caller to judge.
  co_return outcome;
}

}  // namespace

runtime::Awaitable<diagnostics::Result<ExchangeOutcome>> HttpsDohExchanger::exchange(const NameServerConfig& server,
                                                                                     std::string name,
                                                                                     std::uint16_t type,
                                                                                     runtime::Instant deadline) const {
  // This is a plain function, not a coroutine: ask takes its parameters by value, so the server is
  // copied before this returns and the caller's reference need not outlive the call.
  return ask(executor_, tls_, server, std::move(name), type, deadline);
}

}  // namespace pellok_dns
