/*
 * Opens a byte stream to an http or https URL, directly or through a proxy's CONNECT tunnel, and
 * sends one request over it. send() runs the whole path: open() yields the stream, request_for()
 * builds the message, exchange() writes it and reads the answer, then the stream is closed. open()
 * stacks layers, each taking over the one below: TCP, TLS to the proxy, the tunnel, TLS to the
 * target. The connect timeout covers each TCP attempt, not the steps after it.
 */
#include "pellok_http/http_client.hpp"

#include <boost/url/parse.hpp>

#include "pellok_http/prefixed_stream.hpp"
#include "pellok_http/tcp_stream.hpp"
#include "pellok_http/tls_stream.hpp"
#include "pellok_http/url.hpp"
#include "runtime/until.hpp"

namespace pellok_http {

namespace {

// The URL may carry a password, so the error's field gets the text without it.
diagnostics::Error invalid_url(std::string_view url) {
  return diagnostics::Error(HttpErrc::InvalidUrl).with_field("url", url_without_password(url));
}

}  // namespace

std::optional<Request> request_for(http::verb method, std::string_view url_text,
                                   std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view url = *parsed;
  Request req;
  req.method(method);
  std::string target(url.encoded_path());
  if (target.empty()) target = "/";
  if (url.has_query()) {
    target += '?';
    target += url.encoded_query();
  }
  req.target(target);
  req.version(11);
  std::string host = url_host_text(url);
  if (url.has_port() && url_port(url) != (url.scheme() == "https" ? 443 : 80)) {
    host += ':';
    host += url.port();
  }
  req.set("Host", host);
  // set() replaces a field of the same name. The order therefore decides who wins: a caller's Host
  // overrides the one above, while Connection and a computed Content-Length override the caller's.
  for (auto& [name, value] : headers) req.set(name, value);
  req.set("Connection", "close");
  // PUT and POST state "Content-Length: 0" even without a body, so the server need not guess
  // whether one follows.
  if (!body.empty() || method == http::verb::put || method == http::verb::post) {
    req.set("Content-Length", std::to_string(body.size()));
  }
  req.body() = std::move(body);
  return req;
}

HttpClient::HttpClient(runtime::Executor executor, HttpClientConfig config)
    : executor_(std::move(executor)), config_(std::move(config)) {}

// Literal addresses are used directly, names go through the configured resolver. The addresses are
// tried in order, one at a time, and the first that connects wins. Each has the full timeout to
// itself, so three silent addresses at 5 s take 15 s.
Awaitable<diagnostics::Result<std::unique_ptr<ByteStream>>> HttpClient::connect_tcp(const boost::urls::url_view& url,
                                                                                     std::uint16_t port) {
  std::vector<boost::asio::ip::address> addresses;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      addresses.emplace_back(boost::asio::ip::address_v4(url.host_ipv4_address().to_bytes()));
      break;
    case boost::urls::host_type::ipv6:
      addresses.emplace_back(boost::asio::ip::address_v6(url.host_ipv6_address().to_bytes()));
      break;
    case boost::urls::host_type::name: {
      if (!config_.resolver) co_return diagnostics::Error(HttpErrc::Resolve);
      auto resolved = co_await config_.resolver(std::string(url.encoded_host()));
      if (!resolved) co_return diagnostics::Error(HttpErrc::Resolve).with_source(std::move(resolved).error());
      addresses = std::move(*resolved);
      break;
    }
    default:
      co_return invalid_url(url.buffer());
  }
  // Also guarantees that the loop below runs at least once, so last is set when it is dereferenced
  // after it.
  if (addresses.empty()) co_return diagnostics::Error(HttpErrc::Resolve);
  std::optional<diagnostics::Error> last;
  for (const auto& address : addresses) {
    auto attempt =
        co_await runtime::within(config_.connect_timeout, TcpStream::connect(executor_, Endpoint(address, port)));
    // An empty attempt means the time ran out; a connect that failed by itself arrives as the
    // error inside.
    if (!attempt) {
      last = diagnostics::Error(HttpErrc::Timeout);
      continue;
    }
    auto& connected = *attempt;
    if (connected) co_return std::unique_ptr<ByteStream>(std::move(*connected));
    last = std::move(connected).error();
  }
  co_return diagnostics::Error(HttpErrc::Connect).with_source(std::move(*last));
}

// URL, scheme, host and TLS configuration are checked before anything connects. The returned
// stream is ready for plain HTTP bytes, whatever layers lie beneath.
Awaitable<diagnostics::Result<std::unique_ptr<ByteStream>>> HttpClient::open(std::string_view url_text) {
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) co_return invalid_url(url_text);
  const boost::urls::url_view url = *parsed;
  const bool https = url.scheme() == "https";
  if (!https && url.scheme() != "http") co_return invalid_url(url_text);
  const auto port = url_port(url);
  if (!port || url.encoded_host().empty()) co_return invalid_url(url_text);
  if (https && !config_.tls) co_return diagnostics::Error(HttpErrc::MissingTls);

  std::unique_ptr<ByteStream> stream;
  if (config_.proxy_url) {
    auto proxy_parsed = boost::urls::parse_uri(*config_.proxy_url);
    if (!proxy_parsed) co_return invalid_url(*config_.proxy_url);
    const boost::urls::url_view proxy = *proxy_parsed;
    const auto proxy_port = url_port(proxy);
    if (!proxy_port || proxy.encoded_host().empty()) co_return invalid_url(*config_.proxy_url);
    auto to_proxy = co_await connect_tcp(proxy, *proxy_port);
    if (!to_proxy) co_return std::move(to_proxy).error();
    stream = std::move(*to_proxy);
    if (proxy.scheme() != "http") {
      if (!config_.tls) co_return diagnostics::Error(HttpErrc::MissingTls);
      // This handshake checks the proxy's own name; the target's name is checked later, in its own
      // handshake.
      const auto server = tls::ServerIdentity::parse(url_host_bare(proxy));
      if (!server) co_return invalid_url(*config_.proxy_url);
      auto secured = co_await TlsStream::connect(std::move(stream), *config_.tls, *server);
      if (!secured) co_return diagnostics::Error(HttpErrc::Connect).with_source(std::move(secured).error());
      stream = std::move(*secured);
    }
    // Tunnel makes exchange() stop after the head: what follows belongs to the target, not to the
    // proxy's answer.
    auto answer = co_await exchange(*stream, connect_request(url_host_text(url), *port, basic_proxy_authorization(proxy)),
                                    config_.limits, ResponseKind::Tunnel);
    if (!answer) co_return diagnostics::Error(HttpErrc::Connect).with_source(std::move(answer).error());
    const unsigned status = answer->response.result_int();
    if (status < 200 || status > 299) {
      co_return diagnostics::Error(HttpErrc::Connect).with_detail("proxy answered " + status_text(status));
    }
    // The read that ended the proxy's head may already hold the first bytes from the target. They
    // are put in front of the stream, or the next layer would miss them.
    stream = std::make_unique<PrefixedStream>(std::move(answer->leftover), std::move(stream));
  } else {
    auto direct = co_await connect_tcp(url, *port);
    if (!direct) co_return std::move(direct).error();
    stream = std::move(*direct);
  }
  if (https) {
    // With a proxy, this handshake runs inside the tunnel, so the proxy passes on ciphertext only.
    const auto server = tls::ServerIdentity::parse(url_host_bare(url));
    if (!server) co_return invalid_url(url_text);
    auto secured = co_await TlsStream::connect(std::move(stream), *config_.tls, *server);
    if (!secured) co_return diagnostics::Error(HttpErrc::Connect).with_source(std::move(secured).error());
    stream = std::move(*secured);
  }
  co_return std::move(stream);
}

Awaitable<diagnostics::Result<Response>> HttpClient::send(http::verb method, std::string_view url_text,
                                                          std::vector<std::pair<std::string, std::string>> headers,
                                                          std::string body) {
  auto stream = co_await open(url_text);
  if (!stream) co_return std::move(stream).error();
  auto req = request_for(method, url_text, std::move(headers), std::move(body));
  if (!req) co_return invalid_url(url_text);
  // An answer to HEAD may state a Content-Length yet carries no body; waiting for one would hang
  // until the server closes.
  const auto kind = method == http::verb::head ? ResponseKind::Head : ResponseKind::Full;
  // The stream is closed before the answer is examined, on success and failure alike, matching the
  // "Connection: close" of the request.
  auto answer = co_await exchange(**stream, *req, config_.limits, kind);
  (*stream)->close();
  if (!answer) co_return std::move(answer).error();
  co_return std::move(answer->response);
}

}  // namespace pellok_http
