#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../src/transport_memory.hpp"
#include "harness.hpp"

namespace quic::test {
namespace {

using boost::asio::awaitable;

awaitable<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

struct Connected : ::testing::Test {
  Peers p;
  std::optional<Connection> client;
  std::optional<Connection> server;
  void SetUp() override {
    p.start();
    auto [c, s] = drive(p.ioc, p.connect(p.options()));
    ASSERT_TRUE(c && s);
    client.emplace(std::move(c.value()));
    server.emplace(std::move(s.value()));
  }
};

TEST_F(Connected, CloseCodeAndReasonReachThePeer) {
  client->close(42, "bye now");
  auto seen = drive(p.ioc, server->closed());
  EXPECT_TRUE(seen.is(Errc::ApplicationClosed));
  EXPECT_EQ(code_of(seen), 42u);
  EXPECT_EQ(reason_of(seen), "bye now");
  ASSERT_TRUE(client->close_reason());
  EXPECT_TRUE(client->close_reason()->is(Errc::LocallyClosed));
  // Nothing works on a closed connection.
  auto opened = drive(p.ioc, client->open_bi());
  EXPECT_FALSE(opened);
  EXPECT_FALSE(client->send_datagram(std::vector<std::uint8_t>(10)));
  drive(p.ioc, p.client->wait_idle(), std::chrono::seconds(10));
  EXPECT_EQ(p.client->connection_count(), 0u);
}

TEST_F(Connected, DroppingEveryHandleClosesTheConnection) {
  auto weak = client->downgrade();
  ASSERT_TRUE(weak.upgrade());
  auto stream = drive(p.ioc, client->open_bi());
  ASSERT_TRUE(stream);
  client.reset();
  // The stream still holds the connection.
  drive(p.ioc, pause(std::chrono::milliseconds(20)));
  EXPECT_FALSE(server->close_reason());
  ASSERT_TRUE(weak.upgrade());
  stream = make_error(Errc::Internal);
  auto seen = drive(p.ioc, server->closed());
  EXPECT_TRUE(seen.is(Errc::ApplicationClosed));
  EXPECT_EQ(code_of(seen), 0u);
  EXPECT_FALSE(weak.upgrade());
}

TEST_F(Connected, DatagramsUpToTheMaximumArriveLargerAreRefused) {
  auto max = client->max_datagram_size();
  ASSERT_TRUE(max);
  EXPECT_GE(*max, 1000u);
  std::vector<std::uint8_t> big(*max, 0xab);
  std::vector<std::uint8_t> small = {1, 2, 3};
  ASSERT_TRUE(client->send_datagram(big));
  ASSERT_TRUE(client->send_datagram(small));
  auto too_big = client->send_datagram(std::vector<std::uint8_t>(*max + 1));
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().is(Errc::DatagramTooLarge));
  auto first = drive(p.ioc, server->read_datagram());
  auto second = drive(p.ioc, server->read_datagram());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first.value(), big);
  EXPECT_EQ(second.value(), small);
  // And the other way.
  ASSERT_TRUE(server->send_datagram(small));
  auto back = drive(p.ioc, client->read_datagram());
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value(), small);
}

TEST_F(Connected, ResetStopAndFinishAreSeenByThePeer) {
  auto task = [&]() -> awaitable<void> {
    auto a = co_await client->open_bi();
    EXPECT_TRUE(a);
    const std::uint8_t hello[] = {'h', 'i'};
    EXPECT_TRUE(co_await a->send.write_all(hello));
    auto b = co_await server->accept_bi();
    EXPECT_TRUE(b);
    std::array<std::uint8_t, 2> buf{};
    EXPECT_TRUE(co_await b->recv.read_exact(buf));
    EXPECT_EQ(buf[0], 'h');

    // reset: the reader sees the code.
    EXPECT_TRUE(a->send.reset(7));
    auto r = co_await b->recv.read_some(buf);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().is(Errc::StreamReset));
      EXPECT_EQ(code_of(r.error()), 7u);
    }

    // stop: the writer's stopped() and writes see the code.
    auto f = co_await client->open_bi();
    EXPECT_TRUE(f);
    EXPECT_TRUE(co_await f->send.write_all(hello));
    EXPECT_TRUE(f->send.finish());
    auto g = co_await server->accept_bi();
    EXPECT_TRUE(g);
    EXPECT_TRUE(co_await g->send.write_all(hello));
    EXPECT_TRUE(f->recv.stop(9));
    auto st = co_await g->send.stopped();
    EXPECT_TRUE(st);
    if (st) {
      EXPECT_EQ(st.value(), std::optional<std::uint64_t>(9));
    }
    auto w = co_await g->send.write_all(hello);
    EXPECT_FALSE(w);
    if (!w) {
      EXPECT_TRUE(w.error().is(Errc::StreamStopped));
    }

    // finish: stopped() reports every byte acknowledged; the reader sees the end early.
    auto c = co_await client->open_bi();
    EXPECT_TRUE(c);
    EXPECT_TRUE(co_await c->send.write_all(hello));
    EXPECT_TRUE(c->send.finish());
    auto d = co_await server->accept_bi();
    EXPECT_TRUE(d);
    std::array<std::uint8_t, 3> three{};
    auto e = co_await d->recv.read_exact(three);
    EXPECT_FALSE(e);
    if (!e) {
      EXPECT_TRUE(e.error().is(Errc::FinishedEarly));
    }
    auto acked = co_await c->send.stopped();
    EXPECT_TRUE(acked);
    if (acked) {
      EXPECT_EQ(acked.value(), std::nullopt);
    }
    EXPECT_FALSE(c->send.finish());  // only once
  };
  drive(p.ioc, task());
}

TEST_F(Connected, ConcurrentStreamLimitHoldsBackExtraStreams) {
  // The server lets the client open 100 streams at once by default; with 3 allowed the
  // fourth waits until one is done.
  Peers q;
  TransportConfig limited;
  limited.max_concurrent_bidi_streams = 3;
  q.start(nullptr, nullptr, limited);
  auto [c, s] = drive(q.ioc, q.connect(q.options()));
  ASSERT_TRUE(c && s);
  auto task = [&]() -> awaitable<int> {
    std::vector<BiStream> open;
    for (int i = 0; i < 3; ++i) {
      auto st = co_await c->open_bi();
      EXPECT_TRUE(st);
      open.push_back(std::move(st.value()));
    }
    auto fourth_done = std::make_shared<bool>(false);
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [](Connection conn, std::shared_ptr<bool> done) -> awaitable<void> {
          auto st = co_await conn.open_bi();
          *done = st.has_value();
        }(*c, fourth_done),
        boost::asio::detached);
    const bool& fourth = *fourth_done;
    co_await pause(std::chrono::milliseconds(30));
    EXPECT_FALSE(fourth);
    // Finish one both ways so the server retires it and grants another.
    const std::uint8_t x[] = {1};
    EXPECT_TRUE(co_await open[0].send.write_all(x));
    EXPECT_TRUE(open[0].send.finish());
    auto peer = co_await s->accept_bi();
    EXPECT_TRUE(peer);
    std::array<std::uint8_t, 8> buf{};
    while (true) {
      auto r = co_await peer->recv.read_some(buf);
      if (!r || !r.value()) break;
    }
    EXPECT_TRUE(peer->send.finish());
    while (true) {
      auto r = co_await open[0].recv.read_some(buf);
      if (!r || !r.value()) break;
    }
    for (int i = 0; i < 200 && !fourth; ++i) co_await pause(std::chrono::milliseconds(5));
    EXPECT_TRUE(fourth);
    co_return 0;
  };
  drive(q.ioc, task());
}

}  // namespace
}  // namespace quic::test

namespace quic::test {
namespace {

TEST(Timeouts, IdleConnectionTimesOutOnTheManualClock) {
  runtime::ManualClock clock;
  Peers p;
  p.clock = &clock;
  p.start();
  auto [c, s] = drive(p.ioc, p.connect(p.options()));
  ASSERT_TRUE(c) << c.error().to_string();
  ASSERT_TRUE(s) << s.error().to_string();
  // Let the last handshake packets and acknowledgements settle without moving time much.
  for (int i = 0; i < 20; ++i) {
    clock.advance(std::chrono::milliseconds(30));
    drive(p.ioc, pause(std::chrono::milliseconds(2)));
  }
  EXPECT_FALSE(c->close_reason());
  clock.advance(std::chrono::seconds(29));
  drive(p.ioc, pause(std::chrono::milliseconds(10)));
  EXPECT_FALSE(c->close_reason()) << "closed before the idle timeout";
  clock.advance(std::chrono::seconds(2));
  auto client_seen = drive(p.ioc, c->closed(), std::chrono::seconds(5));
  auto server_seen = drive(p.ioc, s->closed(), std::chrono::seconds(5));
  EXPECT_TRUE(client_seen.is(Errc::TimedOut));
  EXPECT_TRUE(server_seen.is(Errc::TimedOut));
}

// While a connection waits out its closing period (three probe timeouts; the manual clock
// stands still here) the endpoints still count it, but it holds none of the transport
// library's blocks: a flood of attempts that fail, or many connections closing at once, cost
// little. The close timer still ends it.
TEST(ClosingPeriod, KeepsNoTransportStateUntilTheConnectionEnds) {
  struct Case {
    const char* name;
    bool established;  // closed by the client after the handshake, or refused for its protocol
  };
  for (const Case& k : {Case{"closed after the handshake", true}, Case{"refused attempt", false}}) {
    SCOPED_TRACE(k.name);
    runtime::ManualClock clock;
    Peers p;
    p.clock = &clock;
    p.start();
    const auto before = detail::transport_memory().stats().mappings;
    auto o = p.options();
    if (!k.established) o.alpn_protocols = {"something/else"};
    auto [c, s] = drive(p.ioc, p.connect(o));
    ASSERT_EQ(static_cast<bool>(s), k.established);
    std::chrono::nanoseconds rtt{0};
    if (k.established) {
      ASSERT_TRUE(c);
      // The handshake can finish within one tick of the manual clock, so the round trip read
      // here may be 0; what matters is that the closed handle still reads the same value.
      rtt = c->rtt();
      c->close(7, "done");
      auto seen = drive(p.ioc, s->closed(), std::chrono::seconds(5));
      EXPECT_TRUE(seen.is(Errc::ApplicationClosed)) << seen.to_string();
    }
    drive(p.ioc, pause(std::chrono::milliseconds(20)));
    EXPECT_EQ(p.server->connection_count(), 1u);
    EXPECT_EQ(detail::transport_memory().stats().mappings, before);
    if (k.established) {
      // What the handles read of a closed connection stays.
      EXPECT_EQ(c->rtt(), rtt);
      EXPECT_TRUE(c->export_keying_material("EXPORTER-test", {}, 32));
      EXPECT_TRUE(s->export_keying_material("EXPORTER-test", {}, 32));
      EXPECT_TRUE(c->close_reason()->is(Errc::LocallyClosed));
    }
    clock.advance(std::chrono::seconds(10));
    EXPECT_TRUE(p.settle([&] { return p.server->connection_count() == 0 && p.client->connection_count() == 0; }));
  }
}

TEST(Timeouts, KeepAliveHoldsAnIdleConnectionOpen) {
  runtime::ManualClock clock;
  Peers p;
  p.clock = &clock;
  p.start();
  auto o = p.options();
  o.transport.keep_alive_interval = std::chrono::seconds(5);
  auto [c, s] = drive(p.ioc, p.connect(o));
  ASSERT_TRUE(c && s);
  for (int i = 0; i < 120; ++i) {  // two idle timeouts' worth, in half-second steps
    clock.advance(std::chrono::milliseconds(500));
    drive(p.ioc, pause(std::chrono::milliseconds(1)));
  }
  EXPECT_FALSE(c->close_reason());
  EXPECT_FALSE(s->close_reason());
}

}  // namespace
}  // namespace quic::test
