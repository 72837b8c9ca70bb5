#include "servers/http_reader.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/optional.hpp>

namespace servers {

namespace http = boost::beast::http;

namespace {

// What one read takes at most: a connection's buffer grows with what it was sent, not with what
// it may send (thousands of idle connections hold little).
constexpr std::size_t kRead = 4096;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

struct RequestReader::Parser {
  http::request_parser<http::vector_body<std::uint8_t>> beast;

  // Hands `bytes` to the parser and drops from them what it took; `taken` is how many.
  boost::system::error_code feed(std::vector<std::uint8_t>& bytes, std::size_t& taken) {
    boost::system::error_code ec;
    taken = beast.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    return ec;
  }
};

std::optional<std::string> Request::header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<unsigned> refusal_status(ReadEnd end) noexcept {
  switch (end) {
    case ReadEnd::Malformed:
    case ReadEnd::UnwantedBody:
      return 400;
    case ReadEnd::HeadTooLarge:
      return 431;
    case ReadEnd::BodyTooLarge:
      return 413;
    case ReadEnd::Read:
    case ReadEnd::Closed:
      break;
  }
  return std::nullopt;
}

RequestReader::RequestReader(HttpLimits limits) : limits_(limits), parser_(std::make_unique<Parser>()) {
  auto& beast = parser_->beast;
  // The head's bound is kept here, on every byte read before the head is whole (the parser's
  // own counts the request line and the fields apart); the parser's is the same, so a head it
  // is given whole never trips it.
  beast.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits_.head, UINT32_MAX)));
  // The body's bound applies once the head has been judged (read_body): an announced length
  // over it is refused from the head, with the head known.
  beast.body_limit(boost::none);
  beast.eager(false);
}

RequestReader::~RequestReader() = default;

runtime::Awaitable<bool> RequestReader::fill(pellok_http::ByteStream& stream, std::size_t room) {
  const auto had = buffer_.size();
  buffer_.resize(had + room);
  auto n = co_await stream.read_some(std::span(buffer_).subspan(had));
  if (!n || *n == 0) {
    buffer_.resize(had);
    co_return false;
  }
  buffer_.resize(had + *n);
  co_return true;
}

runtime::Awaitable<ReadEnd> RequestReader::read_head(pellok_http::ByteStream& stream) {
  auto& beast = parser_->beast;
  while (!beast.is_header_done()) {
    if (!buffer_.empty()) {
      std::size_t taken = 0;
      const auto ec = parser_->feed(buffer_, taken);
      if (!beast.is_header_done()) head_parsed_ += taken;
      if (beast.is_header_done()) break;
      if (ec == http::error::header_limit) co_return ReadEnd::HeadTooLarge;
      if (ec && ec != http::error::need_more) co_return ReadEnd::Malformed;
    }
    // Never more than the head's bound before the head is whole.
    const auto used = head_parsed_ + buffer_.size();
    if (used >= limits_.head) co_return ReadEnd::HeadTooLarge;
    // Awaited into a local, not in the condition: docs/compiler-notes.md.
    const bool filled = co_await fill(stream, std::min(kRead, limits_.head - used));
    if (!filled) co_return ReadEnd::Closed;
  }
  const auto& message = beast.get();
  request_.method = std::string(message.method_string());
  request_.target = std::string(message.target());
  for (const auto& field : message) {
    request_.headers.emplace(lower(field.name_string()), std::string(field.value()));
  }
  const auto length = announced_length();
  const bool body = beast.chunked() || (length && *length > 0);
  if (body && (request_.method == "GET" || request_.method == "HEAD")) co_return ReadEnd::UnwantedBody;
  if (length && *length > limits_.body) co_return ReadEnd::BodyTooLarge;
  co_return ReadEnd::Read;
}

runtime::Awaitable<ReadEnd> RequestReader::read_body(pellok_http::ByteStream& stream) {
  auto& beast = parser_->beast;
  if (!beast.is_header_done()) co_return ReadEnd::Malformed;
  beast.body_limit(limits_.body);
  beast.eager(true);
  // Room for the part of a chunk's head the parser waits to see whole.
  const std::size_t bound = std::max(limits_.head, kRead);
  while (!beast.is_done()) {
    if (!buffer_.empty()) {
      std::size_t taken = 0;
      const auto ec = parser_->feed(buffer_, taken);
      if (beast.is_done()) break;
      if (ec == http::error::body_limit) co_return ReadEnd::BodyTooLarge;
      if (ec && ec != http::error::need_more) co_return ReadEnd::Malformed;
    }
    if (buffer_.size() >= bound) co_return ReadEnd::Malformed;
    const bool filled = co_await fill(stream, std::min(kRead, bound - buffer_.size()));
    if (!filled) co_return ReadEnd::Closed;
  }
  request_.body = std::move(beast.get().body());
  co_return ReadEnd::Read;
}

std::optional<std::uint64_t> RequestReader::announced_length() const {
  const auto& beast = parser_->beast;
  if (!beast.is_header_done()) return std::nullopt;
  const auto length = beast.content_length();
  if (!length) return std::nullopt;
  return *length;
}

std::vector<std::uint8_t> RequestReader::take_leftover() {
  return std::exchange(buffer_, {});
}

}  // namespace servers
