/*
 * Writes an HTTP/1.1 request to a ByteStream and reads one response under size limits, for
 * ordinary requests and CONNECT alike. exchange() sends the serialized head together with the
 * body, then feeds what arrives to a Beast parser until the response is complete. It leaves the
 * stream open and hands back the bytes read past the response, which a tunnel still needs. The
 * error texts and the status line wording for messages are here too.
 */
#include "pellok_http/http_exchange.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace pellok_http {

// The unnamed parameter only selects the overload by its type. The table is built on first use and
// lives until the program ends, so the reference stays valid.
const diagnostics::ErrorDomain& error_domain(HttpErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "HttpError",
      {{HttpErrc::Send, "Send", "sending the request failed"},
       {HttpErrc::Receive, "Receive", "receiving the response failed"},
       {HttpErrc::Closed, "Closed", "the connection closed before the response was complete"},
       {HttpErrc::BadResponse, "BadResponse", "the response is not valid HTTP/1.1"},
       {HttpErrc::HeadTooLarge, "HeadTooLarge", "the response head is too large"},
       {HttpErrc::BodyTooLarge, "BodyTooLarge", "the response body is too large"},
       {HttpErrc::InvalidUrl, "InvalidUrl", "invalid URL"},
       {HttpErrc::Resolve, "Resolve", "the host name could not be resolved"},
       {HttpErrc::Connect, "Connect", "connecting failed"},
       {HttpErrc::MissingTls, "MissingTls", "no TLS configuration for an https URL"},
       {HttpErrc::Timeout, "Timeout", "the request timed out"}}};
  return domain;
}

// Writes the fields in the order the request holds them and "HTTP/1.1" whatever version is set.
// The body is not included; exchange() sends it as a second part.
std::string serialize_head(const Request& request) {
  std::string out;
  out.reserve(256);
  out += request.method_string();
  out += ' ';
  out += request.target();
  out += " HTTP/1.1\r\n";
  for (const auto& field : request) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// Code, space and phrase: 502 gives "502 Bad Gateway", 299 gives "299 <unknown status code>".
std::string status_text(unsigned code) {
  // The registered reason phrases; codes outside the registry have none.
  static constexpr std::pair<unsigned, const char*> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"}};
  std::string out = std::to_string(code) + " ";
  for (const auto& [c, phrase] : kPhrases) {
    if (c == code) return out + phrase;
  }
  return out + "<unknown status code>";
}

// The target is host and port, as CONNECT requires. An IPv6 host must come with its brackets, as
// url_host_text() gives it: "[::1]" and 443 become "[::1]:443".
Request connect_request(const std::string& host_text, std::uint16_t port,
                        const std::optional<std::string>& proxy_authorization) {
  Request req;
  req.method(http::verb::connect);
  req.target(host_text + ":" + std::to_string(port));
  req.version(11);
  req.set("Host", host_text);
  req.set("Proxy-Connection", "Keep-Alive");
  if (proxy_authorization) req.set("Proxy-Authorization", *proxy_authorization);
  return req;
}

// Full waits for the whole body; the other kinds finish with the head. Stream, request and limits
// are held by reference, so the caller keeps them alive until the coroutine ends.
Awaitable<diagnostics::Result<Exchanged>> exchange(ByteStream& stream, const Request& request,
                                                   const HttpLimits& limits, ResponseKind kind) {
  const std::string head = serialize_head(request);
  const auto* head_bytes = reinterpret_cast<const std::uint8_t*>(head.data());
  const auto* body_bytes = reinterpret_cast<const std::uint8_t*>(request.body().data());
  // Head and body go down in one write without being joined in memory. Both spans point into
  // objects that outlive the awaited write.
  const std::span<const std::uint8_t> parts[2] = {{head_bytes, head.size()}, {body_bytes, request.body().size()}};
  if (auto w = co_await stream.write_all(parts); !w) {
    co_return diagnostics::Error(HttpErrc::Send).with_source(std::move(w).error());
  }

  http::response_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.head_limit));
  parser.body_limit(limits.body_limit);
  // Tells the parser that no body follows, whatever length the head states.
  if (kind != ResponseKind::Full) parser.skip(true);

  std::vector<std::uint8_t> buffer;
  std::size_t begin = 0;  // bytes before this were consumed by the parser
  constexpr std::size_t kChunk = 16 * 1024;
  for (;;) {
    boost::system::error_code ec;
    if (begin < buffer.size()) {
      // The parser may take only part of the input; begin moves past that part, and the rest stays
      // for the next round.
      const std::size_t used = parser.put(boost::asio::buffer(buffer.data() + begin, buffer.size() - begin), ec);
      begin += used;
      if (begin == buffer.size()) {
        buffer.clear();
        begin = 0;
      }
      if (ec == http::error::header_limit) co_return diagnostics::Error(HttpErrc::HeadTooLarge);
      if (ec == http::error::body_limit) co_return diagnostics::Error(HttpErrc::BodyTooLarge);
      // need_more is no failure: the input ends inside an element. Its bytes stay in the buffer,
      // so that the next read is appended directly behind them.
      if (ec && ec != http::error::need_more) {
        co_return diagnostics::Error(HttpErrc::BadResponse).with_detail(ec.message());
      }
      if (parser.is_done() || (kind != ResponseKind::Full && parser.is_header_done())) break;
      // The parser can stop early without an error, for example after the head. What is left is
      // offered again before waiting for the network, which might have nothing more to send.
      if (!ec && used > 0) continue;
    }
    // The head must fit its limit even while it is incomplete.
    if (!parser.is_header_done() && buffer.size() - begin > limits.head_limit) {
      co_return diagnostics::Error(HttpErrc::HeadTooLarge);
    }
    // Grows by a full chunk, then shrinks to what arrived: with 100 bytes held and 500 read, the
    // size goes from 100 to 16484 to 600. The vector may move its storage, so begin is an index
    // and not a pointer.
    const std::size_t old = buffer.size();
    buffer.resize(old + kChunk);
    auto n = co_await stream.read_some(std::span<std::uint8_t>(buffer.data() + old, kChunk));
    if (!n) co_return diagnostics::Error(HttpErrc::Receive).with_source(std::move(n).error());
    buffer.resize(old + *n);
    if (*n == 0) {
      // The parser may only be told of the end once it has seen a byte.
      if (!parser.got_some()) co_return diagnostics::Error(HttpErrc::Closed);
      // A body with neither a length nor chunks ends when the connection closes, and this
      // completes it. A response cut short in any other place ends as Closed.
      parser.put_eof(ec);
      if (!ec && parser.is_done()) break;
      co_return diagnostics::Error(HttpErrc::Closed);
    }
  }
  Exchanged out;
  out.response = parser.release();
  // If the last read brought 120 bytes and the response ended after 90 of them, the remaining 30
  // go here.
  out.leftover.assign(buffer.begin() + static_cast<std::ptrdiff_t>(begin), buffer.end());
  co_return out;
}

}  // namespace pellok_http
