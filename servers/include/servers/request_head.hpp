#pragma once
// The head of an HTTP/1.1 request as the relay reads it from a connection: at most `limit`
// bytes from the request line to the blank line, however the bytes arrive; the bytes read past
// the head are kept (a WebSocket's first frames may follow the upgrade request at once).
//
// One coroutine at a time on the stream's executor.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pellok_http/byte_stream.hpp"

namespace servers {

struct RequestHead {
  std::string method;
  std::string target;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::vector<std::uint8_t> leftover;               // bytes after the head

  // The first value of header `lower_name`.
  [[nodiscard]] std::optional<std::string> header(const std::string& lower_name) const;
  // The target without its query.
  [[nodiscard]] std::string path() const { return target.substr(0, target.find('?')); }
};

// The head of a request larger than this is refused.
inline constexpr std::size_t kHeadLimit = 16 * 1024;

// Reads one request head; none when the client leaves, sends more than `limit` bytes before the
// head ends, or sends no HTTP/1.x request.
runtime::Awaitable<std::optional<RequestHead>> read_request_head(pellok_http::ByteStream& stream,
                                                                 std::size_t limit = kHeadLimit);

}  // namespace servers
