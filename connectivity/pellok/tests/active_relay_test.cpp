// The active relay actor against the test relay server (a separate process on loopback), with
// timers on the manual clock: connecting and the home status, relayed datagrams and route
// questions, a restarted server, a stalled server's ping timeout, the idle stop; and the frame
// intake and backoff on their own.
#include "pellok/active_relay.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "coroutine_harness/runtime_test.hpp"
#include "pellok_relay/protos/handshake.hpp"
#include "relay_server_process/relay_server_process.hpp"

namespace pellok {
namespace {

using namespace std::chrono_literals;
namespace protos = pellok_relay::protos;
using relay_server_process::RelayServerProcess;

class ActiveRelayTest : public coroutine_harness::RuntimeTest {
 protected:
  struct Endpoint {
    std::shared_ptr<const SecretKey> key = std::make_shared<const SecretKey>(SecretKey::generate());
    HomeRelayWatch home;
    runtime::Receiver<RelayRecvDatagram> received;
    runtime::CancellationToken stop;
    std::optional<StartedActiveRelay> actor;
  };

  RelayUrl url() const { return *RelayUrl::parse(server_.https_url()); }

  void start(Endpoint& e, bool home) {
    if (home) e.home.set(RelayStatus{url(), {}});
    auto [tx, rx] = runtime::channel<RelayRecvDatagram>(kRelayRecvQueueCapacity);
    e.received = std::move(rx);
    pellok_relay::RelayClient settings{url(), server_.tls_config(), std::nullopt, std::nullopt,
                                       pellok_relay::StreamDialer{pellok_dns::DnsResolver::create()}, {}, e.key};
    e.actor.emplace(start_active_relay(ex(), ActiveRelayInputs{std::move(settings), std::move(tx), e.home, e.stop}));
    if (home) (void)e.actor->senders.command_sender.try_send(ActiveRelayCommand{SetHome{true}});
  }

  static bool state_is(const Endpoint& e, RelayConnectionState::Kind kind) {
    auto s = e.home.get();
    return s && s->state.kind == kind;
  }

  void stop(Endpoint& e) {
    e.stop.cancel();
    settle([&] { return e.actor->task.is_finished(); });
  }

  RelayServerProcess server_;
};

TEST_F(ActiveRelayTest, HomeRelayConnectsAndRelaysDatagramsBothWays) {
  Endpoint a;
  Endpoint b;
  start(a, true);
  start(b, false);
  ASSERT_TRUE(settle([&] { return state_is(a, RelayConnectionState::Kind::Connected); }));
  // B dials when it first has something to send: its datagram to A.
  std::vector<std::uint8_t> bytes(1000, 0x5a);
  const Datagrams d{std::nullopt, std::nullopt, SharedBytes(bytes)};
  std::optional<RelayRecvDatagram> got;
  // Datagrams sent while B is still dialing may be dropped; send until one arrives.
  ASSERT_TRUE(settle([&] {
    if (a.received.try_recv(got) == runtime::TryRecv::Received) return true;
    (void)b.actor->senders.datagram_sender.try_send(OutgoingRelayDatagram{a.key->public_key(), url(), d});
    return false;
  }));
  EXPECT_EQ(got->src, b.key->public_key());
  EXPECT_EQ(got->datagrams.contents, d.contents);
  EXPECT_EQ(got->url, url());

  // A now relays for B: a route question about B is answered yes, about anyone else no.
  auto ask = [&](const EndpointId& who) {
    auto [tx, rx] = runtime::oneshot<bool>();
    (void)a.actor->senders.query_sender.try_send(RouteQuery{who, std::move(tx)});
    std::optional<bool> answer;
    settle([&] {
      answer = rx.try_recv();
      return answer.has_value();
    });
    return answer;
  };
  EXPECT_EQ(ask(b.key->public_key()), true);
  EXPECT_EQ(ask(SecretKey::generate().public_key()), false);
  stop(a);
  stop(b);
}

TEST_F(ActiveRelayTest, ARestartedServerIsDialledAgainAfterTheBackoff) {
  Endpoint a;
  start(a, true);
  ASSERT_TRUE(settle([&] { return state_is(a, RelayConnectionState::Kind::Connected); }));
  server_.kill();
  ASSERT_TRUE(settle([&] { return state_is(a, RelayConnectionState::Kind::Disconnected); }));
  auto failure = a.home.get()->state.last_failure;
  ASSERT_NE(failure, nullptr);
  server_.start();
  // Reconnects within the backoff (the manual clock moves the waits on).
  ASSERT_TRUE(settle([&] {
    clock_.advance(50ms);
    return state_is(a, RelayConnectionState::Kind::Connected);
  }, 20s));
  stop(a);
}

TEST_F(ActiveRelayTest, AStalledServerEndsTheConnectionWithPingTimeout) {
  // The server confirms the handshake but then neither reads nor answers: the first ping (sent
  // at once) goes unanswered for 5 s. With no pong ever seen, the failure is a handshake one,
  // and the backoff keeps the status Disconnected until the clock moves.
  server_.command("stall 30");
  Endpoint a;
  start(a, true);
  ASSERT_TRUE(settle([&] { return state_is(a, RelayConnectionState::Kind::Connected); }));
  settle([] { return false; }, 200ms);
  advance(4900ms);
  settle([] { return false; }, 100ms);
  EXPECT_TRUE(state_is(a, RelayConnectionState::Kind::Connected));
  advance(100ms);
  ASSERT_TRUE(settle([&] { return state_is(a, RelayConnectionState::Kind::Disconnected); })) << a.home.get()->debug();
  const auto failure = a.home.get()->state.last_failure;
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->error.to_string(), "Failed to handshake with relay server");
  ASSERT_NE(failure->error.source(), nullptr);
  EXPECT_EQ(failure->error.source()->to_string(), "Ping timeout");
  stop(a);
}

TEST_F(ActiveRelayTest, ADeniedKeyIsRecordedWithTheServersReason) {
  server_.command("deny banned");
  Endpoint a;
  start(a, true);
  ASSERT_TRUE(settle([&] { return state_is(a, RelayConnectionState::Kind::Disconnected); }));
  const auto failure = a.home.get()->state.last_failure;
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->error.is(RelayConnectionErrc::Dial));
  EXPECT_EQ(failure->auth_denied_reason, "banned");
  stop(a);
}

TEST_F(ActiveRelayTest, ANonHomeRelayStopsAfterSixtySecondsWithNothingToSend) {
  Endpoint a;
  start(a, false);
  auto [tx, rx] = runtime::oneshot<bool>();
  const auto answered = relay_pings_answered();
  // Give it something to send so it dials, then nothing more.
  (void)a.actor->senders.datagram_sender.try_send(
      OutgoingRelayDatagram{SecretKey::generate().public_key(), url(), {std::nullopt, std::nullopt, SharedBytes({1})}});
  // Connected, with its first ping answered, before the clock moves.
  ASSERT_TRUE(settle([&] { return relay_pings_answered() > answered && relay_pings_unanswered() == 0; }));
  advance(59s);
  settle([] { return false; }, 100ms);
  EXPECT_FALSE(a.actor->task.is_finished());
  advance(61s);
  EXPECT_TRUE(settle([&] { return a.actor->task.is_finished(); }));
  // Its home status was never written: it names no home relay.
  EXPECT_FALSE(a.home.get().has_value());
}

TEST(RelayFrameIntake, RecordsSendersQueuesDatagramsAndKeepsPingState) {
  runtime::ManualClock clock;
  runtime::ScopedClock scoped(clock);
  auto [tx, rx] = runtime::channel<RelayRecvDatagram>(1);
  const auto url = *RelayUrl::parse("https://relay.example/");
  const auto a = SecretKey::generate().public_key();
  const auto b = SecretKey::generate().public_key();
  RelayConnState state;
  auto datagram_from = [](const EndpointId& who) {
    return protos::RelayToClientMessage{protos::IncomingDatagrams{who, {std::nullopt, std::nullopt, SharedBytes({7})}}};
  };
  // Three from A: recorded once; the queue holds one, the rest are dropped and counted, a
  // segmented item by its datagrams.
  RelayDatagramDrops drops;
  for (int i = 0; i < 2; ++i) handle_frame(state, url, datagram_from(a), tx, &drops);
  handle_frame(state, url,
               protos::IncomingDatagrams{a, {std::nullopt, std::uint16_t{2}, SharedBytes({1, 2, 3, 4, 5})}}, tx,
               &drops);
  EXPECT_EQ(state.present, (std::set<EndpointId>{a}));
  EXPECT_EQ(drops.receive_queue_full.load(), 1u + 3u);
  std::optional<RelayRecvDatagram> got;
  EXPECT_EQ(rx.try_recv(got), runtime::TryRecv::Received);
  EXPECT_EQ(rx.try_recv(got), runtime::TryRecv::Empty);
  // A leaves; A's next datagram leaves the set without A until another sender came between.
  handle_frame(state, url, protos::EndpointGone{a}, tx);
  handle_frame(state, url, datagram_from(a), tx);
  EXPECT_TRUE(state.present.empty());
  handle_frame(state, url, datagram_from(b), tx);
  handle_frame(state, url, datagram_from(a), tx);
  EXPECT_EQ(state.present, (std::set<EndpointId>{a, b}));
  // Two pings: the second's data is owed. A foreign pong keeps the ping, and marks the connection.
  handle_frame(state, url, protos::Ping{{1, 1, 1, 1, 1, 1, 1, 1}}, tx);
  handle_frame(state, url, protos::Ping{{2, 2, 2, 2, 2, 2, 2, 2}}, tx);
  EXPECT_EQ(state.pending_pong, (std::array<std::uint8_t, 8>{2, 2, 2, 2, 2, 2, 2, 2}));
  const auto sent = state.ping.new_ping();
  handle_frame(state, url, protos::Pong{{9, 9, 9, 9, 9, 9, 9, 9}}, tx);
  EXPECT_TRUE(state.pong_seen);
  EXPECT_TRUE(state.ping.outstanding());
  clock.advance(40ms);
  handle_frame(state, url, protos::Pong{sent}, tx);
  EXPECT_FALSE(state.ping.outstanding());
  EXPECT_EQ(state.ping.last_rtt(), runtime::Duration(40ms));
  // Status 2 is noted; 0 and 1 change nothing.
  handle_frame(state, url, protos::Status{1}, tx);
  EXPECT_FALSE(state.status2_seen);
  handle_frame(state, url, protos::Status{2}, tx);
  EXPECT_TRUE(state.status2_seen);
}

TEST(ReconnectBackoffTest, DoublesFromTenMillisecondsToSixteenSecondsWithJitter) {
  ReconnectBackoff backoff(42);
  runtime::Duration expected_base = 10ms;
  for (int i = 0; i < 16; ++i) {
    const auto d = backoff.next_delay();
    ASSERT_TRUE(backoff.current());
    const auto base = *backoff.current();
    EXPECT_NEAR(std::chrono::duration<double>(base).count(), std::chrono::duration<double>(expected_base).count(),
                1e-6);
    EXPECT_GE(d, base);
    EXPECT_LT(d, 2 * base);
    expected_base = std::min<runtime::Duration>(2 * expected_base, 16s);
  }
  EXPECT_EQ(*backoff.current(), runtime::Duration(16s));
  backoff.reset(7);
  EXPECT_EQ(backoff.attempts(), 0u);
  (void)backoff.next_delay();
  EXPECT_EQ(*backoff.current(), runtime::Duration(10ms));
}

TEST(HomeRelayStatus, AnOldHomesStateNeverOverwritesTheNewHomes) {
  HomeRelayWatch watch;
  const auto old_home = *RelayUrl::parse("https://old.example/");
  const auto new_home = *RelayUrl::parse("https://new.example/");
  watch.set(RelayStatus{new_home, {}});
  update_home_status(watch, old_home, {RelayConnectionState::Kind::Disconnected, nullptr});
  EXPECT_EQ(watch.get()->url, new_home);
  EXPECT_EQ(watch.get()->state.kind, RelayConnectionState::Kind::Connecting);
  update_home_status(watch, new_home, {RelayConnectionState::Kind::Connected, nullptr});
  EXPECT_EQ(watch.get()->state.kind, RelayConnectionState::Kind::Connected);
}

TEST(RelayConnectionErrors, TextsAndSourceChains) {
  const auto timeout = diagnostics::Error(RelayConnectionErrc::Dial).with_source(diagnostics::Error(ActiveRelayDialErrc::Timeout));
  EXPECT_EQ(timeout.to_string(), "Failed to connect to relay server");
  EXPECT_EQ(timeout.source()->to_string(), "timeout (>10s) trying to establish a connection");
  EXPECT_EQ(diagnostics::Error(ActiveRelayRunErrc::StreamClosedServer).to_string(), "Stream closed by server.");
  const auto read = diagnostics::Error(RelayConnectionErrc::Handshake)
                        .with_source(diagnostics::Error(ActiveRelayRunErrc::ClientStreamRead)
                                         .with_source(diagnostics::Error(pellok_relay::RecvErrc::StreamError)));
  EXPECT_EQ(read.to_string(), "Failed to handshake with relay server");
  EXPECT_EQ(read.source()->to_string(), "Client stream read failed");
  EXPECT_FALSE(auth_denied_reason(read));
}

}  // namespace
}  // namespace pellok
