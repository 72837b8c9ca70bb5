#pragma once
// One HTTP/1.1 request and its answer over a byte stream: the request head written with its
// headers exactly in the order and spelling given, the answer read by Beast's parser with caps
// on the head and the body. A CONNECT or upgrade answer is read up to its head, and whatever
// the peer sent after it is handed back. Redirects are answers like any other: never followed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "diagnostics/result.hpp"
#include "pellok_http/byte_stream.hpp"

namespace pellok_http {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

enum class HttpErrc {
  Send = 1,       // the request could not be written; the source says why
  Receive,        // the answer could not be read; the source says why
  Closed,         // the connection ended before a complete answer
  BadResponse,    // the answer is not HTTP/1.1 as Beast reads it; the detail says how
  HeadTooLarge,   // the answer's head is longer than allowed
  BodyTooLarge,   // the answer's body is longer than allowed
  InvalidUrl,     // the URL cannot be requested; the field names it (without its password)
  Resolve,        // the host has no address; the source says why
  Connect,        // no connection to the host; the source says why
  MissingTls,     // an https URL without a TLS configuration
  Timeout,        // the request did not finish in time
};
const diagnostics::ErrorDomain& error_domain(HttpErrc) noexcept;

struct HttpLimits {
  std::size_t head_limit = 16 * 1024;
  std::size_t body_limit = 1024 * 1024;
};

// How much of the answer to read.
enum class ResponseKind {
  Full,    // head and body
  Head,    // the head only (the answer to HEAD)
  Tunnel,  // the head only; the bytes after it belong to a tunnel or an upgraded protocol
};

struct Exchanged {
  Response response;
  std::vector<std::uint8_t> leftover;  // bytes read past the answer
};

// Writes `request` (its head as given, then its body) and reads the answer.
Awaitable<diagnostics::Result<Exchanged>> exchange(ByteStream& stream, const Request& request,
                                                   const HttpLimits& limits = {},
                                                   ResponseKind kind = ResponseKind::Full);

// The request head as written: "METHOD target HTTP/1.1", the fields in order, an empty line.
[[nodiscard]] std::string serialize_head(const Request& request);

// "407 Proxy Authentication Required"; "599 <unknown status code>" for a code without a
// standard reason phrase.
[[nodiscard]] std::string status_text(unsigned code);

// The CONNECT request for a tunnel to `host_text` (as the URL writes it, IPv6 in brackets) and
// `port`: target host:port, then "Host" (the host alone), "Proxy-Connection: Keep-Alive" and,
// when given, "Proxy-Authorization".
[[nodiscard]] Request connect_request(const std::string& host_text, std::uint16_t port,
                                      const std::optional<std::string>& proxy_authorization);

}  // namespace pellok_http
