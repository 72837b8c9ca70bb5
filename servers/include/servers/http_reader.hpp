#pragma once
// One HTTP/1.x request read from a byte stream with Boost.Beast's parser, within bounds:
//
// - the head (request line, fields and the blank line) is at most `HttpLimits::head` bytes
//   however its bytes arrive: no more than that is read before the head is whole;
// - a body is at most `HttpLimits::body` bytes: one announced longer (Content-Length) is refused
//   from the head, before a byte of it is read; a chunked one is cut once its chunks pass the
//   bound;
// - a request whose method takes no body (GET, HEAD) and announces one is refused from its head.
//
// A server reads the head (read_head), decides from it, then reads the body (read_body). One that
// takes the connection over after the head (an upgrade to another protocol) reads the head only
// and takes the bytes that came after it (take_leftover).
//
// Deadlines are the caller's: each read is one awaitable it races against its step
// (runtime::until); a reader whose read was cut is not read again (the connection is closed).
//
// One coroutine at a time, on the stream's executor.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellok_http/byte_stream.hpp"
#include "runtime/task.hpp"

namespace servers {

struct HttpLimits {
  std::size_t head = 16 * 1024;
  std::size_t body = 64 * 1024;
};

struct Request {
  std::string method;
  std::string target;
  // Header names in lower case, in the order they came.
  std::multimap<std::string, std::string> headers;
  std::vector<std::uint8_t> body;
  // The value of the first header of that name (in lower case).
  [[nodiscard]] std::optional<std::string> header(const std::string& lower_name) const;
};

// How a read ended.
enum class ReadEnd {
  Read,          // what was asked for is here
  Closed,        // the client left, or the stream failed, before it was whole
  Malformed,     // no HTTP/1.x request (400)
  HeadTooLarge,  // the head passed its bound (431)
  BodyTooLarge,  // the body announced, or sent in chunks, passed its bound (413)
  UnwantedBody,  // a GET or HEAD that announces a body (400)
};

// The status a server answers a read that ended so with; none when there is nobody to answer
// (Closed) or nothing to refuse (Read).
[[nodiscard]] std::optional<unsigned> refusal_status(ReadEnd end) noexcept;

class RequestReader {
 public:
  explicit RequestReader(HttpLimits limits = {});
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads until the head is whole. Read: request() holds the method, the target and the headers.
  runtime::Awaitable<ReadEnd> read_head(pellok_http::ByteStream& stream);
  // After read_head, reads the body the head announced (none: Read at once) into request().body.
  runtime::Awaitable<ReadEnd> read_body(pellok_http::ByteStream& stream);

  [[nodiscard]] const Request& request() const noexcept { return request_; }
  [[nodiscard]] Request take_request() { return std::move(request_); }
  // The length the head announced (Content-Length); none for a chunked body or none at all.
  [[nodiscard]] std::optional<std::uint64_t> announced_length() const;
  // The bytes read after the head and not parsed, for a connection taken over after its head.
  [[nodiscard]] std::vector<std::uint8_t> take_leftover();

 private:
  struct Parser;  // Beast's, kept out of the headers of every includer

  // Reads more bytes into the buffer, up to `room`; false when the stream ended or failed.
  runtime::Awaitable<bool> fill(pellok_http::ByteStream& stream, std::size_t room);

  HttpLimits limits_;
  std::unique_ptr<Parser> parser_;
  std::vector<std::uint8_t> buffer_;  // bytes read and not yet parsed
  std::size_t head_parsed_ = 0;       // bytes of the head the parser has taken
  Request request_;
};

}  // namespace servers
