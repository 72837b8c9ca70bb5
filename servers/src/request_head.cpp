/*
 * Reads the head of an HTTP/1.x request from a byte stream, within a size limit, and splits it
 * into method, target and headers. Bytes are gathered until a blank line turns up, and those past
 * it are kept as leftover, since one read may also bring the start of what follows. Header names
 * are stored in lower case for the lookup. A closed stream, an oversized head and a malformed line
 * all give the same empty result.
 */
#include "servers/request_head.hpp"

#include <array>
#include <sstream>
#include <string_view>

namespace servers {

namespace {

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Lines are split at '\n' alone, so a header's value still ends in '\r', which is cut here too.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::optional<std::string> RequestHead::header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

runtime::Awaitable<std::optional<RequestHead>> read_request_head(pellok_http::ByteStream& stream, std::size_t limit) {
  constexpr std::string_view kEnd = "\r\n\r\n";
  std::vector<std::uint8_t> buf;
  std::array<std::uint8_t, 4096> chunk{};
  std::size_t end = std::string_view::npos;
  while (end == std::string_view::npos) {
    auto n = co_await stream.read_some(chunk);
    if (!n || *n == 0) co_return std::nullopt;
    // Where the last read left off, less the end marker's length, so a marker split between
    // reads is found.
    const std::size_t from = buf.size() >= kEnd.size() ? buf.size() - (kEnd.size() - 1) : 0;
    buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    const std::string_view text(reinterpret_cast<const char*>(buf.data()), buf.size());
    end = text.find(kEnd, from);
    // The head is bounded by its own bytes, not by the reads that brought them.
    const std::size_t head_bytes = end == std::string_view::npos ? buf.size() : end + kEnd.size();
    // For example, "GET / HTTP/1.1" and its end marker are 14 + 4 = 18 bytes and pass a limit of
    // 18, however much came with them.
    if (head_bytes > limit) co_return std::nullopt;
  }
  RequestHead head;
  const std::string text(reinterpret_cast<const char*>(buf.data()), end);
  head.leftover.assign(buf.begin() + static_cast<std::ptrdiff_t>(end + kEnd.size()), buf.end());
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  std::istringstream first(line);
  std::string version;
  first >> head.method >> head.target >> version;
  // A request line of fewer than three words leaves `version` empty, which is refused here too.
  if (version.rfind("HTTP/1.", 0) != 0) co_return std::nullopt;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) co_return std::nullopt;
    head.headers.emplace(lower(line.substr(0, colon)), trim(std::string_view(line).substr(colon + 1)));
  }
  co_return head;
}

}  // namespace servers
