// The relay transport as the socket sees it: channel capacities, the home-relay watch, and the
// in-memory stand-in that socket tests run their relay paths through.

#include "pellok/relay_transport.hpp"

#include <gtest/gtest.h>

#include "coroutine_harness/coroutine_harness.hpp"
#include "relay_stub/relay_stub.hpp"

namespace pellok {
namespace {

// The text has to be a well-formed URL, because the parse result is dereferenced without a check.
RelayUrl url(const char* text) {
  return *RelayUrl::parse(text);
}

// Derives the id from a secret key of 32 bytes that all equal `seed`, so one seed gives the same
// id on every call: id_of(1) and id_of(2) serve as two fixed, distinct endpoints.
EndpointId id_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> s{};
  s.fill(seed);
  return SecretKey::from_bytes(s).public_key();
}

// One payload of `n` bytes, each of them 7, with both optional fields left empty.
Datagrams one(std::size_t n) {
  return Datagrams{std::nullopt, std::nullopt, SharedBytes(std::vector<std::uint8_t>(n, 7))};
}

TEST(RelayChannels, HaveTheirCapacitiesAndNeverWaitOnTheReceiveSide) {
  auto [socket_end, actor_end] = make_relay_channels(HomeRelayWatch{}, id_of(1));
  std::size_t queued = 0;
  // 600 only bounds the loop, so a queue that never fills fails the comparison below instead of
  // hanging the test. The break skips the increment, so `queued` counts successful sends alone.
  for (; queued < 600; ++queued) {
    RelayRecvDatagram d{url("https://relay.test/"), id_of(2), one(10)};
    if (actor_end.datagram_recv_queue.try_send(d) != runtime::TrySend::Sent) break;
  }
  EXPECT_EQ(queued, kRelayRecvQueueCapacity);

  std::size_t reserved = 0;
  // Keeps every permit alive while the loop runs, so the reserved slots stay taken and the channel
  // fills up without a single datagram being sent.
  std::vector<runtime::Permit<OutgoingRelayDatagram>> permits;
  for (; reserved < 300; ++reserved) {
    runtime::Permit<OutgoingRelayDatagram> p;
    if (socket_end.relay_datagram_send_channel.try_reserve(p) != runtime::TrySend::Sent) break;
    permits.push_back(std::move(p));
  }
  EXPECT_EQ(reserved, kRelaySendChannelCapacity);
  EXPECT_EQ(socket_end.actor_sender.max_capacity(), kRelayActorInboxCapacity);

  // The actor's end gone: the socket's senders see the channels closed.
  actor_end = RelayActorChannels{};
  // Gives the reserved slots back first, so the refusal that follows comes from the closed channel
  // and not from a full one.
  permits.clear();
  runtime::Permit<OutgoingRelayDatagram> p;
  EXPECT_EQ(socket_end.relay_datagram_send_channel.try_reserve(p), runtime::TrySend::Closed);
  EXPECT_EQ(socket_end.actor_sender.try_send(RelayActorMessage{InterfacesChanged{}}), runtime::TrySend::Closed);
}

TEST(HomeRelayWatch, ChangesOnlyOnAnotherUrlStateOrFailureRecord) {
  HomeRelayWatch home;
  // Subscribed before the first set and not read in between, so the has_changed() check further
  // down covers the updates made from here on.
  auto rx = home.subscribe();
  EXPECT_FALSE(home.get());
  using Kind = RelayConnectionState::Kind;
  EXPECT_TRUE(home.set(RelayStatus{url("https://a.test/"), {Kind::Connecting, nullptr}}));
  // The same text in another URL object is the same relay.
  EXPECT_FALSE(home.set(RelayStatus{url("https://a.test/"), {Kind::Connecting, nullptr}}));
  // The failure is held by shared pointer, and it is the pointer that gets compared: setting this
  // same record twice is no change, while a copy of it is.
  auto failure = std::make_shared<const RelayConnectionFailure>(
      RelayConnectionFailure{diagnostics::Error(), std::string("denied")});
  EXPECT_TRUE(home.set(RelayStatus{url("https://a.test/"), {Kind::Disconnected, failure}}));
  EXPECT_FALSE(home.set(RelayStatus{url("https://a.test/"), {Kind::Disconnected, failure}}));
  // An equal failure in a new record is a new failure.
  auto again = std::make_shared<const RelayConnectionFailure>(*failure);
  EXPECT_TRUE(home.set(RelayStatus{url("https://a.test/"), {Kind::Disconnected, again}}));
  EXPECT_TRUE(rx.has_changed());
  // The debug text prints what the record contains, not which record it is.
  EXPECT_EQ(home.get()->debug(),
            "RelayStatus { url: RelayUrl(\"https://a.test/\"), state: Disconnected { last_failure: "
            "Some(RelayConnectionFailure { error: " +
                diagnostics::Error().to_string() + ", auth_denied_reason: Some(\"denied\") }) } }");

  // A conditional update reads and writes in one step.
  EXPECT_FALSE(home.update([](std::optional<RelayStatus>& s) {
    // The watch still holds a.test, so the condition fails, the value stays as it was and update()
    // reports no change.
    if (s && s->url == url("https://b.test/")) s->state = {Kind::Connected, nullptr};
  }));
  // Emptying a watch that held a status counts as a change too.
  EXPECT_TRUE(home.update([](std::optional<RelayStatus>& s) { s.reset(); }));
  EXPECT_FALSE(home.get());
}

class RelayStubTest : public coroutine_harness::RuntimeTest {};

TEST_F(RelayStubTest, ForwardsBetweenTwoTransportsThroughTheHub) {
  auto hub = std::make_shared<relay_stub::RelayHub>();
  relay_stub::StubRelayFactory factory(hub, url("https://relay.test/"));
  auto key_a = std::make_shared<const SecretKey>(SecretKey::generate());
  auto key_b = std::make_shared<const SecretKey>(SecretKey::generate());
  runtime::CancellationToken token;
  // Each transport gets its own home-relay watch, flag and metrics. They share the factory's hub,
  // which lets them reach each other, and the token, which ends both at once.
  auto make = [&](std::shared_ptr<const SecretKey> key) {
    return factory.create(RelayTransportInputs{ex(), RelayMap{}, std::move(key), HomeRelayWatch{},
                                               std::make_shared<std::atomic<bool>>(false),
                                               std::make_shared<SocketMetrics>(), token});
  };
  auto a = make(key_a);
  auto b = make(key_b);
  run();
  ASSERT_EQ(a.local_relay(), url("https://relay.test/"));

  auto d = one(1200);
  ASSERT_EQ(a.relay_datagram_send_channel.try_send(
                OutgoingRelayDatagram{key_b->public_key(), url("https://relay.test/"), d}),
            runtime::TrySend::Sent);
  // Goes to the actor of `a`, whose log is logs[0] because `a` was created first.
  ASSERT_EQ(a.actor_sender.try_send(RelayActorMessage{InterfacesChanged{}}), runtime::TrySend::Sent);
  run();
  std::optional<RelayRecvDatagram> got;
  // try_recv does not wait, so the run() above must already have carried the datagram across. The
  // assertion also guards the dereferences of `got` below.
  ASSERT_EQ(b.relay_datagram_recv_queue.try_recv(got), runtime::TryRecv::Received);
  // The sender named only the destination, so the source id was filled in on the way.
  EXPECT_EQ(got->src, key_a->public_key());
  EXPECT_EQ(got->datagrams.contents, d.contents);
  EXPECT_EQ(factory.logs[0]->interfaces_changed, 1u);

  // Cancelling the parent token ends the actors; their channels close.
  token.cancel();
  // Cancelling only signals the actors; they have to run once more before they stop and their
  // channels close.
  run();
  EXPECT_FALSE(factory.logs[0]->running);
  EXPECT_TRUE(a.relay_datagram_send_channel.is_closed());
}

}  // namespace
}  // namespace pellok
