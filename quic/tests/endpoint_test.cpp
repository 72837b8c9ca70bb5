/*
 * Checks what an endpoint does beyond a single connection: answering or dropping stray datagrams,
 * resetting peers it has forgotten, recognising returning clients, shutting down and starting its
 * loops. Most tests take two endpoints from Peers on loopback, and the stray traffic comes from a
 * RawPeer that speaks no QUIC of its own. Everything shares p.ioc, so detached coroutines make
 * progress while drive() runs it. That is why tests drive a short pause before they look at
 * answers, counters or flags. State that a detached coroutine writes is held by shared_ptr,
 * because the coroutine can outlast the code that started it.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "harness.hpp"
#include "lossy_socket.hpp"

namespace quic::test {
namespace {

using boost::asio::awaitable;

// Driving this gives the other work on the same context time to run for `d`; the timer lives in
// the coroutine frame until the wait ends.
awaitable<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Writes only the part of a long header that does not depend on the version: first byte, version
// in big-endian order, then two 8-byte IDs with their lengths. The last ID byte is p[22], so
// `size` must be at least 23. What follows stays zero and is no valid packet body.
std::vector<std::uint8_t> long_header(std::uint32_t version, std::size_t size) {
  std::vector<std::uint8_t> p(size, 0);
  // The top bit marks a long header and the next is QUIC's fixed bit. In version 1 the zero type
  // bits below them make it an Initial.
  p[0] = 0xc0;
  p[1] = static_cast<std::uint8_t>(version >> 24);
  p[2] = static_cast<std::uint8_t>(version >> 16);
  p[3] = static_cast<std::uint8_t>(version >> 8);
  p[4] = static_cast<std::uint8_t>(version);
  p[5] = 8;  // destination ID
  for (int i = 0; i < 8; ++i) p[6 + i] = static_cast<std::uint8_t>(0x10 + i);
  p[14] = 8;  // source ID
  for (int i = 0; i < 8; ++i) p[15 + i] = static_cast<std::uint8_t>(0x20 + i);
  return p;
}

TEST(Endpoint, UnknownVersionGetsVersionNegotiation) {
  Peers p;
  p.start();
  RawPeer raw(p.ioc);
  raw.send(p.server_address(), long_header(0x1a2a3a4a, 1200));
  raw.send(p.server_address(), long_header(0x1a2a3a4a, 100));  // too small to be answered
  std::vector<std::vector<std::uint8_t>> got;
  // Waits up to 40 times 50 ms, two seconds in all, and stops at the first answer.
  for (int i = 0; i < 40 && got.empty(); ++i) {
    drive(p.ioc, pause(std::chrono::milliseconds(50)));
    got = raw.drain();
  }
  // Leaves time for a second answer, so that the count of one also proves the 100-byte datagram
  // got none.
  drive(p.ioc, pause(std::chrono::milliseconds(100)));
  for (auto& more : raw.drain()) got.push_back(std::move(more));
  ASSERT_EQ(got.size(), 1u);
  const auto& vn = got[0];
  // The smallest useful answer is 27 bytes: first byte, four of version and two ID lengths make 7,
  // the IDs 16, and one listed version 4.
  ASSERT_GE(vn.size(), 7u + 16u + 4u);
  EXPECT_TRUE(vn[0] & 0x80);
  EXPECT_EQ(vn[1] | vn[2] | vn[3] | vn[4], 0);  // version 0 marks version negotiation
  // The IDs are echoed swapped: its destination is our source.
  EXPECT_EQ(vn[5], 8);
  // Our source ID starts with 0x20 and our destination ID with 0x10, so this byte tells a swapped
  // echo from a plain one.
  EXPECT_EQ(vn[6], 0x20);
  bool lists_v1 = false;
  // The version list starts at offset 23, after both IDs, and runs to the end in steps of four
  // bytes.
  for (std::size_t i = 1 + 4 + 1 + 8 + 1 + 8; i + 4 <= vn.size(); i += 4) {
    if (vn[i] == 0 && vn[i + 1] == 0 && vn[i + 2] == 0 && vn[i + 3] == 1) lists_v1 = true;
  }
  EXPECT_TRUE(lists_v1);
}

TEST(Endpoint, GarbageIsDroppedAndTheEndpointKeepsWorking) {
  Peers p;
  p.start();
  RawPeer raw(p.ioc);
  // A fixed seed sends the same junk on each run.
  std::mt19937 rng(1234);
  std::vector<std::vector<std::uint8_t>> junk;
  for (int i = 0; i < 300; ++i) {
    // Lengths run from 0 to 1499.
    std::vector<std::uint8_t> d(rng() % 1500);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    junk.push_back(std::move(d));
  }
  junk.push_back({});
  junk.push_back(std::vector<std::uint8_t>(65000, 0xff));  // oversized
  junk.push_back(long_header(1, 1200));                    // an Initial that does not decrypt
  auto truncated = long_header(1, 1200);
  // The header with both IDs takes 23 bytes, so the cut leaves it whole with 7 bytes after it.
  truncated.resize(30);
  junk.push_back(truncated);
  // 0x41 has the top bit clear, which marks a short header, and the fixed bit set.
  std::vector<std::uint8_t> short_hdr(60, 0x41);  // a short header for no connection
  junk.push_back(short_hdr);
  for (const auto& d : junk) raw.send(p.server_address(), d);
  drive(p.ioc, pause(std::chrono::milliseconds(100)));
  // Only version negotiation and stateless resets may have come back, far smaller than
  // what provoked them.
  std::size_t sent = 0, answered = 0;
  for (const auto& d : junk) sent += d.size();
  for (const auto& answer : raw.drain()) {
    EXPECT_LT(answer.size(), 300u);
    answered += answer.size();
  }
  // All answers together must stay below a third of what was sent, so the endpoint cannot be used
  // to multiply traffic.
  EXPECT_LT(answered * 3, sent);
  // Junk that looks like a first Initial may be queued as an attempt; accept them all and
  // let the real client through.
  auto accepted = std::make_shared<std::vector<Connection>>();
  // Each attempt gets its own coroutine, so one that never completes cannot hold up the real
  // client queued behind it. Only completed handshakes reach the list.
  boost::asio::co_spawn(
      p.ioc,
      [](Endpoint server, std::shared_ptr<std::vector<Connection>> out) -> awaitable<void> {
        for (int i = 0; i < 50; ++i) {
          auto in = co_await server.accept();
          if (!in) co_return;
          boost::asio::co_spawn(
              co_await boost::asio::this_coro::executor,
              [](Incoming attempt, std::shared_ptr<std::vector<Connection>> o) -> awaitable<void> {
                auto c = co_await attempt.accept();
                if (c) o->push_back(std::move(c.value()));
              }(std::move(*in), out),
              boost::asio::detached);
        }
      }(*p.server, accepted),
      boost::asio::detached);
  auto c = drive(p.ioc, p.client->connect(p.server_address(), p.options()));
  ASSERT_TRUE(c) << c.error().to_string();
  drive(p.ioc, pause(std::chrono::milliseconds(50)));
  // Exactly one entry: no junk attempt became a connection.
  ASSERT_EQ(accepted->size(), 1u);
  EXPECT_EQ(accepted->front().peer_public_key(), p.client_id.public_key());
}

TEST(Endpoint, ForgottenConnectionIsStatelesslyReset) {
  // Both server configurations use this signer. The client recognises a reset by a token it
  // learned from the first server, so the second must be able to produce the same one.
  auto signer = make_random_hmac_signer();
  Peers p;
  EndpointConfig sc;
  sc.identity = p.server_id;
  sc.server = ServerConfig{};
  sc.server->alpn_protocols = p.alpns;
  sc.server->client_verifier = accept_key(p.client_id.public_key());
  sc.signer = signer;
  // All rates are zero, so nothing is lost at random; the wrapper is here for its `muted` switch,
  // which keeps the old server from announcing its end.
  auto first_sock = std::make_unique<LossySocket>(
      std::move(UdpSocket::bind(p.ioc.get_executor(), kLoopback).value()), LossySocket::Rates{0, 0, 0}, 1);
  // Valid only until p.server is reset, since the endpoint owns the socket.
  auto* first = first_sock.get();
  p.server.emplace(std::move(Endpoint::create(p.ioc.get_executor(), std::move(first_sock), sc).value()));
  EndpointConfig cc;
  cc.identity = p.client_id;
  p.client.emplace(
      std::move(Endpoint::create(p.ioc.get_executor(),
                                 std::move(UdpSocket::bind(p.ioc.get_executor(), kLoopback).value()), cc)
                    .value()));
  // Saved now because the restarted server must bind the same port.
  auto addr = p.server_address();
  auto [c, s] = drive(p.ioc, p.connect(p.options()));
  ASSERT_TRUE(c && s);
  // The server restarts on the same address with the same signing key and no memory of
  // the connection.
  first->muted = true;
  // Drops the test's own handle to the server side before the endpoint goes away.
  s = make_error(Errc::Internal);
  p.server.reset();
  // Lets the old endpoint's remaining work run so that its address is free to bind again.
  drive(p.ioc, pause(std::chrono::milliseconds(10)));
  p.server.emplace(
      std::move(Endpoint::create(p.ioc.get_executor(),
                                 std::move(UdpSocket::bind(p.ioc.get_executor(), addr).value()), sc)
                    .value()));
  // Gives the new server a packet for a connection it does not know. It has to be reasonably long,
  // because a reset must be smaller than what caused it.
  ASSERT_TRUE(c->send_datagram(std::vector<std::uint8_t>(100, 1)));
  auto seen = drive(p.ioc, c->closed(), std::chrono::seconds(10));
  EXPECT_TRUE(seen.is(Errc::Reset)) << seen.to_string();
}

TEST(Endpoint, AddressTokensValidateReturningClientsOfTheSameServer) {
  Peers p;
  p.start();
  std::vector<bool> validated;
  auto task = [&]() -> awaitable<void> {
    // The first round has no token to show; the second can present one issued during the first.
    for (int i = 0; i < 2; ++i) {
      auto ex = co_await boost::asio::this_coro::executor;
      // Stays empty if no attempt arrives, which counts as not validated below.
      auto flag = std::make_shared<std::optional<bool>>();
      boost::asio::co_spawn(
          ex,
          [](Endpoint server, std::shared_ptr<std::optional<bool>> f) -> awaitable<void> {
            auto in = co_await server.accept();
            if (!in) co_return;
            *f = in->remote_address_validated();
            auto conn = co_await in->accept();
            if (conn) co_await pause(std::chrono::milliseconds(500));  // let the token go out
          }(*p.server, flag),
          boost::asio::detached);
      auto c = co_await p.client->connect(p.server_address(), p.options());
      EXPECT_TRUE(c);
      // Shorter than the server's 500 ms, so the server side still holds its connection while the
      // token travels.
      co_await pause(std::chrono::milliseconds(300));
      validated.push_back(flag->value_or(false));
    }
  };
  drive(p.ioc, task());
  ASSERT_EQ(validated.size(), 2u);
  EXPECT_FALSE(validated[0]);
  EXPECT_TRUE(validated[1]);
}

TEST(Endpoint, EndpointCloseClosesConnectionsAndWaitsForIdle) {
  Peers p;
  p.start();
  auto [c, s] = drive(p.ioc, p.connect(p.options()));
  ASSERT_TRUE(c && s);
  p.server->close(5, "shutting down");
  auto seen = drive(p.ioc, c->closed());
  EXPECT_TRUE(seen.is(Errc::ApplicationClosed));
  EXPECT_EQ(code_of(seen), 5u);
  EXPECT_EQ(reason_of(seen), "shutting down");
  drive(p.ioc, p.server->wait_idle(), std::chrono::seconds(10));
  EXPECT_EQ(p.server->connection_count(), 0u);
  // A closed endpoint must end accept() with nothing rather than leave it waiting.
  auto accepted = drive(p.ioc, p.server->accept());
  EXPECT_FALSE(accepted);
  // The long limit leaves room for a dial that fails only by running out of time.
  auto again = drive(p.ioc, p.client->connect(p.server_address(), p.options()), std::chrono::seconds(40));
  EXPECT_FALSE(again);
}


TEST(Endpoint, ItsLoopsRunThroughTheOwnersSpawner) {
  Peers p;
  auto spawned = std::make_shared<int>(0);
  auto config = [&](Identity id) {
    EndpointConfig c;
    c.identity = id;
    // Counts the loop and then really starts it; with counting alone the endpoint would never
    // receive anything.
    c.spawn = [&p, spawned](awaitable<void> loop) {
      ++*spawned;
      boost::asio::co_spawn(p.ioc, std::move(loop), boost::asio::detached);
    };
    return c;
  };
  auto sc = config(p.server_id);
  sc.server = ServerConfig{};
  sc.server->alpn_protocols = p.alpns;
  sc.server->client_verifier = accept_key(p.client_id.public_key());
  p.server.emplace(std::move(
      Endpoint::create(p.ioc.get_executor(), std::move(UdpSocket::bind(p.ioc.get_executor(), kLoopback).value()), sc)
          .value()));
  EXPECT_EQ(*spawned, 1);  // the receive loop, handed over at once
  p.client.emplace(std::move(Endpoint::create(p.ioc.get_executor(),
                                              std::move(UdpSocket::bind(p.ioc.get_executor(), kLoopback).value()),
                                              config(p.client_id))
                                 .value()));
  EXPECT_EQ(*spawned, 2);
  auto [c, s] = drive(p.ioc, p.connect(p.options()));
  ASSERT_TRUE(c && s);
  // Traffic in addition to the handshake shows that the handed-over loops do their work.
  ASSERT_TRUE(c->send_datagram(std::vector<std::uint8_t>{1, 2}));
  auto dg = drive(p.ioc, s->read_datagram());
  EXPECT_TRUE(dg);
}

}  // namespace
}  // namespace quic::test
