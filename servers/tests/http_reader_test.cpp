// The one HTTP request reader: a head bounded by its bytes however they arrive (and never read
// past its bound), bodies bounded from their announced length or cut in their chunks, a GET that
// announces a body refused from its head, and a head read alone with the bytes after it kept
// for the protocol that takes the connection over. Over a stream that hands out scripted chunks.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "runtime/executor.hpp"
#include "servers/http_reader.hpp"

namespace servers {
namespace {

// Hands out its chunks one read each (cut to the reader's room), then the end of the stream.
class ScriptedStream final : public pellok_http::ByteStream {
 public:
  explicit ScriptedStream(std::vector<std::string> chunks) : chunks_(chunks.begin(), chunks.end()) {}

  runtime::Awaitable<diagnostics::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    // Zero bytes mean the end of the stream, so a script that runs out in the middle of a head or
    // body plays a client that hung up.
    if (chunks_.empty()) co_return std::size_t{0};
    auto& chunk = chunks_.front();
    // What does not fit stays at the front for the next read: a chunk of 10 bytes read into a
    // buffer of 4 leaves 6. Two chunks are never joined in one read, so a test decides where the
    // reads break.
    const auto n = std::min(chunk.size(), buffer.size());
    std::copy_n(chunk.begin(), n, buffer.begin());
    chunk.erase(0, n);
    // A used-up chunk has to go at once, or the next read would copy nothing from it and return 0,
    // which reads as the end of the stream. For the same reason a script must hold no empty chunk
    // before its last data.
    if (chunk.empty()) chunks_.pop_front();
    read_ += n;
    co_return n;
  }
  runtime::Awaitable<diagnostics::Result<void>> write_all(pellok_http::ConstBuffers) override { co_return diagnostics::Result<void>{}; }
  runtime::Awaitable<diagnostics::Result<void>> shutdown() override { co_return diagnostics::Result<void>{}; }
  void close() override {}
  [[nodiscard]] std::optional<pellok_http::Endpoint> local_endpoint() const override { return std::nullopt; }

  // Bytes handed out so far.
  [[nodiscard]] std::size_t read() const noexcept { return read_; }

 private:
  std::deque<std::string> chunks_;
  std::size_t read_ = 0;
};

// A whole request head of exactly `size` bytes, filled up by one long header. With the default
// first line, 16 bytes, "x-pad: " makes 23 and the end takes 4, so a size of 1,000 gets 973 bytes
// of padding. A size below 27 would make the unsigned subtraction wrap around.
std::string head_of(std::size_t size, const std::string& first = "GET / HTTP/1.1\r\n") {
  std::string head = first + "x-pad: ";
  const std::string end = "\r\n\r\n";
  head.append(size - head.size() - end.size(), 'a');
  return head + end;
}

// `text` in chunks of `size` bytes.
std::vector<std::string> chunks_of(const std::string& text, std::size_t size) {
  // The last chunk holds what is left: 16,385 bytes in chunks of 7 give 2,340 full ones and one of
  // 5. `size` must not be 0, or the loop would not move on.
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size(); at += size) out.push_back(text.substr(at, size));
  return out;
}

// Runs the reader's coroutines to their end on the fixture's own io_context, so that the tests can
// be written as plain calls. `body` goes on from where `head` stopped, so it needs the same reader
// and stream, after a head that ended in Read.
class HttpReaderTest : public ::testing::Test {
 protected:
  ReadEnd head(RequestReader& reader, ScriptedStream& stream) {
    return runtime::block_on(io, reader.read_head(stream));
  }
  ReadEnd body(RequestReader& reader, ScriptedStream& stream) {
    return runtime::block_on(io, reader.read_body(stream));
  }
  boost::asio::io_context io;
};

TEST_F(HttpReaderTest, AHeadIsBoundedByItsBytesHoweverTheyArrive) {
  // A head of 16,384 bytes is the largest accepted and one byte more is refused, in one piece or
  // in many. The 20,480 case has its bound used up after four chunks of 4,096 with no end of head
  // in sight; the last one offers far more in a single chunk than the reader may take.
  const struct {
    std::size_t head_bytes;
    std::size_t chunk;
    ReadEnd end;
  } cases[] = {
      {1'000, 1'000, ReadEnd::Read},       {16'384, 16'384, ReadEnd::Read},
      {16'384, 1, ReadEnd::Read},          {16'384, 4'096, ReadEnd::Read},
      {16'385, 16'385, ReadEnd::HeadTooLarge}, {16'385, 7, ReadEnd::HeadTooLarge},
      {20'480, 4'096, ReadEnd::HeadTooLarge},  {100'000, 65'536, ReadEnd::HeadTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.head_bytes) + " in chunks of " + std::to_string(c.chunk));
    ScriptedStream stream(chunks_of(head_of(c.head_bytes), c.chunk));
    RequestReader reader;
    EXPECT_EQ(head(reader, stream), c.end);
    // Nothing is read past the bound before the head is whole.
    EXPECT_LE(stream.read(), 16'384u);
    // Only the refused heads have a status to answer with, 431; a head that was read has none.
    EXPECT_EQ(refusal_status(c.end), c.end == ReadEnd::Read ? std::nullopt : std::optional<unsigned>(431));
  }
}

TEST_F(HttpReaderTest, TheHeadGivesMethodTargetAndHeadersInLowerCase) {
  // The head is split between two chunks, and the second also brings "hel", the first three of the
  // five body bytes, so the body has to be put together from bytes on both sides of a read.
  ScriptedStream stream({"PUT /beacon/k HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nX-Twice: one\r\n",
                         "x-twice: two\r\n\r\nhel", "lo"});
  RequestReader reader;
  ASSERT_EQ(head(reader, stream), ReadEnd::Read);
  EXPECT_EQ(reader.request().method, "PUT");
  EXPECT_EQ(reader.request().target, "/beacon/k");
  EXPECT_EQ(reader.request().header("host"), "x");
  // Of a repeated header, the lookup gives the first value, while the map keeps both, under one
  // lower-case name.
  EXPECT_EQ(reader.request().header("x-twice"), "one");
  EXPECT_EQ(reader.request().headers.count("x-twice"), 2u);
  EXPECT_EQ(reader.request().header("missing"), std::nullopt);
  EXPECT_EQ(reader.announced_length(), 5u);
  // Reading the head leaves the body empty even though some of its bytes came in the same chunk;
  // read_body fills it.
  EXPECT_TRUE(reader.request().body.empty());
  ASSERT_EQ(body(reader, stream), ReadEnd::Read);
  EXPECT_EQ(std::string(reader.request().body.begin(), reader.request().body.end()), "hello");
}

TEST_F(HttpReaderTest, BodiesAreBoundedBeforeTheyAreRead) {
  const HttpLimits limits{.head = 16 * 1024, .body = 1072};
  // An announced length is judged from the head, so 1,073 bytes against a bound of 1,072 fail
  // there. A chunked PUT announces no total, so its head passes and the body fails: two chunks of
  // hex 400, 1,024 bytes each, make 2,048. The chunk of size ffffffffff fails although none of its
  // data ever comes. Where the head is refused, the `body` column is only a filler and is not
  // compared.
  const struct {
    const char* what;
    std::vector<std::string> chunks;
    ReadEnd head;
    ReadEnd body;  // after a head that was read
    std::string got;
  } cases[] = {
      {"a GET that announces a body", {"GET /k HTTP/1.1\r\ncontent-length: 1000000000000\r\n\r\n", std::string(4096, '\0')},
       ReadEnd::UnwantedBody, ReadEnd::Read, ""},
      {"a GET that announces a small one", {"GET /k HTTP/1.1\r\ncontent-length: 1\r\n\r\nx"}, ReadEnd::UnwantedBody,
       ReadEnd::Read, ""},
      {"a HEAD with chunks", {"HEAD /k HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"},
       ReadEnd::UnwantedBody, ReadEnd::Read, ""},
      {"a GET with an empty body", {"GET /k HTTP/1.1\r\ncontent-length: 0\r\n\r\n"}, ReadEnd::Read, ReadEnd::Read, ""},
      {"a PUT longer than the bound", {"PUT /k HTTP/1.1\r\ncontent-length: 1073\r\n\r\n", std::string(1073, 'x')},
       ReadEnd::BodyTooLarge, ReadEnd::Read, ""},
      {"a PUT of the bound", {"PUT /k HTTP/1.1\r\ncontent-length: 1072\r\n\r\n", std::string(1072, 'x')}, ReadEnd::Read,
       ReadEnd::Read, std::string(1072, 'x')},
      {"chunks within the bound", {"PUT /k HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n", "2\r\nde\r\n0\r\n\r\n"},
       ReadEnd::Read, ReadEnd::Read, "abcde"},
      {"chunks past the bound",
       {"PUT /k HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'x') + "\r\n",
        "400\r\n" + std::string(1024, 'y') + "\r\n0\r\n\r\n"},
       ReadEnd::Read, ReadEnd::BodyTooLarge, ""},
      {"a chunk that announces ever so much", {"PUT /k HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\nffffffffff\r\n"},
       ReadEnd::Read, ReadEnd::BodyTooLarge, ""},
      {"a body cut short", {"PUT /k HTTP/1.1\r\ncontent-length: 10\r\n\r\nabc"}, ReadEnd::Read, ReadEnd::Closed, ""},
      {"no HTTP at all", {"\x16\x03\x01 hello, this is TLS\r\n\r\n"}, ReadEnd::Malformed, ReadEnd::Read, ""},
      {"another version", {"GET / HTTP/2.0\r\n\r\n"}, ReadEnd::Malformed, ReadEnd::Read, ""},
      {"a head cut short", {"GET / HTTP/1.1\r\nhost: x\r\n"}, ReadEnd::Closed, ReadEnd::Read, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new stream and reader for each case, so no bytes left over from one can reach the next.
    ScriptedStream stream(c.chunks);
    RequestReader reader(limits);
    const auto head_end = head(reader, stream);
    EXPECT_EQ(head_end, c.head);
    if (head_end != ReadEnd::Read) {
      // Refused from the head: what the body would have been is not read.
      EXPECT_LE(stream.read(), c.chunks.front().size());
      // read_body is only for a head that was read, so a refused case ends here.
      continue;
    }
    EXPECT_EQ(body(reader, stream), c.body);
    // The content is compared only for a body that was read whole; one that was refused or cut
    // short promises nothing about what it holds.
    if (c.body == ReadEnd::Read) {
      EXPECT_EQ(std::string(reader.request().body.begin(), reader.request().body.end()), c.got);
    }
  }
  EXPECT_EQ(refusal_status(ReadEnd::BodyTooLarge), 413u);
  EXPECT_EQ(refusal_status(ReadEnd::UnwantedBody), 400u);
  EXPECT_EQ(refusal_status(ReadEnd::Malformed), 400u);
  // A connection that ended early gets no status, unlike the refusals above.
  EXPECT_EQ(refusal_status(ReadEnd::Closed), std::nullopt);
}

TEST_F(HttpReaderTest, AHeadReadAloneKeepsTheBytesAfterIt) {
  // An upgrade whose client sent its first frame with the request.
  const std::string head_text = "GET /relay HTTP/1.1\r\nupgrade: websocket\r\nconnection: Upgrade\r\n\r\n";
  ScriptedStream stream({head_text + "\x82\x05hello", "more"});
  RequestReader reader;
  ASSERT_EQ(head(reader, stream), ReadEnd::Read);
  EXPECT_EQ(reader.request().header("upgrade"), "websocket");
  // The leftover is what came in the same read as the end of the head. "more" is not in it, which
  // shows that the reader did not read again once the head was whole.
  const auto rest = reader.take_leftover();
  EXPECT_EQ(std::string(rest.begin(), rest.end()), "\x82\x05hello");
  // Taking the leftover empties it, so the same bytes cannot be handed on twice.
  EXPECT_TRUE(reader.take_leftover().empty());
}

}  // namespace
}  // namespace servers
