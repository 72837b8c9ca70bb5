#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harness.hpp"
#include "lossy_socket.hpp"
#include "rebinding_socket.hpp"

namespace quic::test {
namespace {

// 64 MiB each way; under the sanitizers (about ten times slower) a quarter of that, so the
// suite stays quick. A plain build runs the full size.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStreamBytes = 16 * 1024 * 1024;
#else
constexpr std::size_t kStreamBytes = 64 * 1024 * 1024;
#endif

// A deterministic pattern, so corruption anywhere shows.
std::uint8_t pattern(std::uint64_t i, std::uint8_t salt) {
  return static_cast<std::uint8_t>((i * 131 + (i >> 11) + salt) & 0xff);
}

boost::asio::awaitable<void> send_pattern(SendStream& s, std::size_t total, std::uint8_t salt) {
  std::vector<std::uint8_t> buf(256 * 1024);
  std::size_t sent = 0;
  while (sent < total) {
    std::size_t n = std::min(buf.size(), total - sent);
    for (std::size_t i = 0; i < n; ++i) buf[i] = pattern(sent + i, salt);
    auto r = co_await s.write_all({buf.data(), n});
    if (!r) throw std::runtime_error("write: " + r.error().to_string());
    sent += n;
  }
  auto f = s.finish();
  if (!f) throw std::runtime_error("finish: " + f.error().to_string());
}

// Reads to the end; returns the number of bytes that matched the pattern in order.
boost::asio::awaitable<std::size_t> check_pattern(RecvStream& r, std::uint8_t salt) {
  std::vector<std::uint8_t> buf(100'000);
  std::size_t got = 0;
  for (;;) {
    auto n = co_await r.read_some(buf);
    if (!n) throw std::runtime_error("read: " + n.error().to_string());
    if (!n.value()) co_return got;
    for (std::size_t i = 0; i < *n.value(); ++i) {
      if (buf[i] != pattern(got + i, salt))
        throw std::runtime_error("corrupt byte at " + std::to_string(got + i));
    }
    got += *n.value();
  }
}

boost::asio::awaitable<std::pair<std::size_t, std::size_t>> exchange(Connection client, Connection server,
                                                                     std::size_t total) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto opened = co_await client.open_bi();
  if (!opened) throw std::runtime_error(opened.error().to_string());
  // The peer learns of a stream when data arrives on it: write first, then accept.
  std::size_t server_got = 0, client_got = 0;
  int done = 0;
  std::exception_ptr failure;
  auto finish = [&](std::exception_ptr e) {
    if (e && !failure) failure = e;
    ++done;
  };
  auto& cs = *opened;
  boost::asio::co_spawn(ex, send_pattern(cs.send, total, 1), finish);
  auto accepted = co_await server.accept_bi();
  if (!accepted) throw std::runtime_error(accepted.error().to_string());
  auto& ss = *accepted;
  boost::asio::co_spawn(ex, send_pattern(ss.send, total, 2), finish);
  boost::asio::co_spawn(
      ex, [&]() -> boost::asio::awaitable<void> { server_got = co_await check_pattern(ss.recv, 1); }, finish);
  boost::asio::co_spawn(
      ex, [&]() -> boost::asio::awaitable<void> { client_got = co_await check_pattern(cs.recv, 2); }, finish);
  boost::asio::steady_timer t(ex);
  while (done < 4) {
    t.expires_after(std::chrono::milliseconds(2));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::make_pair(client_got, server_got);
}

TEST(Streams, CarryDataEachWayIntact) {
  Peers p;
  p.start();
  auto [client, server] = drive(p.ioc, p.connect(p.options()));
  ASSERT_TRUE(client && server);
  constexpr std::size_t kTotal = kStreamBytes;
  auto [client_got, server_got] = drive(p.ioc, exchange(*client, *server, kTotal));
  EXPECT_EQ(client_got, kTotal);
  EXPECT_EQ(server_got, kTotal);
}

TEST(Streams, WorkWithoutSegmentationOffload) {
  Peers p;
  UdpSocketOptions plain;
  plain.allow_gso = false;
  plain.allow_gro = false;
  auto server_sock = std::move(UdpSocket::bind(p.ioc.get_executor(), kLoopback, plain).value());
  auto client_sock = std::move(UdpSocket::bind(p.ioc.get_executor(), kLoopback, plain).value());
  EXPECT_FALSE(server_sock->gso_enabled());
  EXPECT_EQ(server_sock->max_transmit_segments(), 1u);
  EXPECT_EQ(client_sock->max_receive_segments(), 1u);
  p.start(std::move(server_sock), std::move(client_sock));
  auto [client, server] = drive(p.ioc, p.connect(p.options()));
  ASSERT_TRUE(client && server);
  constexpr std::size_t kTotal = 4 * 1024 * 1024;
  auto [client_got, server_got] = drive(p.ioc, exchange(*client, *server, kTotal));
  EXPECT_EQ(client_got, kTotal);
  EXPECT_EQ(server_got, kTotal);
}

TEST(Streams, SurviveLossDuplicationAndReordering) {
  Peers p;
  auto udp = [&] { return std::move(UdpSocket::bind(p.ioc.get_executor(), kLoopback).value()); };
  auto server_sock = std::make_unique<LossySocket>(udp(), LossySocket::Rates{}, 7);
  auto client_sock = std::make_unique<LossySocket>(udp(), LossySocket::Rates{}, 11);
  auto* s_stats = server_sock.get();
  auto* c_stats = client_sock.get();
  p.start(std::move(server_sock), std::move(client_sock));
  auto [client, server] = drive(p.ioc, p.connect(p.options()));
  ASSERT_TRUE(client) << client.error().to_string();
  ASSERT_TRUE(server) << server.error().to_string();
  constexpr std::size_t kTotal = kStreamBytes;
  auto [client_got, server_got] = drive(p.ioc, exchange(*client, *server, kTotal));
  EXPECT_EQ(client_got, kTotal);
  EXPECT_EQ(server_got, kTotal);
  EXPECT_GT(s_stats->dropped + c_stats->dropped, 100u);
  EXPECT_GT(s_stats->duplicated + c_stats->duplicated, 10u);
  EXPECT_GT(s_stats->reordered + c_stats->reordered, 10u);
}

// The client's port moves while both directions are busy, as a translator's rebinding does:
// what the server still sends to the old port is lost until it follows the client.
TEST(Streams, FollowAClientWhosePortMovesMidTransfer) {
  Peers p;
  auto udp = [&] { return std::move(UdpSocket::bind(p.ioc.get_executor(), kLoopback).value()); };
  constexpr std::size_t kTotal = kStreamBytes;
  auto client_sock = std::make_unique<RebindingSocket>(udp(), udp(), kTotal / 4);
  auto* rebinding = client_sock.get();
  p.start(nullptr, std::move(client_sock));
  auto [client, server] = drive(p.ioc, p.connect(p.options()));
  ASSERT_TRUE(client && server);
  auto [client_got, server_got] = drive(p.ioc, exchange(*client, *server, kTotal));
  EXPECT_TRUE(rebinding->moved());
  EXPECT_EQ(client_got, kTotal);
  EXPECT_EQ(server_got, kTotal);
}

// A stream buffers only a little beyond what the peer's flow control lets it send: a writer
// whose peer reads nothing waits (its bytes stay with the caller, not in the connection), and
// goes on as the peer reads.
TEST(Streams, AWriterWaitsForThePeerToRead) {
  Peers p;
  TransportConfig narrow;
  narrow.stream_receive_window = 64 * 1024;
  p.start(nullptr, nullptr, narrow);
  auto [client, server] = drive(p.ioc, p.connect(p.options()));
  ASSERT_TRUE(client && server);
  auto opened = drive(p.ioc, client->open_bi());
  ASSERT_TRUE(opened);
  // Far beyond the window and what may wait ahead of it, far below the connection's send window.
  constexpr std::size_t kTotal = 4 * 1024 * 1024;
  std::vector<std::uint8_t> data(kTotal);
  for (std::size_t i = 0; i < kTotal; ++i) data[i] = pattern(i, 5);
  bool written = false;
  boost::asio::co_spawn(
      p.ioc,
      [&]() -> boost::asio::awaitable<void> {
        auto w = co_await opened->send.write_all(data);
        EXPECT_TRUE(w) << w.error().to_string();
        written = true;
        EXPECT_TRUE(opened->send.finish());
      },
      boost::asio::detached);
  auto accepted = drive(p.ioc, server->accept_bi());
  ASSERT_TRUE(accepted);
  // What the window lets through arrives and is acknowledged well within this.
  coroutine_harness::drive_for(p.ioc, std::chrono::milliseconds(200));
  EXPECT_FALSE(written);
  EXPECT_EQ(drive(p.ioc, check_pattern(accepted->recv, 5)), kTotal);
  EXPECT_TRUE(written);
}

// A stream buffers only a little that the transport has not sent, even within the peer's
// credit: while nothing the client sends arrives (so nothing is acknowledged and the
// congestion window stays shut), a write well within the peer's windows waits; once the path
// carries again, it completes and the peer reads every byte.
TEST(Streams, AWriterWaitsWhileTheTransportCannotSend) {
  Peers p;
  auto client_sock = std::make_unique<LossySocket>(
      std::move(UdpSocket::bind(p.ioc.get_executor(), kLoopback).value()), LossySocket::Rates{0, 0, 0}, 3);
  auto* path = client_sock.get();
  p.start(nullptr, std::move(client_sock));
  auto [client, server] = drive(p.ioc, p.connect(p.options()));
  ASSERT_TRUE(client && server);
  auto opened = drive(p.ioc, client->open_bi());
  ASSERT_TRUE(opened);
  // Below the peer's stream window (1.25 MB) and far below the connection's send window.
  constexpr std::size_t kTotal = 1024 * 1024;
  std::vector<std::uint8_t> data(kTotal);
  for (std::size_t i = 0; i < kTotal; ++i) data[i] = pattern(i, 6);
  // The first bytes make the stream known to the server.
  ASSERT_TRUE(drive(p.ioc, opened->send.write_all(std::span(data).first(1000))));
  auto accepted = drive(p.ioc, server->accept_bi());
  ASSERT_TRUE(accepted);
  path->muted = true;
  bool written = false;
  boost::asio::co_spawn(
      p.ioc,
      [&]() -> boost::asio::awaitable<void> {
        auto w = co_await opened->send.write_all(std::span(data).subspan(1000));
        EXPECT_TRUE(w) << w.error().to_string();
        written = true;
        EXPECT_TRUE(opened->send.finish());
      },
      boost::asio::detached);
  coroutine_harness::drive_for(p.ioc, std::chrono::milliseconds(100));
  EXPECT_FALSE(written);
  path->muted = false;
  EXPECT_EQ(drive(p.ioc, check_pattern(accepted->recv, 6)), kTotal);
  EXPECT_TRUE(written);
}

// Arriving bytes go straight into the buffer of a reader that waits. A reader whose coroutine
// ends before it runs again (here: its executor goes away) leaves what reached its buffer to the
// next read, ahead of what came later.
TEST(Streams, BytesThatReachedAReaderThatLeftAreReadNext) {
  Peers p;
  p.start();
  auto [client, server] = drive(p.ioc, p.connect(p.options()));
  ASSERT_TRUE(client && server);
  auto opened = drive(p.ioc, client->open_bi());
  ASSERT_TRUE(opened);
  // A first part makes the stream known to the server.
  const std::vector<std::uint8_t> first(1000, 0xa5);
  ASSERT_TRUE(drive(p.ioc, opened->send.write_all(first)));
  auto accepted = drive(p.ioc, server->accept_bi());
  ASSERT_TRUE(accepted);
  std::vector<std::uint8_t> got_first(first.size());
  ASSERT_TRUE(drive(p.ioc, accepted->recv.read_exact(got_first)));
  ASSERT_EQ(got_first, first);

  // More than the reader's buffer holds, so some of it waits behind what went into the buffer.
  std::vector<std::uint8_t> rest(6000);
  for (std::size_t i = 0; i < rest.size(); ++i) rest[i] = pattern(i, 9);
  {
    std::vector<std::uint8_t> buffer(2500);  // outlives the reader's coroutine
    bool returned = false;
    boost::asio::io_context elsewhere;  // runs the reader until it waits, then never again
    boost::asio::co_spawn(
        elsewhere,
        [&]() -> boost::asio::awaitable<void> {
          (void)co_await accepted->recv.read_some(buffer);
          returned = true;
        },
        boost::asio::detached);
    elsewhere.poll();
    auto send_rest = [&]() -> boost::asio::awaitable<bool> {
      auto w = co_await opened->send.write_all(rest);
      if (!w || !opened->send.finish()) co_return false;
      auto acknowledged = co_await opened->send.stopped();  // the server has taken all of it
      co_return acknowledged && !acknowledged.value();
    };
    ASSERT_TRUE(drive(p.ioc, send_rest()));
    EXPECT_FALSE(returned);
  }
  std::vector<std::uint8_t> got(rest.size());
  ASSERT_TRUE(drive(p.ioc, accepted->recv.read_exact(got)));
  EXPECT_EQ(got, rest);
  auto end = drive(p.ioc, accepted->recv.read_some(got));
  ASSERT_TRUE(end);
  EXPECT_FALSE(end.value());
}

}  // namespace
}  // namespace quic::test
