// The stream pump over a bare QUIC connection on loopback and a local TCP
// connection or Unix stream pair; its finish wait on a manual clock.
#include <gtest/gtest.h>

#include <csignal>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>

#include "coroutine_harness/coroutine_harness.hpp"
#include "forward.hpp"
#include "local_sockets.hpp"
#include "quic_link.hpp"
#include "quic_peers.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"

namespace ambrel_core::test {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kBulk = 2 * 1024 * 1024;
#else
constexpr std::size_t kBulk = 16 * 1024 * 1024;
#endif

runtime::Awaitable<void> write_quic(quic::SendStream& s, std::size_t total, std::uint8_t salt) {
  constexpr std::size_t kChunk = 64 * 1024;
  for (std::size_t sent = 0; sent < total;) {
    auto chunk = pattern_bytes(sent, std::min(kChunk, total - sent), salt);
    auto w = co_await s.write_all(chunk);
    if (!w) throw std::runtime_error("quic write: " + w.error().to_string());
    sent += chunk.size();
  }
  auto f = s.finish();
  if (!f) throw std::runtime_error("quic finish: " + f.error().to_string());
}

// Writes until the stream fails (the other side went away) or `limit` bytes went.
runtime::Awaitable<void> write_quic_until_refused(quic::SendStream& s, std::size_t limit) {
  std::vector<std::uint8_t> chunk(64 * 1024, 0x5a);
  for (std::size_t sent = 0; sent < limit; sent += chunk.size()) {
    auto w = co_await s.write_all(chunk);
    if (!w) co_return;
  }
  auto ignored = s.finish();
  (void)ignored;
}

runtime::Awaitable<std::size_t> read_quic(quic::RecvStream& r, std::uint8_t salt) {
  std::vector<std::uint8_t> buf(64 * 1024);
  std::size_t got = 0;
  for (;;) {
    auto n = co_await r.read_some(buf);
    if (!n) throw std::runtime_error("quic read: " + n.error().to_string());
    if (!*n) co_return got;
    for (std::size_t i = 0; i < **n; ++i)
      if (buf[i] != pattern(got + i, salt)) throw std::runtime_error("corrupt byte at " + std::to_string(got + i));
    got += **n;
  }
}

// Reads to the end, whatever arrives; false when the stream failed instead of ending.
runtime::Awaitable<bool> drain_quic(quic::RecvStream& r) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (int i = 0; i < 100'000; ++i) {
    auto n = co_await r.read_some(buf);
    if (!n) co_return false;
    if (!*n) co_return true;
  }
  co_return false;
}

class ForwardPumpTest : public ::testing::TestWithParam<LocalKind> {
 protected:
  boost::asio::io_context io;
};

// The local side sends its share and closes its writing direction while the
// peer is still sending: the peer reads that share to the end, the local side
// goes on receiving until the peer finishes, and the pump ends after both.
TEST_P(ForwardPumpTest, CarriesBothWaysAndEndsWhenBothDirectionsHave) {
  QuicPeers peers(io);
  peers.connect();
  constexpr std::size_t kLocalShare = 300'001;
  auto scenario = [&]() -> runtime::Awaitable<std::pair<std::size_t, std::size_t>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto opened = co_await peers.peer_side->open_bi();
    if (!opened) throw std::runtime_error(opened.error().to_string());
    auto peer_writer = runtime::spawn<void>(ex, write_quic(opened->send, kBulk, 1));
    auto accepted = co_await peers.host_side->accept_bi();
    if (!accepted) throw std::runtime_error(accepted.error().to_string());
    auto ends = make_local_ends(io, GetParam());
    auto pump = runtime::spawn<void>(ex, forward::pump(quic_link::peer_stream(std::move(*accepted)),
                                                       std::move(ends.engine)));
    auto local_writer = runtime::spawn<void>(ex, write_local(ends.application, kLocalShare, 2));
    auto peer_reader = runtime::spawn<std::size_t>(ex, read_quic(opened->recv, 2));
    const std::size_t local_got = co_await read_local(ends.application, 1);
    co_await local_writer.join();
    co_await peer_writer.join();
    const std::size_t peer_got = co_await peer_reader.join();
    co_await pump.join();
    co_return std::make_pair(local_got, peer_got);
  };
  const auto [local_got, peer_got] = coroutine_harness::drive(io, scenario(), 120s);
  EXPECT_EQ(local_got, kBulk);
  EXPECT_EQ(peer_got, kLocalShare);
}

// SIGPIPE stays at its default: a local side that goes away in the middle of
// a transfer ends the pump, and the peer reads the end of the stream.
TEST_P(ForwardPumpTest, LocalSideGoingAwayMidTransferEndsThePump) {
  struct sigaction current{};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  ASSERT_EQ(current.sa_handler, SIG_DFL);
  QuicPeers peers(io);
  peers.connect();
  auto scenario = [&]() -> runtime::Awaitable<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto opened = co_await peers.peer_side->open_bi();
    if (!opened) throw std::runtime_error(opened.error().to_string());
    auto peer_writer = runtime::spawn<void>(ex, write_quic_until_refused(opened->send, 8 * kBulk));
    auto accepted = co_await peers.host_side->accept_bi();
    if (!accepted) throw std::runtime_error(accepted.error().to_string());
    auto ends = make_local_ends(io, GetParam());
    auto pump = runtime::spawn<void>(ex, forward::pump(quic_link::peer_stream(std::move(*accepted)),
                                                       std::move(ends.engine)));
    std::vector<std::uint8_t> some(4096);
    co_await boost::asio::async_read(ends.application, boost::asio::buffer(some), boost::asio::use_awaitable);
    ends.application.close();
    const bool ended = co_await drain_quic(opened->recv);
    co_await pump.join();
    co_return ended;
  };
  EXPECT_TRUE(coroutine_harness::drive(io, scenario(), 120s));
}

// Messages that each wait for their answer, as a terminal's keystrokes do: every answer the
// local side writes is a short read that leaves its socket empty, and must reach the peer while
// the local side writes nothing more (half of them in two parts, the second written while the
// pump may already be waiting).
TEST_P(ForwardPumpTest, CarriesEachAnswerThatTheNextMessageWaitsFor) {
  QuicPeers peers(io);
  peers.connect();
  constexpr int kMessages = 40;
  constexpr std::size_t kSize = 64;
  auto scenario = [&]() -> runtime::Awaitable<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto opened = co_await peers.peer_side->open_bi();
    if (!opened) throw std::runtime_error(opened.error().to_string());
    const auto send = [&](int m) -> runtime::Awaitable<void> {
      auto w = co_await opened->send.write_all(pattern_bytes(static_cast<std::size_t>(m) * kSize, kSize, 3));
      if (!w) throw std::runtime_error("quic write: " + w.error().to_string());
    };
    co_await send(0);  // the stream reaches the host with its first bytes
    auto accepted = co_await peers.host_side->accept_bi();
    if (!accepted) throw std::runtime_error(accepted.error().to_string());
    auto ends = make_local_ends(io, GetParam());
    auto pump = runtime::spawn<void>(ex, forward::pump(quic_link::peer_stream(std::move(*accepted)),
                                                       std::move(ends.engine)));
    int answered = 0;
    std::vector<std::uint8_t> message(kSize), answer(kSize);
    for (int m = 0; m < kMessages; ++m) {
      if (m > 0) co_await send(m);
      co_await boost::asio::async_read(ends.application, boost::asio::buffer(message), boost::asio::use_awaitable);
      const std::size_t first = m % 2 ? kSize / 2 : kSize;
      co_await boost::asio::async_write(ends.application, boost::asio::buffer(message.data(), first),
                                        boost::asio::use_awaitable);
      if (first < kSize) {
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
        co_await boost::asio::async_write(ends.application, boost::asio::buffer(message.data() + first, kSize - first),
                                          boost::asio::use_awaitable);
      }
      for (std::size_t got = 0; got < kSize;) {
        auto n = co_await opened->recv.read_some(std::span(answer).subspan(got));
        if (!n || !*n) co_return answered;
        got += **n;
      }
      if (answer != pattern_bytes(static_cast<std::size_t>(m) * kSize, kSize, 3)) co_return answered;
      ++answered;
    }
    ends.application.shutdown(forward::LocalStream::shutdown_send);
    auto fin = opened->send.finish();
    if (!fin) throw std::runtime_error("quic finish: " + fin.error().to_string());
    co_await pump.join();
    co_return answered;
  };
  EXPECT_EQ(coroutine_harness::drive(io, scenario(), 120s), kMessages);
}

INSTANTIATE_TEST_SUITE_P(LocalEnds, ForwardPumpTest, ::testing::Values(LocalKind::Tcp, LocalKind::UnixPair),
                         [](const auto& param_info) { return kind_name(param_info.param); });

// A peer stream whose finish and acknowledgement the test decides.
class HeldStream final : public forward::PeerStream {
 public:
  HeldStream(bool finish_ok, bool* finished) : finish_ok_(finish_ok), finished_(finished) {}
  forward::Awaitable<bool> send(std::span<const std::uint8_t>) override { co_return true; }
  bool finish() override {
    *finished_ = true;
    return finish_ok_;
  }
  forward::Awaitable<void> settled() override { co_await never_.wait(); }
  forward::Awaitable<std::size_t> receive(std::span<std::uint8_t>) override { co_return 0; }

 private:
  bool finish_ok_;
  bool* finished_;
  runtime::Notify never_;
};

class ForwardFinishTest : public coroutine_harness::RuntimeTest {};

TEST_F(ForwardFinishTest, OutboundWaitsTenSecondsForAPeerThatNeverTakesTheEnd) {
  const struct {
    const char* name;
    bool finish_ok;
    runtime::Duration ends_after;
  } cases[] = {
      {"finished, never acknowledged", true, 10s},
      {"cannot be finished", false, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool finished = false;
    auto pair = stream_socket_pair(ex());
    ASSERT_TRUE(pair.has_value());
    ::close(pair->application.release());  // the local end of input at once
    auto pump = runtime::spawn<void>(
        ex(), forward::pump(std::make_unique<HeldStream>(c.finish_ok, &finished), std::move(pair->engine)));
    ASSERT_TRUE(settle([&] { return finished; }));
    run();
    if (c.ends_after > 0s) {
      advance(c.ends_after - 1ms);
      EXPECT_FALSE(pump.is_finished());
      advance(1ms);
    }
    EXPECT_TRUE(pump.is_finished());
  }
}

}  // namespace
}  // namespace ambrel_core::test
