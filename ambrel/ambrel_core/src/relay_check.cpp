/*
 * Asks all relays of a map for their ping at once and joins the outcomes into one text.
 * why_no_relay builds one HTTP client from the given TLS settings and resolver, spawns an ask per
 * relay, and files each outcome under its relay's index. ask gives a cause, or nothing when the
 * relay answers with a success.
 */
#include "relay_check.hpp"

#include <boost/asio/this_coro.hpp>
#include <utility>
#include <vector>

#include "pellok/http_resolver_adapter.hpp"
#include "pellok/https_probe.hpp"
#include "pellok_http/http_client.hpp"
#include "reach_words.hpp"
#include "runtime/join_set.hpp"
#include "runtime/time.hpp"
#include "runtime/until.hpp"

namespace ambrel_core::relay_check {
namespace {

// Why the relay at `url` does not answer its "/ping"; none when it answers with a success.
boost::asio::awaitable<std::optional<std::string>> ask(std::string url, pellok_http::HttpClient client) {
  const auto ping = pellok::ping_url(url);
  if (!ping) co_return "its URL cannot be asked for \u201c/ping\u201d";
  auto sending = client.send(pellok_http::http::verb::get, *ping);
  auto answer = co_await runtime::within(kRelayCheckLimit, std::move(sending));
  // The answer has two layers: the outer one is empty when the time limit ran out, the inner one
  // holds the request's own error.
  if (!answer) co_return "it did not answer within " + std::to_string(kRelayCheckLimit.count()) + " seconds";
  if (!*answer) co_return reach_words::cause(answer->error(), url, reach_words::Server::Relay);
  const unsigned status = (*answer)->result_int();
  // Only 2xx counts: 204 passes, while a redirect such as 301 is reported as the relay's answer.
  if (status < 200 || status > 299) co_return "it answered " + pellok_http::status_text(status);
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::string> why_no_relay(pellok_relay::RelayMap relays,
                                                 std::shared_ptr<const pellok_http::TlsClientConfig> tls,
                                                 pellok_dns::DnsResolver resolver) {
  const auto executor = co_await boost::asio::this_coro::executor;
  pellok_http::HttpClientConfig config;
  config.tls = std::move(tls);
  config.resolver = pellok::HttpResolverAdapter(std::move(resolver)).name_resolver();
  const pellok_http::HttpClient client(executor, std::move(config));
  std::vector<std::string> urls;
  for (const auto& relay : relays.relays()) urls.push_back(relay->url.str());
  // Each answer in its relay's place, whatever order they come in.
  std::vector<std::string> causes(urls.size(), "it could not be asked");
  runtime::JoinSet<std::pair<std::size_t, std::optional<std::string>>> asked;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    // The lambda captures nothing and takes its values as parameters, which the coroutine's frame
    // keeps; captures would vanish with the temporary lambda while the task still runs.
    asked.spawn(executor,
                [](std::size_t at, std::string url, pellok_http::HttpClient c)
                    -> runtime::Awaitable<std::pair<std::size_t, std::optional<std::string>>> {
                  auto why = co_await ask(std::move(url), std::move(c));
                  co_return std::pair{at, std::move(why)};
                }(i, urls[i], client));
  }
  while (auto done = co_await asked.join_next()) {
    // A task that did not complete has no value to read, so its relay keeps the initial "it could
    // not be asked".
    if (!done->completed()) continue;
    causes[done->value->first] =
        done->value->second.value_or("it answers, and this computer has not chosen it yet");
  }
  std::string out;
  for (std::size_t i = 0; i < urls.size(); ++i) out += (out.empty() ? "" : "; ") + urls[i] + ": " + causes[i];
  // Each relay adds at least its separator text, so out is empty only when the map has no relays.
  if (out.empty()) out = "no relay is set (KR_RELAYS names none)";
  co_return out;
}

}  // namespace ambrel_core::relay_check
