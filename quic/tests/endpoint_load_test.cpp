// An endpoint under a flood of connection attempts and junk: what it keeps, what it answers,
// and that a real client still gets in. Loopback only, every flood bounded in count.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <random>

#include "harness.hpp"
#include "quic_first_flights/first_flights.hpp"

namespace quic::test {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// Accepts every attempt at once, each handshake in a coroutine of its own; keeps what completed
// and whether each attempt came with a proven address.
struct AcceptAll {
  std::vector<Connection> connections;
  std::vector<std::pair<Address, bool>> validated;  // remote address, proven
  std::vector<diagnostics::Result<Connection>> results;

  static awaitable<void> loop(Endpoint server, std::shared_ptr<AcceptAll> out) {
    for (int i = 0; i < 100; ++i) {
      auto in = co_await server.accept();
      if (!in) co_return;
      out->validated.emplace_back(in->remote_address(), in->remote_address_validated());
      boost::asio::co_spawn(
          co_await boost::asio::this_coro::executor,
          [](Incoming attempt, std::shared_ptr<AcceptAll> o) -> awaitable<void> {
            auto c = co_await attempt.accept();
            if (c) o->connections.push_back(c.value());
            o->results.push_back(std::move(c));
          }(std::move(*in), out),
          boost::asio::detached);
    }
  }
};

std::shared_ptr<AcceptAll> accept_all(Peers& p) {
  auto out = std::make_shared<AcceptAll>();
  boost::asio::co_spawn(p.ioc, AcceptAll::loop(*p.server, out), boost::asio::detached);
  return out;
}

// A short-header datagram of `size` random bytes for no connection of the server.
std::vector<std::uint8_t> short_header_junk(std::mt19937_64& rng, std::size_t size) {
  std::vector<std::uint8_t> d(size);
  for (auto& b : d) b = static_cast<std::uint8_t>(rng());
  d[0] = static_cast<std::uint8_t>(0x40 | (d[0] & 0x3f));
  return d;
}

TEST(EndpointUnderLoad, OverTheBoundAttemptsAreRefusedAndNothingIsKept) {
  Peers p;
  p.server_setup = [](EndpointConfig& c) {
    c.server->max_handshakes = 3;
    c.server->retry_threshold = 100;
  };
  p.start();
  RawPeer raw(p.ioc);
  const auto flights = quic_first_flights::real(9);
  for (std::size_t i = 0; i < 8; ++i) raw.send(p.server_address(), flights[i]);
  ASSERT_TRUE(p.settle([&] { return p.server->stats().attempts_refused == 5; }));
  auto st = p.server->stats();
  EXPECT_EQ(st.handshakes_in_progress, 3u);
  EXPECT_EQ(st.queued_attempts, 3u);
  EXPECT_EQ(p.server->connection_count(), 0u);
  coroutine_harness::drive_for(p.ioc, 20ms);
  auto refusals = raw.drain();
  EXPECT_EQ(refusals.size(), 5u);
  for (const auto& r : refusals) EXPECT_LT(r.size(), flights[0].size());

  // An accepted attempt is a handshake in progress still: the bound holds across both.
  boost::asio::co_spawn(
      p.ioc,
      [](Endpoint server) -> awaitable<void> {
        auto in = co_await server.accept();
        if (in) (void)co_await in->accept();  // never completes: nobody answers
      }(*p.server),
      boost::asio::detached);
  ASSERT_TRUE(p.settle([&] { return p.server->connection_count() == 1; }));
  raw.send(p.server_address(), flights[8]);
  ASSERT_TRUE(p.settle([&] { return p.server->stats().attempts_refused == 6; }));
  st = p.server->stats();
  EXPECT_EQ(st.handshakes_in_progress, 3u);
  EXPECT_EQ(st.queued_attempts, 2u);
  EXPECT_EQ(p.server->connection_count(), 1u);
}

TEST(EndpointUnderLoad, AboveTheThresholdARetryComesFirstAndAClientThatAnswersGetsIn) {
  Peers p;
  p.server_setup = [](EndpointConfig& c) { c.server->retry_threshold = 2; };
  p.start();
  RawPeer raw(p.ioc);
  for (const auto& f : quic_first_flights::real(2)) raw.send(p.server_address(), f);
  ASSERT_TRUE(p.settle([&] { return p.server->stats().handshakes_in_progress == 2; }));
  auto accepted = accept_all(p);
  auto c = drive(p.ioc, p.client->connect(p.server_address(), p.options()));
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(p.server->stats().retries_sent, 1u);
  ASSERT_TRUE(p.settle([&] { return accepted->connections.size() == 1; }));
  EXPECT_EQ(accepted->connections[0].peer_public_key(), p.client_id.public_key());
  // The client's attempt reached the owner with its address proven; the flood's did not.
  ASSERT_EQ(accepted->validated.size(), 3u);
  for (const auto& [remote, proven] : accepted->validated) EXPECT_EQ(proven, remote != raw.address());
  // Data flows as on any connection.
  auto stream = drive(p.ioc, c->open_bi());
  ASSERT_TRUE(stream);
  const std::vector<std::uint8_t> hello{1, 2, 3};
  ASSERT_TRUE(drive(p.ioc, stream->send.write_all(hello)));
  auto theirs = drive(p.ioc, accepted->connections[0].accept_bi());
  ASSERT_TRUE(theirs);
  std::vector<std::uint8_t> got(3);
  ASSERT_TRUE(drive(p.ioc, theirs->recv.read_exact(got)));
  EXPECT_EQ(got, hello);
}

TEST(EndpointUnderLoad, ForgedInitialsNeverEnterTheQueue) {
  Peers p;
  p.start();
  RawPeer raw(p.ioc);
  std::mt19937_64 rng(99);
  for (int i = 0; i < 50; ++i) raw.send(p.server_address(), quic_first_flights::forged(rng));
  ASSERT_TRUE(p.settle([&] { return p.server->stats().initials_undecryptable == 50; }));
  auto st = p.server->stats();
  EXPECT_EQ(st.queued_attempts, 0u);
  EXPECT_EQ(st.handshakes_in_progress, 0u);
  EXPECT_EQ(st.attempts_refused, 0u);
  EXPECT_TRUE(raw.drain().empty());
  // A real first flight still gets in.
  raw.send(p.server_address(), quic_first_flights::real(1)[0]);
  ASSERT_TRUE(p.settle([&] { return p.server->stats().queued_attempts == 1; }));
}

TEST(EndpointUnderLoad, AnAttemptExpiresAtItsHandshakeDeadline) {
  runtime::ManualClock clock;
  Peers p;
  p.clock = &clock;
  p.start();
  RawPeer raw(p.ioc);
  const auto flights = quic_first_flights::real(2);
  raw.send(p.server_address(), flights[0]);
  ASSERT_TRUE(p.settle([&] { return p.server->stats().queued_attempts == 1; }));
  auto held = drive(p.ioc, p.server->accept());  // handed out, left undecided
  ASSERT_TRUE(held);
  clock.advance(2s);
  raw.send(p.server_address(), flights[1]);
  ASSERT_TRUE(p.settle([&] { return p.server->stats().queued_attempts == 1; }));
  EXPECT_EQ(p.server->stats().handshakes_in_progress, 2u);

  clock.advance(8s - 1ns);
  coroutine_harness::drive_for(p.ioc, 5ms);
  EXPECT_EQ(p.server->stats().attempts_expired, 0u);
  clock.advance(1ns);  // the first attempt's deadline
  ASSERT_TRUE(p.settle([&] { return p.server->stats().attempts_expired == 1; }));
  EXPECT_EQ(p.server->stats().queued_attempts, 1u);
  auto late = drive(p.ioc, held->accept());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(Errc::TimedOut)) << late.error().to_string();

  clock.advance(2s);  // the second one's, still in the queue
  ASSERT_TRUE(p.settle([&] { return p.server->stats().attempts_expired == 2; }));
  auto st = p.server->stats();
  EXPECT_EQ(st.queued_attempts, 0u);
  EXPECT_EQ(st.handshakes_in_progress, 0u);
  EXPECT_EQ(p.server->connection_count(), 0u);
}

TEST(EndpointUnderLoad, AnAcceptedHandshakeEndsAtTheDeadlineNotAtTheIdleTimeout) {
  runtime::ManualClock clock;
  Peers p;
  p.clock = &clock;
  p.start();
  RawPeer raw(p.ioc);
  raw.send(p.server_address(), quic_first_flights::real(1)[0]);
  auto accepted = accept_all(p);
  ASSERT_TRUE(p.settle([&] { return p.server->connection_count() == 1; }));
  clock.advance(3s);  // waiting for accept() counts too: the deadline runs from the first Initial
  clock.advance(7s - 1ms);
  coroutine_harness::drive_for(p.ioc, 5ms);
  EXPECT_TRUE(accepted->results.empty());
  EXPECT_EQ(p.server->stats().handshakes_in_progress, 1u);
  clock.advance(2ms);
  ASSERT_TRUE(p.settle([&] { return accepted->results.size() == 1; }));
  ASSERT_FALSE(accepted->results[0]);
  EXPECT_TRUE(accepted->results[0].error().is(Errc::TimedOut)) << accepted->results[0].error().to_string();
  EXPECT_EQ(p.server->stats().handshakes_in_progress, 0u);
  ASSERT_TRUE(p.settle([&] { return p.server->connection_count() == 0; }));
}

TEST(EndpointUnderLoad, StatelessResetsAreRateLimitedAndSmallerThanWhatCausedThem) {
  runtime::ManualClock clock;
  Peers p;
  p.clock = &clock;
  p.server_setup = [](EndpointConfig& c) { c.stateless_replies = {.per_second = 10, .burst = 4}; };
  p.start();
  RawPeer raw(p.ioc);
  std::mt19937_64 rng(5);
  auto flood = [&](std::size_t count, std::size_t size) {
    for (std::size_t i = 0; i < count; ++i) raw.send(p.server_address(), short_header_junk(rng, size));
  };
  auto answers = [&](std::uint64_t replies_seen) {
    EXPECT_TRUE(p.settle([&] {
      auto st = p.server->stats();
      return st.stateless_resets_sent + st.replies_dropped >= replies_seen;
    }));
    coroutine_harness::drive_for(p.ioc, 10ms);
    return raw.drain();
  };

  // Too small to be a packet of this endpoint: no answer, nothing spent.
  flood(10, 28);
  coroutine_harness::drive_for(p.ioc, 30ms);
  EXPECT_TRUE(raw.drain().empty());
  EXPECT_EQ(p.server->stats().replies_dropped, 0u);

  // The burst, then nothing until time passes.
  flood(20, 29);
  auto got = answers(20);
  EXPECT_EQ(got.size(), 4u);
  for (const auto& r : got) EXPECT_EQ(r.size(), 28u);
  flood(20, 1200);
  got = answers(40);
  EXPECT_TRUE(got.empty());

  clock.advance(200ms);  // two replies' worth
  flood(20, 1200);
  got = answers(60);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    EXPECT_LE(r.size(), 43u);
    EXPECT_GE(r.size(), 21u);
  }
  clock.advance(10s);  // refilled up to the burst only
  flood(20, 100);
  got = answers(80);
  EXPECT_EQ(got.size(), 4u);
  auto st = p.server->stats();
  EXPECT_EQ(st.stateless_resets_sent, 10u);
  EXPECT_EQ(st.replies_dropped, 70u);
}

}  // namespace
}  // namespace quic::test
