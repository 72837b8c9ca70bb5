// The relay client connection and the WebSocket under it, joined in memory to a server-role
// WebSocket: size limits of sent frames, nothing on the wire before a flush, pings answered at
// the next flush (the latest of them only), skipped messages, the end after the server's close, a
// bounded close; flushes that overlap over a stream whose writes wait; and the buffers given back
// once the WebSocket has gone idle, never those of a write under way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "coroutine_harness/runtime_test.hpp"
#include "memory_pipe.hpp"
#include "pellok_relay/client_conn.hpp"
#include "runtime/channel.hpp"
#include "runtime/select.hpp"

namespace pellok_relay {
namespace {

using Bytes = std::vector<std::uint8_t>;
using protos::OutgoingDatagrams;

pellok_base::EndpointId id_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b{};
  b.fill(seed);
  return pellok_base::SecretKey::from_bytes(b).public_key();
}

// Sized once and filled in place: appending to a short vector trips -Warray-bounds at -O3
// (docs/compiler-notes.md).
Bytes datagram_from(const pellok_base::EndpointId& src, const Bytes& body) {
  const auto key = src.bytes();
  Bytes out(1 + key.size() + 1 + body.size());
  out[0] = 6;
  std::memcpy(out.data() + 1, key.data(), key.size());
  out[1 + key.size()] = 0;
  if (!body.empty()) std::memcpy(out.data() + 2 + key.size(), body.data(), body.size());
  return out;
}

class ClientConnTest : public coroutine_harness::RuntimeTest {
 protected:
  ClientConnTest() {
    auto [a, b] = test::pipe(&shared_);
    conn_ = std::make_unique<RelayClientConn>(std::make_unique<ws::WebSocket>(std::move(a), Bytes{}, ws::Role::Client),
                                              KeyCache(128), protos::ProtocolVersion::V2);
    server_ = std::make_unique<ws::WebSocket>(std::move(b), Bytes{}, ws::Role::Server);
  }
  ~ClientConnTest() override {
    tasks_.clear();
    run();
  }

  template <class T>
  T await(runtime::Awaitable<T> op) {
    auto state = std::make_shared<std::optional<T>>();
    tasks_.push_back(runtime::spawn<void>(ex(), [](runtime::Awaitable<T> o, std::shared_ptr<std::optional<T>> s)
                                                    -> runtime::Awaitable<void> { s->emplace(co_await std::move(o)); }(
                                                        std::move(op), state)));
    run();
    if (!state->has_value()) throw std::runtime_error("still waiting");
    return std::move(**state);
  }

  // What the server reads next (a message), or none when it would wait.
  std::optional<ws::Message> server_next() {
    auto state = std::make_shared<std::optional<ws::Message>>();
    tasks_.push_back(runtime::spawn<void>(ex(), [](ws::WebSocket* s, std::shared_ptr<std::optional<ws::Message>> out)
                                                    -> runtime::Awaitable<void> {
      auto m = co_await s->next();
      if (m && *m) *out = std::move(**m);
    }(server_.get(), state)));
    run();
    if (!*state) {
      // Nothing came: stop waiting (a cancelled read takes nothing).
      tasks_.back().abort();
      run();
    }
    return *state;
  }

  void server_sends(ws::Opcode op, const Bytes& payload) {
    ASSERT_TRUE(server_->queue(op, payload));
    ASSERT_TRUE(await(server_->flush()));
  }

  std::shared_ptr<test::PipeShared> shared_;
  std::unique_ptr<RelayClientConn> conn_;
  std::unique_ptr<ws::WebSocket> server_;
  std::vector<runtime::Task<void>> tasks_;
};

Datagrams datagrams(std::size_t n, std::optional<std::uint16_t> segment = std::nullopt) {
  Datagrams d;
  d.segment_size = segment;
  d.contents = SharedBytes(Bytes(n, 0xab));
  return d;
}

TEST_F(ClientConnTest, SentFramesAreBoundedAndWaitForTheFlush) {
  const auto dest = id_of(1);
  struct Case {
    std::size_t bytes;
    std::optional<std::uint16_t> segment;
    std::optional<SendErrc> error;
    std::size_t size;
  };
  const Case cases[] = {
      {65502, std::nullopt, std::nullopt, 65536}, {65503, std::nullopt, SendErrc::ExceedsMaxPacketSize, 65537},
      {65500, 1200, std::nullopt, 65536},         {65501, 1200, SendErrc::ExceedsMaxPacketSize, 65537},
      {0, std::nullopt, SendErrc::EmptyPacket, 0}, {0, 1200, SendErrc::EmptyPacket, 0},
  };
  std::size_t queued = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto r = conn_->send(OutgoingDatagrams{dest, datagrams(c.bytes, c.segment)});
    if (!c.error) {
      EXPECT_TRUE(r);
      ++queued;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*c.error));
    if (c.size != 0) {
      EXPECT_EQ(r.error().to_string(), "Exceeds max packet size (65536): " + std::to_string(c.size));
    }
  }
  EXPECT_EQ(conn_->send(OutgoingDatagrams{dest, datagrams(0)}).error().to_string(), "Attempted to send empty packet");
  EXPECT_EQ(shared_->writes[0], 0u) << "nothing is written before the flush";
  ASSERT_TRUE(await(conn_->flush()));
  EXPECT_EQ(shared_->writes[0], 1u) << "the whole queue goes out in one write";
  for (std::size_t i = 0; i < queued; ++i) {
    auto m = server_next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload.size(), 65536u);
  }
}

TEST_F(ClientConnTest, ReceivesFramesSkipsOtherMessagesAndAnswersPings) {
  const auto src = id_of(2);
  ASSERT_TRUE(server_->queue(ws::Opcode::Text, Bytes{'x'}));
  ASSERT_TRUE(server_->queue(ws::Opcode::Ping, Bytes{4, 5, 6}));
  ASSERT_TRUE(server_->queue(ws::Opcode::Binary, datagram_from(src, {1, 2, 3})));
  ASSERT_TRUE(server_->queue(ws::Opcode::Binary, Bytes{4}));  // a client frame type: refused
  ASSERT_TRUE(server_->queue(ws::Opcode::Binary, datagram_from(src, {9})));
  ASSERT_TRUE(await(server_->flush()));

  auto first = await(conn_->recv());
  ASSERT_TRUE(first && *first);
  const auto& d = std::get<protos::IncomingDatagrams>(**first);
  EXPECT_EQ(d.source_id, src);
  EXPECT_EQ(Bytes(d.datagrams.contents.span().begin(), d.datagrams.contents.span().end()), (Bytes{1, 2, 3}));
  auto refused = await(conn_->recv());
  ASSERT_TRUE(refused && !*refused);
  EXPECT_TRUE(refused->error().is(RecvErrc::Protocol));
  EXPECT_EQ(refused->error().to_string(), "RecvError::Protocol");
  auto after = await(conn_->recv());
  ASSERT_TRUE(after && *after) << "the connection stays usable after a frame that does not decode";

  // The pong goes out with the next flush, with the ping's payload.
  EXPECT_FALSE(server_next());
  ASSERT_TRUE(await(conn_->flush()));
  auto pong = server_next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, ws::Opcode::Pong);
  EXPECT_EQ(Bytes(pong->payload.span().begin(), pong->payload.span().end()), (Bytes{4, 5, 6}));
}

TEST_F(ClientConnTest, OnlyTheLatestPingIsAnsweredAndBeforeTheClose) {
  // Pings that come faster than the client flushes leave one pong, the latest ping's: the
  // outbox does not grow with them.
  const auto src = id_of(4);
  for (std::uint16_t i = 0; i < 2000; ++i) {
    ASSERT_TRUE(server_->queue(ws::Opcode::Ping,
                               Bytes{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}));
  }
  ASSERT_TRUE(server_->queue(ws::Opcode::Binary, datagram_from(src, {1})));
  ASSERT_TRUE(await(server_->flush()));
  auto frame = await(conn_->recv());
  ASSERT_TRUE(frame && *frame);
  ASSERT_TRUE(await(conn_->flush()));
  auto pong = server_next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, ws::Opcode::Pong);
  EXPECT_EQ(Bytes(pong->payload.span().begin(), pong->payload.span().end()), (Bytes{0x07, 0xcf}));
  EXPECT_FALSE(server_next()) << "one pong for 2000 pings";

  // A ping answered after the client began to close: its pong goes out before the close.
  ASSERT_TRUE(server_->queue(ws::Opcode::Ping, Bytes{9}));
  ASSERT_TRUE(server_->queue(ws::Opcode::Binary, datagram_from(src, {2})));
  ASSERT_TRUE(await(server_->flush()));
  frame = await(conn_->recv());
  ASSERT_TRUE(frame && *frame);
  conn_->websocket().queue_close(1000);
  ASSERT_TRUE(await(conn_->flush()));
  pong = server_next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, ws::Opcode::Pong);
  auto close = server_next();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, ws::Opcode::Close);
}

TEST_F(ClientConnTest, TryRecvTakesOnlyFramesAlreadyRead) {
  const auto src = id_of(3);
  EXPECT_FALSE(conn_->try_recv()) << "nothing read yet";
  // One write: the client's first read takes all of it.
  ASSERT_TRUE(server_->queue(ws::Opcode::Binary, datagram_from(src, {1})));
  ASSERT_TRUE(server_->queue(ws::Opcode::Ping, Bytes{7}));
  ASSERT_TRUE(server_->queue(ws::Opcode::Binary, datagram_from(src, {2})));
  ASSERT_TRUE(server_->queue(ws::Opcode::Binary, Bytes{4}));  // a client frame type: refused
  ASSERT_TRUE(await(server_->flush()));

  auto body = [](const std::optional<diagnostics::Result<protos::RelayToClientMessage>>& frame) {
    const auto& d = std::get<protos::IncomingDatagrams>(**frame).datagrams.contents.span();
    return Bytes(d.begin(), d.end());
  };
  auto first = await(conn_->recv());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(body(first), Bytes{1});
  auto second = conn_->try_recv();
  ASSERT_TRUE(second && *second && **second) << "the ping is skipped, the next datagram taken";
  EXPECT_EQ(body(*second), Bytes{2});
  auto refused = conn_->try_recv();
  ASSERT_TRUE(refused && *refused && !**refused);
  EXPECT_TRUE((*refused)->error().is(RecvErrc::Protocol));
  EXPECT_FALSE(conn_->try_recv()) << "all that was read is taken";

  // Half a frame is not a frame; the rest completes it.
  const Bytes whole = datagram_from(src, {5, 6, 7});
  ASSERT_TRUE(server_->queue(ws::Opcode::Binary, whole));
  ASSERT_TRUE(await(server_->flush()));
  auto& wire = shared_->bytes[0];
  const Bytes rest(wire.begin() + 4, wire.end());
  wire.erase(wire.begin() + 4, wire.end());
  auto waiting = runtime::spawn<void>(ex(), [](RelayClientConn* c) -> runtime::Awaitable<void> {
    auto none = co_await c->recv();
    (void)none;
  }(conn_.get()));
  run();
  EXPECT_FALSE(waiting.is_finished());
  waiting.abort();
  run();
  EXPECT_FALSE(conn_->try_recv()) << "four bytes of a frame read";
  wire.insert(wire.end(), rest.begin(), rest.end());
  auto completed = await(conn_->recv());
  ASSERT_TRUE(completed && *completed) << "the aborted read lost nothing";
  EXPECT_EQ(body(completed), (Bytes{5, 6, 7}));

  // The end of the stream, once read, is what try_recv() reports too.
  server_->queue_close(1000);
  ASSERT_TRUE(await(server_->flush()));
  EXPECT_FALSE(await(conn_->recv()).has_value());
  auto end = conn_->try_recv();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST_F(ClientConnTest, ServerCloseEndsTheStreamAndRefusesSends) {
  server_->queue_close(1000);
  ASSERT_TRUE(await(server_->flush()));
  auto end = await(conn_->recv());
  EXPECT_FALSE(end.has_value());
  auto r = conn_->send(protos::Ping{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(SendErrc::StreamError));
  EXPECT_EQ(r.error().to_string(), "Stream error");
}

TEST_F(ClientConnTest, OversizedMessagesAreRefusedFromTheirHeader) {
  // The server announces 2 MiB but sends only the header: the client refuses without waiting.
  ASSERT_TRUE(server_->queue_with(ws::Opcode::Binary, 2 * 1024 * 1024, [](std::span<std::uint8_t>) {}));
  auto announced = await(server_->flush());
  ASSERT_TRUE(announced);
  auto r = await(conn_->recv());
  ASSERT_TRUE(r && !*r);
  EXPECT_TRUE(r->error().is(RecvErrc::StreamError));
  EXPECT_TRUE(r->error().has_cause(ws::WebSocketErrc::MessageTooLarge));
}

TEST_F(ClientConnTest, CloseWaitsForTheServerOnlySoLong) {
  auto closing = runtime::spawn<diagnostics::Result<void>>(ex(), conn_->close(std::chrono::seconds(1)));
  run();
  auto m = server_next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->opcode, ws::Opcode::Close);
  EXPECT_EQ(m->close_code, 1000);
  EXPECT_FALSE(closing.is_finished()) << "waits for the server's close";
  advance(std::chrono::seconds(1));
  EXPECT_TRUE(closing.is_finished()) << "but not for ever";
}

TEST(WebSocketTest, FragmentsAreJoinedAndProtocolBreachesRefused) {
  boost::asio::io_context io;
  runtime::ManualClock clock;
  runtime::ScopedClock scoped(clock);
  struct Case {
    const char* what;
    Bytes wire;  // raw bytes from the server
    std::optional<Bytes> message;
    std::optional<ws::WebSocketErrc> error;
  };
  const Case cases[] = {
      {"two fragments", {0x02, 0x02, 'a', 'b', 0x80, 0x01, 'c'}, Bytes{'a', 'b', 'c'}, {}},
      {"a masked frame", {0x82, 0x81, 1, 2, 3, 4, 5}, {}, ws::WebSocketErrc::Protocol},
      {"reserved bits", {0xc2, 0x00}, {}, ws::WebSocketErrc::Protocol},
      {"unknown opcode", {0x83, 0x00}, {}, ws::WebSocketErrc::Protocol},
      {"a stray continuation", {0x80, 0x00}, {}, ws::WebSocketErrc::Protocol},
      {"a fragmented ping", {0x09, 0x00}, {}, ws::WebSocketErrc::Protocol},
      {"text that is not UTF-8", {0x81, 0x01, 0xff}, {}, ws::WebSocketErrc::Protocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<test::PipeShared> shared;
    auto [a, b] = test::pipe(&shared);
    ws::WebSocket client(std::move(a), Bytes{}, ws::Role::Client);
    shared->bytes[0].insert(shared->bytes[0].end(), c.wire.begin(), c.wire.end());
    std::optional<diagnostics::Result<std::optional<ws::Message>>> got;
    auto t = runtime::spawn<void>(io.get_executor(), [](ws::WebSocket* w, auto* out) -> runtime::Awaitable<void> {
      out->emplace(co_await w->next());
    }(&client, &got));
    runtime::run_until_idle(io);
    ASSERT_TRUE(got);
    if (c.message) {
      ASSERT_TRUE(*got && **got);
      EXPECT_EQ(Bytes((**got)->payload.span().begin(), (**got)->payload.span().end()), *c.message);
    } else {
      ASSERT_FALSE(*got);
      EXPECT_TRUE(got->error().is(*c.error)) << got->error().report();
    }
  }
}

// A stream whose read, once waiting, ignores cancellation and completes when bytes are
// delivered: as a socket read does whose bytes were already on their way when it was cancelled.
class LateStream final : public pellok_http::ByteStream {
 public:
  runtime::Awaitable<diagnostics::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    if (bytes_.empty()) {
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
          [this](auto handler) {
            ex_ = boost::asio::get_associated_executor(handler);
            parked_.emplace(std::move(handler));
          },
          boost::asio::use_awaitable);
    }
    const std::size_t n = std::min(buffer.size(), bytes_.size());
    std::copy_n(bytes_.begin(), n, buffer.begin());
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  runtime::Awaitable<diagnostics::Result<void>> write_all(pellok_http::ConstBuffers) override {
    co_return diagnostics::Result<void>{};
  }
  runtime::Awaitable<diagnostics::Result<void>> shutdown() override { co_return diagnostics::Result<void>{}; }
  void close() override {}
  std::optional<pellok_http::Endpoint> local_endpoint() const override { return std::nullopt; }

  bool waiting() const { return parked_.has_value(); }
  // The bytes arrive; the waiting read completes with them.
  void deliver(Bytes bytes) {
    bytes_ = std::move(bytes);
    boost::asio::post(ex_, [h = std::move(*parked_)]() mutable { std::move(h)(); });
    parked_.reset();
  }

 private:
  Bytes bytes_;
  std::optional<boost::asio::any_completion_handler<void()>> parked_;
  boost::asio::any_io_executor ex_;
};

TEST(WebSocketTest, AMessageWhoseBytesArriveAfterItsReadLostASelectIsKept) {
  boost::asio::io_context io;
  runtime::ManualClock clock;
  runtime::ScopedClock scoped(clock);
  auto stream = std::make_unique<LateStream>();
  auto* late = stream.get();
  ws::WebSocket client(std::move(stream), Bytes{}, ws::Role::Client);
  auto [gate_tx, gate_rx] = runtime::channel<int>(1);
  std::optional<std::size_t> winner;
  auto t = runtime::spawn<void>(io.get_executor(), [](ws::WebSocket* w, runtime::Receiver<int>* gate,
                                                      std::optional<std::size_t>* out) -> runtime::Awaitable<void> {
    auto r = co_await runtime::select_biased(w->next(), gate->recv());
    out->emplace(r.index());
  }(&client, &gate_rx, &winner));
  runtime::run_until_idle(io);
  ASSERT_TRUE(late->waiting());
  // The other branch wins; the read cannot be called back and ends only when its bytes come.
  ASSERT_EQ(gate_tx.try_send(1), runtime::TrySend::Sent);
  runtime::run_until_idle(io);
  EXPECT_FALSE(winner) << "the select waits for its loser";
  late->deliver({0x82, 0x03, 'a', 'b', 'c'});
  runtime::run_until_idle(io);
  ASSERT_EQ(winner, std::optional<std::size_t>(1));
  // The message those bytes finished went to no one: the next call has it.
  auto next = client.try_next();
  ASSERT_TRUE(next && *next && **next) << "the message was lost with the select's loser";
  EXPECT_EQ(Bytes((**next)->payload.span().begin(), (**next)->payload.span().end()), (Bytes{'a', 'b', 'c'}));
}

// A stream that is only written to, keeping what reaches it on `wire`; reading it ends at once.
class WireStream : public pellok_http::ByteStream {
 public:
  runtime::Awaitable<diagnostics::Result<std::size_t>> read_some(std::span<std::uint8_t>) override {
    co_return std::size_t{0};
  }
  runtime::Awaitable<diagnostics::Result<void>> shutdown() override { co_return diagnostics::Result<void>{}; }
  void close() override {}
  std::optional<pellok_http::Endpoint> local_endpoint() const override { return std::nullopt; }

  Bytes wire;
};

// A stream that takes at most `limit` bytes a time without waiting and all of a write_all.
class ShortStream final : public WireStream {
 public:
  explicit ShortStream(std::size_t limit) : limit_(limit) {}
  runtime::Awaitable<diagnostics::Result<void>> write_all(pellok_http::ConstBuffers buffers) override {
    ++write_alls;
    for (const auto& b : buffers) wire.insert(wire.end(), b.begin(), b.end());
    co_return diagnostics::Result<void>{};
  }
  diagnostics::Result<std::size_t> try_write(std::span<const std::uint8_t> bytes) override {
    const std::size_t n = std::min(limit_, bytes.size());
    wire.insert(wire.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  int write_alls = 0;

 private:
  std::size_t limit_;
};

TEST(WebSocketTest, FlushingWithoutWaitingWritesWhatTheStreamTakesAndFlushTheRest) {
  boost::asio::io_context io;
  runtime::ManualClock clock;
  runtime::ScopedClock scoped(clock);
  auto stream = std::make_unique<ShortStream>(300);
  auto* wire = stream.get();
  ws::WebSocket client(std::move(stream), Bytes{}, ws::Role::Client);
  const Bytes first(200, 0x11), second(500, 0x22), third(10, 0x33);
  ASSERT_TRUE(client.queue(ws::Opcode::Binary, first));
  ASSERT_TRUE(client.queue(ws::Opcode::Binary, second));
  auto once = client.try_flush();
  ASSERT_TRUE(once);
  EXPECT_FALSE(*once) << "300 of about 710 bytes went";
  ASSERT_TRUE(client.try_flush());
  ASSERT_TRUE(client.queue(ws::Opcode::Binary, third));
  std::optional<diagnostics::Result<void>> flushed;
  auto t = runtime::spawn<void>(io.get_executor(), [](ws::WebSocket* w, auto* out) -> runtime::Awaitable<void> {
    out->emplace(co_await w->flush());
  }(&client, &flushed));
  runtime::run_until_idle(io);
  ASSERT_TRUE(flushed && *flushed);
  EXPECT_EQ(wire->write_alls, 1);
  // Everything written is empty; a small frame goes out at once.
  auto empty = client.try_flush();
  ASSERT_TRUE(empty && *empty);
  ASSERT_TRUE(client.queue(ws::Opcode::Binary, third));
  auto small = client.try_flush();
  ASSERT_TRUE(small && *small);
  EXPECT_EQ(wire->write_alls, 1);
  // The server reads the four messages whole and in order.
  std::shared_ptr<test::PipeShared> shared;
  auto [a, b] = test::pipe(&shared);
  ws::WebSocket server(std::move(b), Bytes{}, ws::Role::Server);
  shared->bytes[1].insert(shared->bytes[1].end(), wire->wire.begin(), wire->wire.end());
  std::vector<Bytes> got;
  auto r = runtime::spawn<void>(io.get_executor(), [](ws::WebSocket* s, std::vector<Bytes>* out) -> runtime::Awaitable<void> {
    for (int i = 0; i < 4; ++i) {
      auto m = co_await s->next();
      if (!m || !*m) co_return;
      out->emplace_back((*m)->payload.span().begin(), (*m)->payload.span().end());
    }
  }(&server, &got));
  runtime::run_until_idle(io);
  EXPECT_EQ(got, (std::vector<Bytes>{first, second, third, third}));
}

// A stream whose writes wait until the test lets each go, and read the caller's bytes only then,
// as a socket reads them while its write is in progress.
class GatedStream final : public WireStream {
 public:
  runtime::Awaitable<diagnostics::Result<void>> write_all(pellok_http::ConstBuffers buffers) override {
    const std::size_t ticket = started++;
    most_at_once = std::max(most_at_once, ++writing);
    co_await gate_.wait_until([this, ticket] { return released > ticket; });
    for (const auto& b : buffers) wire.insert(wire.end(), b.begin(), b.end());
    --writing;
    co_return diagnostics::Result<void>{};
  }

  // Lets the next waiting write go.
  void release() {
    ++released;
    gate_.notify_all();
  }

  std::size_t started = 0;
  std::size_t released = 0;
  int writing = 0;
  int most_at_once = 0;

 private:
  runtime::Notify gate_;
};

TEST(WebSocketTest, FlushesCalledTogetherTakeTurnsOverAStreamThatWaits) {
  boost::asio::io_context io;
  runtime::ManualClock clock;
  runtime::ScopedClock scoped(clock);
  auto stream = std::make_unique<GatedStream>();
  auto* gated = stream.get();
  ws::WebSocket socket(std::move(stream), Bytes{}, ws::Role::Server);
  // Frames so large that the buffers holding them are given back after their flush.
  const Bytes first(3 << 20, 0x11), second(3 << 20, 0x22), third(100, 0x33);
  auto flush = [&](std::optional<diagnostics::Result<void>>* out) {
    return runtime::spawn<void>(io.get_executor(),
                                [](ws::WebSocket* w, auto* result) -> runtime::Awaitable<void> {
                                  result->emplace(co_await w->flush());
                                }(&socket, out));
  };
  std::optional<diagnostics::Result<void>> a, b, c;
  ASSERT_TRUE(socket.queue(ws::Opcode::Binary, first));
  auto ta = flush(&a);
  runtime::run_until_idle(io);
  ASSERT_EQ(gated->started, 1u);
  ASSERT_TRUE(socket.queue(ws::Opcode::Binary, second));
  auto tb = flush(&b);
  runtime::run_until_idle(io);
  EXPECT_EQ(gated->started, 1u) << "a second write began while the first was under way";
  ASSERT_TRUE(socket.queue(ws::Opcode::Binary, third));
  // A flush cancelled while it waits for its turn takes nothing with it.
  auto tc = flush(&c);
  runtime::run_until_idle(io);
  tc.abort();
  runtime::run_until_idle(io);
  EXPECT_TRUE(tc.is_finished());
  EXPECT_FALSE(c);
  for (int i = 0; i < 3 && !(a && b); ++i) {
    gated->release();
    runtime::run_until_idle(io);
  }
  ASSERT_TRUE(a && *a);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(gated->most_at_once, 1);
  EXPECT_EQ(gated->started, 2u) << "the second flush wrote what was queued while it waited";

  // The wire holds the three messages whole and in order.
  std::shared_ptr<test::PipeShared> shared;
  auto [near, far] = test::pipe(&shared);
  ws::WebSocket client(std::move(near), Bytes{}, ws::Role::Client,
                       ws::WebSocketSettings{.max_message_size = 4 << 20});
  shared->bytes[0].insert(shared->bytes[0].end(), gated->wire.begin(), gated->wire.end());
  std::vector<Bytes> got;
  auto r = runtime::spawn<void>(
      io.get_executor(), [](ws::WebSocket* w, std::vector<Bytes>* out) -> runtime::Awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          auto m = co_await w->next();
          if (!m || !*m) co_return;
          out->emplace_back((*m)->payload.span().begin(), (*m)->payload.span().end());
        }
      }(&client, &got));
  runtime::run_until_idle(io);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0] == first && got[1] == second && got[2] == third);
}

// Takes every write whole and at once, and keeps a buffer as large as the largest it took, as
// TLS keeps its ciphertext, until it is given back.
class KeepingStream final : public WireStream {
 public:
  runtime::Awaitable<diagnostics::Result<void>> write_all(pellok_http::ConstBuffers buffers) override {
    for (const auto& b : buffers) (void)try_write(b);
    co_return diagnostics::Result<void>{};
  }
  diagnostics::Result<std::size_t> try_write(std::span<const std::uint8_t> bytes) override {
    wire.insert(wire.end(), bytes.begin(), bytes.end());
    kept = std::max(kept, bytes.size());
    return bytes.size();
  }
  std::size_t give_back_buffers() override { return std::exchange(kept, 0); }

  std::size_t kept = 0;
};

class WebSocketBuffersTest : public coroutine_harness::RuntimeTest {};

TEST_F(WebSocketBuffersTest, WhatABurstGrewIsGivenBackOnceASecondPassesWithoutAWrite) {
  auto stream = std::make_unique<KeepingStream>();
  auto* keeping = stream.get();
  ws::WebSocket socket(std::move(stream), Bytes{}, ws::Role::Server);
  auto idle = [&](std::optional<std::size_t>* out) {
    return runtime::spawn<void>(
        ex(), [](ws::WebSocket* w, std::optional<std::size_t>* given) -> runtime::Awaitable<void> {
          given->emplace(co_await w->give_back_when_idle(std::chrono::seconds(1)));
        }(&socket, out));
  };
  // 192 KiB in four frames, all taken at once.
  const Bytes frame(48 * 1024, 0x5a);
  auto send = [&](int frames) {
    for (int i = 0; i < frames; ++i) ASSERT_TRUE(socket.queue(ws::Opcode::Binary, frame));
    auto sent = socket.try_flush();
    ASSERT_TRUE(sent && *sent);
  };
  send(4);
  std::optional<std::size_t> first, second;
  auto t1 = idle(&first);
  run();
  advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(first);
  advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(first);
  EXPECT_GE(*first, 2 * 4 * frame.size()) << "the outbox and the stream's buffer";
  EXPECT_EQ(keeping->kept, 0u);
  EXPECT_EQ(socket.give_back_buffers(), 0u) << "nothing is kept any more";

  // Writes less than a second apart keep the buffers; they go within two seconds of the last,
  // and the bytes went out as they were queued.
  auto t2 = idle(&second);
  run();
  for (int i = 0; i < 3; ++i) {
    send(1);
    advance(std::chrono::milliseconds(600));
  }
  EXPECT_FALSE(second);
  for (int i = 0; i < 14 && !second; ++i) advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(second);
  EXPECT_GE(*second, 2 * frame.size());
  ASSERT_EQ(keeping->wire.size(), 7 * (4 + frame.size()));
  for (std::size_t at = 0; at < keeping->wire.size(); at += 4 + frame.size()) {
    EXPECT_TRUE(
        std::equal(frame.begin(), frame.end(), keeping->wire.begin() + static_cast<std::ptrdiff_t>(at + 4)));
  }
}

TEST_F(WebSocketBuffersTest, AFlushUnderWayAndFramesQueuedKeepTheirBuffers) {
  auto stream = std::make_unique<GatedStream>();
  auto* gated = stream.get();
  ws::WebSocket socket(std::move(stream), Bytes{}, ws::Role::Server);
  const Bytes big(256 * 1024, 0x11), small(10, 0x22);
  auto flush = [&](std::optional<diagnostics::Result<void>>* out) {
    return runtime::spawn<void>(ex(), [](ws::WebSocket* w, auto* result) -> runtime::Awaitable<void> {
      result->emplace(co_await w->flush());
    }(&socket, out));
  };
  std::optional<diagnostics::Result<void>> first, second;
  ASSERT_TRUE(socket.queue(ws::Opcode::Binary, big));
  auto t1 = flush(&first);
  run();
  ASSERT_EQ(gated->writing, 1);
  EXPECT_EQ(socket.give_back_buffers(), 0u) << "the flush under way holds its outbox";
  ASSERT_TRUE(socket.queue(ws::Opcode::Binary, small));
  EXPECT_EQ(socket.give_back_buffers(), 0u) << "a frame waits in the other";
  gated->release();
  run();
  ASSERT_TRUE(first && *first);
  auto t2 = flush(&second);
  gated->release();
  run();
  ASSERT_TRUE(second && *second);
  EXPECT_GE(socket.give_back_buffers(), big.size());
  // Both frames went out whole: the 256 KiB one with its 10-byte header first.
  ASSERT_EQ(gated->wire.size(), 10 + big.size() + 2 + small.size());
  EXPECT_TRUE(std::equal(big.begin(), big.end(), gated->wire.begin() + 10));
  EXPECT_TRUE(
      std::equal(small.begin(), small.end(), gated->wire.end() - static_cast<std::ptrdiff_t>(small.size())));
}

TEST_F(ClientConnTest, ReadChunksKeptForReuseAreGivenBackAndReadingGoesOn) {
  // A megabyte, written before the client reads, fills one read chunk after another.
  const Bytes payload(60 * 1024, 0x33);
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(server_->queue(ws::Opcode::Binary, payload));
  ASSERT_TRUE(await(server_->flush()));
  auto& socket = conn_->websocket();
  for (int i = 0; i < 16; ++i) {
    auto m = await(socket.next());
    ASSERT_TRUE(m && *m);
  }
  EXPECT_GE(socket.give_back_buffers(), 256u * 1024) << "a read chunk kept for reuse";
  EXPECT_EQ(socket.give_back_buffers(), 0u);
  auto last = await(socket.next());
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->payload.size(), payload.size());
}

TEST(WebSocketTest, AcceptKeyOfTheRfcExample) {
  EXPECT_EQ(ws::accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(ws::new_key().size(), 24u);
}

}  // namespace
}  // namespace pellok_relay
