/*
 * Asks one relay for a plain HTTP page and compares the answer with the one that relay itself
 * would give. check_captive_portal waits, picks the host and puts a time limit on ask_relay, which
 * sends a challenge built from the host and passes the status and header of the reply to
 * is_genuine_portal_reply. A failure at any step ends as an empty optional, not as an exception or
 * a verdict.
 */
#include "captive_portal.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "crypto/random.hpp"
#include "pellok/http_resolver_adapter.hpp"
#include "pellok/https_probe.hpp"
#include "runtime/time.hpp"
#include "runtime/until.hpp"

namespace pellok {

std::string portal_challenge(std::string_view host) {
  std::string out = "ts_";
  out += host;
  return out;
}

std::string portal_url(std::string_view host) {
  std::string out = "http://";
  out += host;
  out += "/generate_204";
  return out;
}

bool is_genuine_portal_reply(unsigned status, std::optional<std::string_view> response_header,
                             std::string_view challenge) {
  if (!response_header) return false;
  std::string_view value = *response_header;
  const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
  // An emptied value cannot equal the expected text, which starts with "response ", so such a
  // reply is refused whatever its status.
  if (!visible) value = {};
  // For the host relay.example the challenge is "ts_relay.example" and the header must read
  // "response ts_relay.example".
  std::string expected = "response ";
  expected += challenge;
  return status == 204 && value == expected;
}

namespace {

// One exchange with one relay; none on any error.
runtime::Awaitable<std::optional<bool>> ask_relay(std::string host, std::shared_ptr<const pellok_http::TlsClientConfig> tls,
                                                  std::optional<std::string> proxy_url,
                                                  pellok_dns::DnsResolver resolver) {
  // A proxy URL that cannot be used ends the check without a verdict; it does not fall back to a
  // direct connection.
  if (proxy_url && !usable_proxy_url(*proxy_url)) co_return std::nullopt;
  // No temporaries beside a co_await (docs/compiler-notes.md, "A temporary in a co_await
  // expression is destroyed twice ...").
  const auto executor = co_await boost::asio::this_coro::executor;
  pellok_http::HttpClientConfig config;
  config.tls = std::move(tls);
  config.resolver = HttpResolverAdapter(std::move(resolver)).name_resolver();
  config.proxy_url = std::move(proxy_url);
  pellok_http::HttpClient client(executor, std::move(config));
  const std::string challenge = portal_challenge(host);
  const std::string url = portal_url(host);
  auto request = pellok_http::request_for(pellok_http::http::verb::get, url, {{std::string(kChallengeHeader), challenge}});
  if (!request) co_return std::nullopt;
  auto stream = co_await client.open(url);
  if (!stream) co_return std::nullopt;
  // The head is all that counts; the body is never read.
  auto answer = co_await pellok_http::exchange(**stream, *request, client.config().limits,
                                               pellok_http::ResponseKind::Head);
  (*stream)->close();
  if (!answer) co_return std::nullopt;
  const auto& response = answer->response;
  std::optional<std::string_view> value;
  // The view points into the response held by answer, which lives until the co_return below.
  if (const auto it = response.find(kResponseHeader); it != response.end()) {
    value = std::string_view(it->value().data(), it->value().size());
  }
  // The negation turns "genuine" into "portal": a login page with status 200 gives true, a 204
  // with the right header gives false.
  co_return !is_genuine_portal_reply(response.result_int(), value, challenge);
}

}  // namespace

runtime::Awaitable<std::optional<bool>> check_captive_portal(pellok_relay::RelayMap relays,
                                                             std::shared_ptr<const pellok_http::TlsClientConfig> tls,
                                                             std::optional<std::string> proxy_url,
                                                             pellok_dns::DnsResolver resolver) {
  co_await runtime::sleep(kPortalCheckDelay);
  const auto list = relays.relays();
  if (list.empty()) co_return false;
  // A single relay needs no draw. Otherwise the number drawn is used as an index, which the
  // empty-list test above makes possible.
  const std::size_t index =
      list.size() == 1 ? 0 : crypto::random_uniform(static_cast<std::uint32_t>(list.size()));
  const std::string host(list[index]->url.host());
  auto r = co_await runtime::within(kPortalCheckLimit,
                                    ask_relay(host, std::move(tls), std::move(proxy_url), std::move(resolver)));
  // The outer optional is empty when the time ran out, the inner one when the exchange failed; the
  // caller sees both as no verdict.
  if (!r) co_return std::nullopt;
  co_return *r;
}

}  // namespace pellok
