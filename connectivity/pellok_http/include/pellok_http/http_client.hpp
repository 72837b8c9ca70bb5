#pragma once
// An HTTP/1.1 client for the library's own requests (discovery relay, probes, DNS over HTTPS):
// one connection per request, names resolved through the resolver it is given (never the
// system's), TLS with the shared client configuration, optionally through an HTTP proxy's
// CONNECT tunnel. Answers are returned as they come: redirects are not followed. The client is
// a set of settings; requests may run concurrently from any coroutines of its executor.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/url/url_view.hpp>

#include "pellok_http/ca_roots.hpp"
#include "pellok_http/http_exchange.hpp"
#include "runtime/clock.hpp"

namespace pellok_http {

// The addresses of a host name (never called for an IP literal).
using NameResolver =
    std::function<Awaitable<diagnostics::Result<std::vector<boost::asio::ip::address>>>(std::string host)>;

struct HttpClientConfig {
  std::shared_ptr<const TlsClientConfig> tls;  // for https URLs and https proxies
  NameResolver resolver;                        // none: only IP literal hosts can be reached
  std::optional<std::string> proxy_url;         // every request tunnels through it with CONNECT
  HttpLimits limits;
  // Each TCP connection attempt, one address after the other.
  runtime::Duration connect_timeout = std::chrono::seconds(5);
};

// The request send() writes for `url`: the target (path and query), "Host" (with the port when
// it is not the scheme's), `headers` in order, "Connection: close" and, with a body or for PUT
// and POST, "Content-Length". None when the URL does not parse.
[[nodiscard]] std::optional<Request> request_for(http::verb method, std::string_view url,
                                                 std::vector<std::pair<std::string, std::string>> headers = {},
                                                 std::string body = {});

class HttpClient {
 public:
  HttpClient(runtime::Executor executor, HttpClientConfig config);

  // Sends `method` to `url` ("http" or "https") with `headers` (in this order, after "Host")
  // and `body`, on a new connection, and reads the answer. Fails with an HttpErrc; an error
  // that names the URL leaves its password out.
  Awaitable<diagnostics::Result<Response>> send(http::verb method, std::string_view url,
                                                std::vector<std::pair<std::string, std::string>> headers = {},
                                                std::string body = {});

  // The connection a request would use: TCP (through the proxy's tunnel when configured), TLS
  // for https. For callers that speak something else over it.
  Awaitable<diagnostics::Result<std::unique_ptr<ByteStream>>> open(std::string_view url);

  [[nodiscard]] const HttpClientConfig& config() const noexcept { return config_; }

 private:
  Awaitable<diagnostics::Result<std::unique_ptr<ByteStream>>> connect_tcp(const boost::urls::url_view& url,
                                                                           std::uint16_t port);
  runtime::Executor executor_;
  HttpClientConfig config_;
};

}  // namespace pellok_http
