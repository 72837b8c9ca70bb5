// The path table of a connection, client and server side wired to each other through a
// small simulated network: two server addresses, of which the test decides which answer.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <algorithm>
#include <optional>
#include <set>

#include "../src/path_feeds.hpp"
#include "../src/path_table.hpp"

namespace quic::detail {
namespace {

using namespace std::chrono_literals;

Address addr(const char* ip, std::uint16_t port) {
  return to_ipv6(Address(boost::asio::ip::make_address(ip), port));
}

const Address kServer0 = addr("127.0.0.1", 4433);
const Address kServer1 = addr("::1", 4433);
const Address kDead = addr("::1", 9);
const Address kClient0 = addr("127.0.0.1", 5000);  // the client as the server sees it on path 0
const Address kClient1 = addr("::1", 5000);        // ... and on the ::1 path

ext::Capabilities caps(std::uint32_t paths = 8, std::uint32_t nat = 4, bool send = false, bool want = false) {
  return ext::Capabilities{1, paths, nat, send, want, true};
}

// A table with the feeds its connection publishes its notices to. A reader publishes what the
// table reported before it reads, as the connection does after each call.
struct FedTable : PathTable {
  using PathTable::PathTable;
  PathFeeds feeds;

  void publish() {
    feeds.publish(take_notices());
    if (closed()) feeds.end();
  }

  template <class T>
  struct Feed {
    FedTable* table;
    runtime::BroadcastReceiver<T> rx;
    auto try_recv() {
      table->publish();
      return rx.try_recv();
    }
  };
  Feed<PathEvent> subscribe_events() {
    publish();
    return {this, feeds.subscribe_events()};
  }
  Feed<ObservedAddress> subscribe_observed() {
    publish();
    return {this, feeds.subscribe_observed()};
  }
  Feed<std::uint64_t> subscribe_punch_requests() {
    publish();
    return {this, feeds.subscribe_punch_requests()};
  }
};

template <class T>
std::vector<T> drain(FedTable::Feed<T>& r) {
  std::vector<T> out;
  for (int i = 0; i < 1000; ++i) {
    auto v = r.try_recv();
    if (!v || !v->has_value()) break;
    out.push_back(*v->value);
  }
  return out;
}

struct Net {
  std::uint64_t now = 1'000'000'000;
  FedTable client{Side::Client, PathConfig{}, 333ms};
  FedTable server{Side::Server, PathConfig{}, 333ms};
  std::set<Address> reachable{kServer0, kServer1};
  Address client_v4 = kClient0;                    // where the client's 127.0.0.1 packets appear to come from
  std::vector<ext::Message> to_client, to_server;  // everything delivered, for inspection
  // Padded probes of packet sizes each side sent: where, and how large.
  using Probe = std::pair<Address, std::uint16_t>;
  std::vector<Probe> client_probes, server_probes;

  Net(ext::Capabilities c = caps(), ext::Capabilities s = caps(), PacketSizes sizes = {}) {
    client.set_packet_sizes(sizes);
    server.set_packet_sizes(sizes);
    client.start(c, s, kServer0, now);
    server.start(s, c, kClient0, now);
  }

  // Delivers what both sides queued until nothing moves; each hop takes 5 ms.
  void pump() {
    for (int round = 0; round < 32; ++round) {
      auto from_client = client.take_outbox();
      auto from_server = server.take_outbox();
      if (from_client.empty() && from_server.empty()) return;
      now += 5'000'000;
      for (auto& o : from_client) {
        Address dest = o.to ? to_ipv6(*o.to) : client.send_address();
        if (o.pad_to) client_probes.emplace_back(dest, o.pad_to);
        if (!reachable.contains(dest)) continue;
        to_server.push_back(o.message);
        Address from = dest == kServer1 ? kClient1 : client_v4;
        server.on_messages({&o.message, 1}, from, now);
        server.on_packet_received(from, 100, now);
      }
      for (auto& o : from_server) {
        Address dest = o.to ? to_ipv6(*o.to) : server.send_address();
        if (o.pad_to) server_probes.emplace_back(dest, o.pad_to);
        to_client.push_back(o.message);
        client.on_messages({&o.message, 1}, dest == kClient1 ? kServer1 : kServer0, now);
      }
    }
    FAIL() << "the two sides never settled";
  }

  // Time passes in steps, as it does for a connection whose timers fire when due.
  void ticks(int n, std::chrono::nanoseconds step) {
    for (int i = 0; i < n; ++i) tick(step);
  }

  void tick(std::chrono::nanoseconds d) {
    now += static_cast<std::uint64_t>(d.count());
    client.on_timeout(now);
    server.on_timeout(now);
    pump();
  }
};

std::vector<PathEvent::Kind> kinds(const std::vector<PathEvent>& events) {
  std::vector<PathEvent::Kind> out;
  for (const auto& e : events) out.push_back(e.kind);
  return out;
}

TEST(PathTable, ASecondPathIsValidatedOnBothSidesAndCarriesTrafficOnceAvailable) {
  Net net;
  auto client_events = net.client.subscribe_events();
  auto server_events = net.server.subscribe_events();
  auto opened_id = net.client.open(kServer1, PathStatus::Backup, net.now);
  ASSERT_TRUE(opened_id);
  PathId id = *opened_id;
  EXPECT_EQ(id, 1u);
  auto slot = net.client.open_slot(id);
  ASSERT_TRUE(slot);
  EXPECT_FALSE(slot->outcome);
  EXPECT_EQ(net.client.send_address(), kServer0);  // unvalidated: carries nothing yet

  net.pump();
  ASSERT_TRUE(slot->outcome);
  EXPECT_TRUE(*slot->outcome);
  auto ce = drain(client_events);
  ASSERT_EQ(ce.size(), 1u);
  EXPECT_EQ(ce[0].kind, PathEvent::Kind::Established);
  EXPECT_EQ(ce[0].id, 1u);
  auto se = drain(server_events);
  ASSERT_EQ(se.size(), 1u);  // the server learnt of the path through its validation
  EXPECT_EQ(se[0].id, 1u);
  ASSERT_TRUE(net.server.info(1));
  EXPECT_EQ(net.server.info(1)->remote, kClient1);

  auto stats = net.client.stats(1, net.now);
  ASSERT_TRUE(stats);
  EXPECT_GE(stats->rtt_samples, 1u);
  EXPECT_EQ(stats->rtt, 10ms);  // two 5 ms hops

  // Backup until told otherwise; path 0 stays the one traffic takes.
  EXPECT_EQ(net.client.send_address(), kServer0);
  EXPECT_TRUE(net.client.set_status(1, PathStatus::Available));
  EXPECT_TRUE(net.client.set_status(0, PathStatus::Backup));
  EXPECT_EQ(net.client.send_address(), kServer1);
  // The server chose no status of its own, so it follows the client's.
  EXPECT_EQ(net.server.send_address(), kClient0);
  net.pump();
  EXPECT_EQ(net.server.send_address(), kClient1);
  EXPECT_TRUE(net.client.set_status(0, PathStatus::Available));
  EXPECT_TRUE(net.client.set_status(1, PathStatus::Backup));
  EXPECT_EQ(net.client.send_address(), kServer0);

  // Opening the same address again names the same path and sends no new challenge.
  auto opened_again = net.client.open(kServer1, PathStatus::Available, net.now);
  ASSERT_TRUE(opened_again);
  PathId again = *opened_again;
  EXPECT_EQ(again, 1u);
}

TEST(PathTable, OpeningFailsWithTheNamedKinds) {
  struct Case {
    const char* name;
    ext::Capabilities client, server;
    bool as_server;
    Address target;
    PathError expected;
  };
  std::vector<Case> cases = {
      {"port 0", caps(), caps(), false, addr("::1", 0), PathError::InvalidRemoteAddress},
      {"unspecified", caps(), caps(), false, addr("::", 4433), PathError::InvalidRemoteAddress},
      {"multicast", caps(), caps(), false, addr("ff02::1", 4433), PathError::InvalidRemoteAddress},
      {"peer without multipath", caps(), caps(0), false, kServer1, PathError::MultipathNotNegotiated},
      {"server side", caps(), caps(), true, kClient1, PathError::ServerSideMayNotOpen},
      {"limit of two paths", caps(2), caps(8), false, kServer1, PathError::MaxPathsReached},
  };
  for (const auto& c : cases) {
    Net net(c.client, c.server);
    if (c.expected == PathError::MaxPathsReached) {
      ASSERT_TRUE(net.client.open(kServer1, PathStatus::Backup, net.now)) << c.name;
      EXPECT_EQ(net.client.open(kDead, PathStatus::Backup, net.now).error(), c.expected) << c.name;
      continue;
    }
    auto& table = c.as_server ? net.server : net.client;
    EXPECT_EQ(table.open(c.target, PathStatus::Backup, net.now).error(), c.expected) << c.name;
  }
  Net closed;
  closed.client.on_connection_closed(closed.now);
  EXPECT_EQ(closed.client.open(kServer1, PathStatus::Backup, closed.now).error(),
            PathError::ConnectionClosed);
}

TEST(PathTable, APathThatNeverAnswersFailsValidation) {
  Net net;
  auto events = net.client.subscribe_events();
  auto opened_id = net.client.open(kDead, PathStatus::Backup, net.now);
  ASSERT_TRUE(opened_id);
  PathId id = *opened_id;
  auto slot = net.client.open_slot(id);
  net.pump();
  for (int i = 0; i < 10 && !slot->outcome; ++i) {
    ASSERT_TRUE(net.client.next_deadline());
    net.tick(std::chrono::nanoseconds(*net.client.next_deadline() - net.now));
  }
  ASSERT_TRUE(slot->outcome);
  EXPECT_EQ(slot->outcome->error(), PathError::ValidationFailed);
  auto e = drain(events);
  ASSERT_EQ(kinds(e), (std::vector{PathEvent::Kind::Abandoned, PathEvent::Kind::Discarded}));
  EXPECT_EQ(e[0].reason->kind, PathAbandonReason::Kind::ValidationFailed);
  EXPECT_FALSE(net.client.info(id));
  // Four challenges went out, none more.
  EXPECT_EQ(e[1].stats->challenges_sent, PathConfig{}.max_challenges);
}

// The peer's answer to a new path's challenge may wait behind its congestion window, filled by
// the path that just died, until its next probe timeout (a second or more): the new path waits
// three probe timeouts for it, counted from the initial round trip (333 ms here), not only as
// long as its challenges last.
TEST(PathTable, ANewPathWaitsThreeProbeTimeoutsForItsAnswer) {
  struct Case {
    const char* name;
    std::chrono::milliseconds answer_after;
    bool validated;
  };
  for (const Case& c : {Case{"Prompt", 100ms, true}, Case{"AfterTheLastChallenge", 2'000ms, true},
                        Case{"JustInTime", 3'000ms, true}, Case{"TooLate", 3'200ms, false}}) {
    Net net;
    net.reachable.erase(kServer1);  // the challenges go nowhere; the answer comes by hand
    auto opened_id = net.client.open(kServer1, PathStatus::Backup, net.now);
    ASSERT_TRUE(opened_id) << c.name;
    auto slot = net.client.open_slot(*opened_id);
    std::optional<ext::PathChallenge> first;
    for (auto& o : net.client.take_outbox()) {
      if (auto* ch = std::get_if<ext::PathChallenge>(&o.message)) first = *ch;
    }
    ASSERT_TRUE(first) << c.name;
    const std::uint64_t opened_at = net.now;
    const auto until = opened_at + static_cast<std::uint64_t>(std::chrono::nanoseconds(c.answer_after).count());
    for (int i = 0; i < 1000 && net.now < until; ++i) {
      net.tick(std::min<std::chrono::nanoseconds>(50ms, std::chrono::nanoseconds(until - net.now)));
    }
    if (!c.validated) {
      ASSERT_TRUE(slot->outcome) << c.name;
      EXPECT_EQ(slot->outcome->error(), PathError::ValidationFailed) << c.name;
      EXPECT_FALSE(net.client.info(*opened_id)) << c.name;
      continue;
    }
    EXPECT_FALSE(slot->outcome) << c.name << ": given up before its answer came";
    const ext::Message answer = ext::PathResponse{first->path, first->data};
    net.client.on_messages({&answer, 1}, kServer1, net.now);
    ASSERT_TRUE(slot->outcome) << c.name;
    EXPECT_TRUE(*slot->outcome) << c.name;
    ASSERT_TRUE(net.client.info(*opened_id)) << c.name;
    EXPECT_TRUE(net.client.info(*opened_id)->validated) << c.name;
  }
}

TEST(PathTable, ForgedOrMisroutedResponsesAreIgnored) {
  Net net;
  net.reachable.erase(kServer1);  // the challenge goes nowhere
  auto opened_id = net.client.open(kServer1, PathStatus::Backup, net.now);
  ASSERT_TRUE(opened_id);
  PathId id = *opened_id;
  auto out = net.client.take_outbox();
  ASSERT_EQ(out.size(), 1u);
  auto challenge = std::get<ext::PathChallenge>(out[0].message);

  ext::ChallengeData guess = challenge.data;
  guess[0] ^= 1;
  std::vector<ext::Message> forged = {ext::PathResponse{id, guess}};
  net.client.on_messages(forged, kServer1, net.now);
  EXPECT_FALSE(net.client.info(id)->validated);
  // The right bytes, but from another address than the path's.
  std::vector<ext::Message> misrouted = {ext::PathResponse{id, challenge.data}};
  net.client.on_messages(misrouted, kServer0, net.now);
  EXPECT_FALSE(net.client.info(id)->validated);
  // The right bytes for another path id.
  std::vector<ext::Message> wrong_path = {ext::PathResponse{0, challenge.data}};
  net.client.on_messages(wrong_path, kServer1, net.now);
  EXPECT_FALSE(net.client.info(id)->validated);
  EXPECT_EQ(net.client.send_address(), kServer0);
  // The genuine answer validates.
  net.client.on_messages(misrouted, kServer1, net.now);
  EXPECT_TRUE(net.client.info(id)->validated);
  // A replay of it is a stale answer now.
  auto rtt = net.client.stats(id, net.now)->rtt_samples;
  net.client.on_messages(misrouted, kServer1, net.now);
  EXPECT_EQ(net.client.stats(id, net.now)->rtt_samples, rtt);
}

TEST(PathTable, StatusChangesAreNumberedAndSentOnlyWhenTheyChange) {
  Net net;
  auto server_events = net.server.subscribe_events();
  auto opened_id = net.client.open(kServer1, PathStatus::Backup, net.now);
  ASSERT_TRUE(opened_id);
  PathId id = *opened_id;
  net.pump();
  drain(server_events);

  EXPECT_FALSE(net.client.set_status(id, PathStatus::Backup));
  EXPECT_EQ(net.client.status_sequence(id), 0u);
  EXPECT_TRUE(net.client.set_status(id, PathStatus::Available));
  EXPECT_EQ(net.client.status_sequence(id), 1u);
  EXPECT_FALSE(net.client.set_status(id, PathStatus::Available));
  EXPECT_TRUE(net.client.set_status(id, PathStatus::Backup));
  EXPECT_EQ(net.client.status_sequence(id), 2u);
  EXPECT_FALSE(net.client.set_status(77, PathStatus::Backup));
  net.pump();
  auto e = drain(server_events);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].kind, PathEvent::Kind::RemoteStatus);
  EXPECT_EQ(e[0].status, PathStatus::Available);
  EXPECT_EQ(e[1].status, PathStatus::Backup);

  // A late copy of the first update is stale.
  std::vector<ext::Message> stale = {ext::PathStatusUpdate{id, 1, PathStatus::Available}};
  net.server.on_messages(stale, kClient1, net.now);
  EXPECT_TRUE(drain(server_events).empty());

  // Without multipath nothing is sent.
  Net single(caps(0), caps(0));
  EXPECT_FALSE(single.client.set_status(0, PathStatus::Backup));
}

TEST(PathTable, ClosingAPathTellsThePeerAndKeepsItsStatisticsForAWhile) {
  Net net;
  auto server_events = net.server.subscribe_events();
  auto client_events = net.client.subscribe_events();
  auto opened_id = net.client.open(kServer1, PathStatus::Backup, net.now);
  ASSERT_TRUE(opened_id);
  PathId id = *opened_id;
  net.pump();
  drain(server_events);
  drain(client_events);

  EXPECT_EQ(net.client.close(42, 62, net.now).error(), PathError::UnknownPath);
  ASSERT_TRUE(net.client.close(id, 62, net.now));
  net.pump();
  auto se = drain(server_events);
  ASSERT_EQ(kinds(se), (std::vector{PathEvent::Kind::Abandoned, PathEvent::Kind::Discarded}));
  EXPECT_EQ(se[0].reason->kind, PathAbandonReason::Kind::PeerClosed);
  EXPECT_EQ(se[0].reason->code, 62u);
  ASSERT_TRUE(se[1].stats);
  auto ce = drain(client_events);
  ASSERT_EQ(ce.size(), 2u);
  EXPECT_EQ(ce[0].reason->kind, PathAbandonReason::Kind::ApplicationClosed);

  EXPECT_FALSE(net.client.info(id));
  ASSERT_TRUE(net.client.stats(id, net.now));
  EXPECT_EQ(net.client.stats(id, net.now)->rtt, ce[1].stats->rtt);
  net.tick(29s);
  EXPECT_TRUE(net.client.stats(id, net.now));
  net.tick(2s);
  EXPECT_FALSE(net.client.stats(id, net.now));

  // The last validated path cannot be closed; a closed id is never reused.
  EXPECT_EQ(net.client.close(0, 62, net.now).error(), PathError::LastPath);
  auto opened_next = net.client.open(kServer1, PathStatus::Backup, net.now);
  ASSERT_TRUE(opened_next);
  PathId next = *opened_next;
  EXPECT_EQ(next, 2u);
}

TEST(PathTable, AnIdlePathIsAbandonedUnlessItIsTheLastOne) {
  Net net;
  auto events = net.client.subscribe_events();
  auto opened_id = net.client.open(kServer1, PathStatus::Backup, net.now);
  ASSERT_TRUE(opened_id);
  PathId id = *opened_id;
  net.pump();
  drain(events);
  // Its address stops answering, so the pings of a quiet path keep nothing alive (and the
  // server's side of it, on no timer, stays).
  net.reachable.erase(kServer1);
  ASSERT_TRUE(net.server.set_idle_timeout(id, 0s));
  ASSERT_TRUE(net.client.set_idle_timeout(id, 30s));
  EXPECT_EQ(net.client.set_idle_timeout(9, 30s).error(), PathError::UnknownPath);
  net.ticks(20, 1s);
  ASSERT_TRUE(net.client.restart_idle_timer(id, net.now));
  net.ticks(20, 1s);
  EXPECT_TRUE(net.client.info(id));  // restarted 20 s ago
  net.ticks(11, 1s);
  auto e = drain(events);
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e[0].reason->kind, PathAbandonReason::Kind::IdleTimeout);

  ASSERT_TRUE(net.client.set_idle_timeout(0, 1s));
  net.tick(60s);
  EXPECT_TRUE(net.client.info(0));
}

TEST(PathTable, OfSeveralPathsOnTheDefaultIdleTimeoutALiveOneIsKeptAndAVanishedOneGoes) {
  Net net;
  auto events = net.client.subscribe_events();
  auto opened = net.client.open(kServer1, PathStatus::Backup, net.now);
  ASSERT_TRUE(opened);
  const PathId id = *opened;
  net.pump();
  ASSERT_TRUE(net.client.info(id)->validated);
  drain(events);

  // Nothing but the pings crosses either path for a minute: both stay.
  net.ticks(60, 1s);
  EXPECT_TRUE(net.client.info(0));
  EXPECT_TRUE(net.client.info(id));
  EXPECT_TRUE(drain(events).empty());

  // The second address vanishes: its path goes once the default timeout passed without an
  // answer; the first stays.
  net.reachable.erase(kServer1);
  net.ticks(9, 1s);
  EXPECT_TRUE(net.client.info(id));
  net.ticks(3, 1s);
  EXPECT_FALSE(net.client.info(id));
  auto e = drain(events);
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e[0].id, id);
  EXPECT_EQ(e[0].reason->kind, PathAbandonReason::Kind::IdleTimeout);

  // The last path is never taken down by its idle timer.
  net.reachable.clear();
  net.ticks(60, 1s);
  EXPECT_TRUE(net.client.info(0));
}

TEST(PathTable, APathWithItsOwnIdleTimeoutIsPingedAtAThirdOfItAndStaysWhileItAnswers) {
  // A backup path with a long timeout of its own (a relay's, say) that carries nothing: it must
  // still be there when the path traffic goes on fails.
  Net net;
  auto opened = net.client.open(kServer1, PathStatus::Backup, net.now);
  ASSERT_TRUE(opened);
  const PathId id = *opened;
  net.pump();
  ASSERT_TRUE(net.client.set_idle_timeout(id, 30s));
  ASSERT_TRUE(net.client.restart_idle_timer(id, net.now));
  const auto challenges = net.client.stats(id, net.now)->challenges_sent;
  net.ticks(9, 1s);
  EXPECT_EQ(net.client.stats(id, net.now)->challenges_sent, challenges);
  net.ticks(2, 1s);
  EXPECT_EQ(net.client.stats(id, net.now)->challenges_sent, challenges + 1);
  net.ticks(60, 1s);
  EXPECT_TRUE(net.client.info(id));
  EXPECT_TRUE(net.client.info(0));
}

// Traffic that keeps going to a path nothing comes back from: the path is challenged and, when
// that goes unanswered too, abandoned (the peer told over the path left), so that traffic moves
// to the other path long before any idle timeout.
TEST(PathTable, APathThatStopsAnsweringUnderTrafficIsLeftForAnother) {
  struct Case {
    const char* name;
    bool heard_before;          // the path had heard from its address (as one does in a handshake)
    bool data_comes_back;       // the peer's packets still arrive on the path
    bool challenge_answered;    // the path still delivers (the peer answers elsewhere)
    bool kept;
  };
  // A path that never heard from its address (its answers come from elsewhere, as through an
  // address that stands for the peer) is not judged by that silence.
  for (const Case c : {Case{"dead", true, false, false, false}, Case{"alive", true, true, false, true},
                       Case{"answers elsewhere", true, false, true, true},
                       Case{"never heard from its address", false, false, false, true}}) {
    SCOPED_TRACE(c.name);
    Net net;
    auto client_events = net.client.subscribe_events();
    auto opened = net.client.open(kServer1, PathStatus::Backup, net.now);
    ASSERT_TRUE(opened);
    const PathId backup = *opened;
    net.pump();
    ASSERT_TRUE(net.client.info(backup)->validated);
    drain(client_events);
    // The connection's round-trip samples, taken from acknowledgements, are of path 0.
    for (int i = 0; i < 8; ++i) net.client.on_rtt_sample(10ms);
    if (c.heard_before) net.client.on_packet_received(kServer0, 60, net.now);
    if (!c.challenge_answered) net.reachable.erase(kServer0);

    // A packet every 10 ms for up to 3 s; path 0 is the one traffic goes on.
    bool left_at_most_after_2s = false;
    for (int i = 0; i < 300; ++i) {
      net.client.on_packet_sent(net.client.send_address(), 1200, net.now);
      if (c.data_comes_back && i % 2 == 1) net.client.on_packet_received(kServer0, 60, net.now);
      net.tick(10ms);
      if (!net.client.info(0)) {
        left_at_most_after_2s = i < 200;
        break;
      }
    }
    EXPECT_EQ(net.client.info(0).has_value(), c.kept);
    if (c.kept) continue;
    EXPECT_TRUE(left_at_most_after_2s);
    EXPECT_EQ(net.client.send_address(), kServer1);
    auto e = drain(client_events);
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e[0].id, 0u);
    EXPECT_EQ(e[0].reason->kind, PathAbandonReason::Kind::IdleTimeout);
    // The server heard of it over the other path and sends there too.
    EXPECT_FALSE(net.server.info(0));
    EXPECT_EQ(net.server.send_address(), kClient1);
  }
}

TEST(PathTable, AnAcknowledgementAloneIsNotTakenForAnUnansweredPath) {
  Net net;
  auto opened = net.client.open(kServer1, PathStatus::Backup, net.now);
  ASSERT_TRUE(opened);
  net.pump();
  net.reachable.erase(kServer0);
  // One packet answers the last that came, then nothing more comes or goes for a while.
  net.client.on_packet_received(kServer0, 60, net.now);
  net.client.on_packet_sent(kServer0, 50, net.now);
  net.ticks(50, 100ms);
  EXPECT_TRUE(net.client.info(0));
}

TEST(PathTable, PingsMeasureTheRoundTripOfTheirPath) {
  Net net;
  auto opened = net.client.open(kServer1, PathStatus::Backup, net.now);
  ASSERT_TRUE(opened);
  net.pump();
  auto before = net.client.stats(0, net.now)->rtt_samples;
  ASSERT_TRUE(net.client.ping(0, net.now));
  net.pump();
  EXPECT_EQ(net.client.stats(0, net.now)->rtt_samples, before + 1);
  EXPECT_EQ(net.client.ping(5, net.now).error(), PathError::UnknownPath);
}

// The connection's own samples (from acknowledgements) measure the path traffic goes on: path 0,
// which no challenge ever measures, reads the round trip rather than the initial estimate.
TEST(PathTable, ThePathTrafficGoesOnTakesTheConnectionsRoundTripSamples) {
  Net net;
  ASSERT_EQ(net.client.stats(0, net.now)->rtt, 333ms);
  net.client.on_rtt_sample(4ms);
  auto s0 = net.client.stats(0, net.now);
  EXPECT_EQ(s0->rtt, 4ms);
  EXPECT_EQ(s0->min_rtt, 4ms);
  EXPECT_EQ(s0->rtt_samples, 1u);
  net.client.on_rtt_sample(12ms);
  EXPECT_EQ(net.client.stats(0, net.now)->rtt, 5ms);    // smoothed: (7 * 4 + 12) / 8
  EXPECT_EQ(net.server.stats(0, net.now)->rtt, 333ms);  // each side its own

  // Once another path carries the traffic, the samples are its own.
  ASSERT_TRUE(net.client.open(kServer1, PathStatus::Available, net.now));
  net.pump();
  ASSERT_TRUE(net.client.set_status(0, PathStatus::Backup));
  const auto before0 = *net.client.stats(0, net.now);
  const auto before1 = *net.client.stats(1, net.now);
  net.client.on_rtt_sample(2ms);
  EXPECT_EQ(net.client.stats(0, net.now)->rtt_samples, before0.rtt_samples);
  EXPECT_EQ(net.client.stats(1, net.now)->rtt_samples, before1.rtt_samples + 1);
  EXPECT_LT(net.client.stats(1, net.now)->rtt, before1.rtt);
}

TEST(PathTable, ANetworkChangeDropsUnusablePathsAndPingsTheOthers) {
  struct OnlyV4 : NetworkHint {
    bool is_path_usable(const Address& remote,
                        const std::optional<boost::asio::ip::address>&) const override {
      return remote.address().is_v4();
    }
  } hint;
  Net net;
  auto opened_id = net.client.open(kServer1, PathStatus::Backup, net.now);
  ASSERT_TRUE(opened_id);
  PathId id = *opened_id;
  net.pump();
  auto samples = net.client.stats(0, net.now)->rtt_samples;
  net.client.network_changed(hint, net.now);
  net.pump();
  EXPECT_FALSE(net.client.info(id));
  EXPECT_EQ(net.client.stats(0, net.now)->rtt_samples, samples + 1);
}

TEST(PathTable, ObservedAddressesReachTheSideThatAskedForThem) {
  Net net(caps(8, 4, false, true), caps(8, 4, true, false));
  net.pump();  // the server reported path 0 when it started; this delivers it
  auto feed = net.client.subscribe_observed();
  auto start = net.client.last_observed();
  ASSERT_TRUE(start);
  EXPECT_EQ(start->address, unmap(kClient0));
  auto opened_id = net.client.open(kServer1, PathStatus::Backup, net.now);
  ASSERT_TRUE(opened_id);
  PathId id = *opened_id;
  net.pump();
  auto got = drain(feed);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].address, unmap(kClient1));
  EXPECT_EQ(got[0].path, id);
  EXPECT_GT(got[0].sequence, start->sequence);

  // The server does not ask, so the client sends none.
  auto server_feed = net.server.subscribe_observed();
  EXPECT_FALSE(net.server.last_observed());
}

TEST(PathTable, NatTraversalRounds) {
  Net net;
  std::vector<Address> out;
  // Only the server advertises; only the client reads and starts rounds.
  EXPECT_EQ(net.server.remote_candidates().error(), NatTraversalError::WrongSide);
  EXPECT_EQ(net.server.initiate_round(net.now).error(), NatTraversalError::WrongSide);
  EXPECT_EQ(net.client.initiate_round(net.now).error(), NatTraversalError::NotEnoughAddresses);

  auto punch = net.client.subscribe_punch_requests();
  ASSERT_TRUE(net.server.add_local_candidate(kServer1));
  ASSERT_TRUE(net.server.add_local_candidate(addr("192.0.2.1", 1)));
  ASSERT_TRUE(net.server.add_local_candidate(kServer1));  // already there
  net.pump();
  EXPECT_EQ(drain(punch).size(), 2u);
  ASSERT_TRUE(net.client.remote_candidates());
  out = *net.client.remote_candidates();
  EXPECT_EQ(out.size(), 2u);
  net.server.remove_local_candidate(addr("192.0.2.1", 1));
  net.pump();
  ASSERT_TRUE(net.client.remote_candidates());
  out = *net.client.remote_candidates();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], unmap(kServer1));

  ASSERT_TRUE(net.client.add_local_candidate(kClient1));
  auto client_events = net.client.subscribe_events();
  auto round = net.client.initiate_round(net.now);
  ASSERT_TRUE(round);
  out = *round;
  EXPECT_EQ(net.client.round(), 1u);
  ASSERT_EQ(out.size(), 1u);
  net.pump();
  EXPECT_EQ(net.server.round(), 1u);
  // The server probes the client's candidate on its next timer.
  net.tick(std::chrono::nanoseconds(1));
  bool probed = false;
  for (auto& m : net.to_client) probed = probed || std::holds_alternative<ext::PunchProbe>(m);
  EXPECT_TRUE(probed);
  auto e = drain(client_events);
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e[0].kind, PathEvent::Kind::Established);  // the probed candidate became a path

  Net without(caps(8, 0), caps(8, 4));
  EXPECT_EQ(without.client.initiate_round(without.now).error(), NatTraversalError::NotNegotiated);
  EXPECT_EQ(without.server.add_local_candidate(kServer1).error(), NatTraversalError::NotNegotiated);
  net.client.on_connection_closed(net.now);
  EXPECT_EQ(net.client.initiate_round(net.now).error(), NatTraversalError::ConnectionClosed);
}

TEST(PathTable, ASlowEventReaderIsToldWhatItMissed) {
  Net net;
  auto slow = net.client.subscribe_events();
  for (int i = 0; i < 40; ++i) {  // two events per failed opening
    auto id = net.client.open(addr("::1", static_cast<std::uint16_t>(100 + i)), PathStatus::Backup, net.now);
    ASSERT_TRUE(id);
    ASSERT_TRUE(net.client.close(*id, 1, net.now));
  }
  auto first = slow.try_recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->lagged());
  EXPECT_EQ(first->missed, 80u - PathFeeds::kEventBacklog);
  auto next = slow.try_recv();
  ASSERT_TRUE(next && next->has_value());
}

TEST(PathTable, TheServerFollowsAClientWhoseAddressMovedOnceItAnswersThere) {
  Net net;
  auto events = net.server.subscribe_events();
  const Address moved = addr("127.0.0.1", 6000);
  net.client_v4 = moved;
  ASSERT_TRUE(net.client.set_status(0, PathStatus::Backup));  // any ordinary traffic
  net.pump();
  EXPECT_EQ(net.server.send_address(), moved);
  EXPECT_EQ(net.server.info(0)->remote, moved);
  // The owner learns that path 0 goes somewhere else now, as it learned where it went first.
  std::vector<PathId> established;
  for (const auto& e : drain(events)) {
    if (e.kind == PathEvent::Kind::Established) established.push_back(e.id);
  }
  EXPECT_EQ(established, std::vector<PathId>{0});

  // Ordinary traffic from an address that never answers moves nothing for good.
  const Address spoofed = addr("127.0.0.1", 7000);
  std::vector<ext::Message> status = {ext::PathStatusUpdate{0, 9, PathStatus::Available}};
  net.server.on_messages(status, spoofed, net.now);
  net.server.on_packet_received(spoofed, 100, net.now);
  auto out = net.server.take_outbox();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, spoofed);  // one challenge goes there...
  for (int i = 0; i < 10; ++i) {
    net.now += 300'000'000;
    net.server.on_timeout(net.now);
    net.server.take_outbox();  // ...and its repeats go unanswered
  }
  EXPECT_EQ(net.server.send_address(), moved);
  // A probe of a new path is not a move.
  Net probing;
  auto opened = probing.client.open(kServer1, PathStatus::Backup, probing.now);
  ASSERT_TRUE(opened);
  probing.pump();
  EXPECT_EQ(probing.server.info(0)->remote, kClient0);
}

// A copy of a packet the server already read, or a late packet, comes from wherever the client
// also sent it: it starts no check and sends nothing there. The client's newest packet does.
TEST(PathTable, OnlyTheClientsNewestPacketFromANewAddressStartsAMove) {
  Net net;
  const Address other = addr("127.0.0.1", 6000);
  net.server.on_packet_received(other, 100, net.now, false);
  EXPECT_TRUE(net.server.take_outbox().empty());
  EXPECT_EQ(net.server.send_address(), kClient0);
  net.server.on_packet_received(other, 100, net.now, true);
  auto out = net.server.take_outbox();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, other);  // the challenge
  EXPECT_EQ(net.server.send_address(), other);
}

// Until the client answers at its new address, traffic goes there (what the server sent to the
// old one may never arrive), but never more than three times what came from there.
TEST(PathTable, BeforeAMovedClientAnswersTheServerSendsThereWithinThreeTimesWhatCameFromThere) {
  Net net;
  const Address moved = addr("127.0.0.1", 6000);
  net.server.on_packet_received(moved, 100, net.now);
  auto out = net.server.take_outbox();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, moved);  // the challenge
  EXPECT_EQ(net.server.send_address(), moved);
  net.server.on_packet_sent(moved, 200, net.now);
  EXPECT_EQ(net.server.send_address(), moved);
  net.server.on_packet_sent(moved, 100, net.now);
  EXPECT_EQ(net.server.send_address(), kClient0);  // 300 bytes went there: no more for now
  net.server.on_packet_received(moved, 50, net.now);
  EXPECT_EQ(net.server.send_address(), moved);
  EXPECT_EQ(net.server.info(0)->remote, kClient0);  // not moved for good yet
  // It never answers there: back to the old address.
  for (int i = 0; i < 10; ++i) {
    net.now += 300'000'000;
    net.server.on_timeout(net.now);
    net.server.take_outbox();
  }
  EXPECT_EQ(net.server.send_address(), kClient0);
  EXPECT_EQ(net.server.info(0)->remote, kClient0);
  // A client that does answer there is followed for good.
  net.client_v4 = moved;
  ASSERT_TRUE(net.client.set_status(0, PathStatus::Backup));
  net.pump();
  EXPECT_EQ(net.server.info(0)->remote, moved);
  EXPECT_EQ(net.server.send_address(), moved);
}

// After a move the server's challenge may not leave at all: the transport puts the data it
// resends ahead of it in every packet, and that data is what the old address never
// acknowledged. The peer acknowledging a packet that went to its new address alone shows the
// same as an answer would.
TEST(PathTable, AMovedClientIsFollowedOnceItAcknowledgesAPacketThatWentOnlyToItsNewAddress) {
  const Address moved = addr("127.0.0.1", 6000);
  auto stays_after_the_check = [&](Net& net) {
    for (int i = 0; i < 10; ++i) {
      net.now += 300'000'000;
      net.server.on_timeout(net.now);
      net.server.take_outbox();
    }
    return net.server.info(0)->remote;
  };

  {  // the challenge never leaves; a datagram that went there is acknowledged
    Net net;
    net.server.on_packet_received(moved, 100, net.now);
    ASSERT_EQ(net.server.take_outbox().size(), 1u);  // the challenge, held back
    EXPECT_EQ(net.server.info(0)->remote, kClient0);
    net.now += 40'000'000;
    net.server.on_reached(moved, net.now);
    EXPECT_EQ(net.server.info(0)->remote, moved);
    EXPECT_EQ(net.server.send_address(), moved);
    net.server.on_packet_sent(moved, 100'000, net.now);  // no limit once followed
    EXPECT_EQ(net.server.send_address(), moved);
    EXPECT_EQ(stays_after_the_check(net), moved);
  }
  {  // once the peer closed the path that followed it, traffic still goes to the new address
    Net net;
    net.server.on_packet_received(moved, 100, net.now);
    net.server.on_reached(moved, net.now);
    std::vector<ext::Message> closed = {ext::PathAbandon{0, 62}};
    net.server.on_messages(closed, moved, net.now);
    EXPECT_FALSE(net.server.info(0));
    EXPECT_EQ(net.server.send_address(), moved);
  }
  {  // the path the peer closed went to an address it probed from, not the one it started at
    Net net;
    std::vector<ext::Message> probe = {ext::PathChallenge{1, {1, 2, 3, 4, 5, 6, 7, 8}}};
    net.server.on_messages(probe, moved, net.now);
    const ext::PathChallenge* mine = nullptr;
    auto out = net.server.take_outbox();  // the answer, and the server's own challenge of path 1
    for (const auto& o : out) {
      if (const auto* c = std::get_if<ext::PathChallenge>(&o.message)) mine = c;
    }
    ASSERT_NE(mine, nullptr);
    std::vector<ext::Message> answered = {ext::PathResponse{1, mine->data}};
    net.server.on_messages(answered, moved, net.now);
    ASSERT_TRUE(net.server.info(1) && net.server.info(1)->validated);
    std::vector<ext::Message> closed0 = {ext::PathAbandon{0, 0}};
    net.server.on_messages(closed0, moved, net.now);
    std::vector<ext::Message> closed1 = {ext::PathAbandon{1, 62}};
    net.server.on_messages(closed1, moved, net.now);
    EXPECT_TRUE(net.server.paths().empty());
    EXPECT_EQ(net.server.send_address(), moved);
  }
  {  // the answer to the client's own probe from there was acknowledged just before
    Net net;
    net.server.on_reached(moved, net.now);
    net.now += 2'000'000;
    net.server.on_packet_received(moved, 100, net.now);
    EXPECT_TRUE(net.server.take_outbox().empty());  // nothing left to check
    EXPECT_EQ(net.server.info(0)->remote, moved);
    EXPECT_EQ(stays_after_the_check(net), moved);
  }
  {  // reached there longer ago than a check takes: checked as any move, and never answering
    Net net;
    net.server.on_reached(moved, net.now);
    net.now += 1'500'000'000;
    net.server.on_packet_received(moved, 100, net.now);
    auto out = net.server.take_outbox();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to, moved);
    EXPECT_EQ(net.server.info(0)->remote, kClient0);
    EXPECT_EQ(stays_after_the_check(net), kClient0);
  }
  {  // reached at an address it never moved to, or by the client's side: nothing moves
    Net net;
    net.server.on_reached(addr("127.0.0.1", 7000), net.now);
    net.server.on_packet_received(moved, 100, net.now);
    EXPECT_EQ(net.server.info(0)->remote, kClient0);
    net.client.on_reached(kServer1, net.now);
    net.client.on_packet_received(kServer1, 100, net.now);
    EXPECT_EQ(net.client.info(0)->remote, kServer0);
  }
}

// A client that moved closes the path to its old address, and its answers to the server's check
// of the path it probed from its new address wait behind what it resends: the server is left
// with no validated path, and its traffic falls back to the old address. The client's
// ordinary packets from the new address then move that address, as they would move a path.
TEST(PathTable, AServerLeftWithNoPathFollowsTheClientToItsNewAddressOnceItAnswersThere) {
  const Address moved = addr("127.0.0.1", 6000);
  // Longer than a new path waits for its answer (three probe timeouts of the initial round trip).
  const auto checks_pass = [](Net& net) {
    for (int i = 0; i < 12; ++i) {
      net.now += 300'000'000;
      net.server.on_timeout(net.now);
      net.server.take_outbox();
    }
  };
  const auto left_without_path = [&](Net& net) {
    std::vector<ext::Message> probe = {ext::PathChallenge{1, {1, 2, 3, 4, 5, 6, 7, 8}}};
    net.server.on_messages(probe, moved, net.now);
    net.server.on_packet_received(moved, 100, net.now);
    std::vector<ext::Message> closed0 = {ext::PathAbandon{0, 0}};
    net.server.on_messages(closed0, moved, net.now);
    net.server.on_packet_received(moved, 100, net.now);
    checks_pass(net);  // path 1 never answers
    ASSERT_TRUE(net.server.paths().empty());
    ASSERT_EQ(net.server.send_address(), kClient0);
  };
  // The server's challenge of the new address, the one thing in its outbox.
  const auto challenge_of = [&](Net& net) {
    auto out = net.server.take_outbox();
    EXPECT_EQ(out.size(), 1u);
    const auto* c = out.empty() ? nullptr : std::get_if<ext::PathChallenge>(&out[0].message);
    EXPECT_TRUE(c && out[0].to == moved);
    return c ? *c : ext::PathChallenge{};
  };

  {  // checked there, sent there within three times what came from there, followed once it answers
    Net net;
    left_without_path(net);
    net.server.on_packet_received(moved, 100, net.now);
    const auto challenge = challenge_of(net);
    EXPECT_EQ(net.server.send_address(), moved);
    net.server.on_packet_sent(moved, 300, net.now);
    EXPECT_EQ(net.server.send_address(), kClient0);
    net.server.on_packet_received(moved, 100, net.now);
    EXPECT_EQ(net.server.send_address(), moved);
    std::vector<ext::Message> answer = {ext::PathResponse{challenge.path, challenge.data}};
    net.server.on_messages(answer, moved, net.now);
    net.server.on_packet_sent(moved, 100'000, net.now);  // no limit once followed
    EXPECT_EQ(net.server.send_address(), moved);
    checks_pass(net);
    EXPECT_EQ(net.server.send_address(), moved);
  }
  {  // answered from elsewhere, or never: traffic goes back to the old address
    Net net;
    left_without_path(net);
    net.server.on_packet_received(moved, 100, net.now);
    const auto challenge = challenge_of(net);
    std::vector<ext::Message> answer = {ext::PathResponse{challenge.path, challenge.data}};
    net.server.on_messages(answer, addr("127.0.0.1", 7000), net.now);
    checks_pass(net);
    EXPECT_EQ(net.server.send_address(), kClient0);
  }
  {  // a packet that went there alone was acknowledged: followed
    Net net;
    left_without_path(net);
    net.server.on_packet_received(moved, 100, net.now);
    (void)challenge_of(net);
    net.server.on_reached(moved, net.now);
    net.server.on_packet_sent(moved, 100'000, net.now);
    EXPECT_EQ(net.server.send_address(), moved);
  }
  {  // a probe is no move: the client checking its closed path again from there moves nothing
    Net net;
    left_without_path(net);
    std::vector<ext::Message> probe = {ext::PathChallenge{1, {9, 9, 9, 9, 9, 9, 9, 9}}};
    net.server.on_messages(probe, moved, net.now);
    net.server.on_packet_received(moved, 100, net.now);
    auto out = net.server.take_outbox();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ext::PathResponse>(out[0].message));
    EXPECT_EQ(net.server.send_address(), kClient0);
  }
}

TEST(PathTable, TheConnectionClosingDiscardsEveryPath) {
  Net net;
  auto opened = net.client.open(kServer1, PathStatus::Backup, net.now);
  ASSERT_TRUE(opened);
  net.pump();
  auto events = net.client.subscribe_events();
  net.client.on_connection_closed(net.now);
  auto e = drain(events);
  EXPECT_EQ(e.size(), 4u);
  // The feeds end after what they held, also for readers that come later.
  auto end = events.try_recv();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->closed());
  auto late = net.client.subscribe_observed().try_recv();
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->closed());
  EXPECT_TRUE(net.client.paths().empty());
  EXPECT_TRUE(net.client.stats(0, net.now));
  EXPECT_TRUE(net.client.stats(1, net.now));
}

// How large each path's packets may be: the floor until a padded probe that went there alone is
// acknowledged; the sizes are tried largest first, three times each, and lost probes leave the
// bound as it was.
const PacketSizes kSizes{1200, {8952, 1472}};

TEST(PathTable, APathGrowsOnlyWhenAPaddedProbeThereIsAcknowledged) {
  Net net(caps(), caps(), kSizes);
  net.pump();
  using Probes = std::vector<Net::Probe>;
  EXPECT_EQ(net.client_probes, (Probes{{kServer0, 8952}}));  // right after the handshake
  EXPECT_EQ(net.client.packet_bound(kServer0), 1200u);
  // A datagram that was no probe shows only what it carried; the probe is still out.
  net.client.on_carried(kServer0, 1100, false);
  net.pump();
  EXPECT_EQ(net.client_probes.size(), 1u);
  for (int i = 0; i < 3; ++i) {
    net.client.on_probe_lost(kServer0);
    net.pump();
    EXPECT_EQ(net.client.packet_bound(kServer0), 1200u);
  }
  EXPECT_EQ(net.client_probes, (Probes{{kServer0, 8952}, {kServer0, 8952}, {kServer0, 8952}, {kServer0, 1472}}));
  // The bound is what the probe's packet held, which its padding keeps within the size tried.
  net.client.on_carried(kServer0, 1450, true);
  net.pump();
  EXPECT_EQ(net.client.packet_bound(kServer0), 1450u);
  EXPECT_EQ(net.client_probes.size(), 4u);  // the smaller sizes are not tried
  // A lost probe no one is waiting for changes nothing.
  net.client.on_probe_lost(kServer0);
  net.pump();
  EXPECT_EQ(net.client_probes.size(), 4u);
  EXPECT_EQ(net.client.packet_bound(kServer0), 1450u);

  // Every probe lost: the path stays at the floor, and probing ends.
  Net lossy(caps(), caps(), kSizes);
  lossy.pump();
  for (int i = 0; i < 10; ++i) {
    lossy.client.on_probe_lost(kServer0);
    lossy.pump();
  }
  EXPECT_EQ(lossy.client_probes.size(), 6u);
  EXPECT_EQ(lossy.client.packet_bound(kServer0), 1200u);

  // Without probe sizes nothing is probed.
  Net plain;
  plain.pump();
  EXPECT_TRUE(plain.client_probes.empty());
  EXPECT_EQ(plain.client.packet_bound(kServer0), 1200u);
}

TEST(PathTable, EachPathHasItsOwnBoundAndTrafficMovingToASmallerPathIsCutAtOnce) {
  Net net(caps(), caps(), kSizes);
  net.pump();
  net.client.on_carried(kServer0, 8930, true);
  auto opened = net.client.open(kServer1, PathStatus::Backup, net.now);
  ASSERT_TRUE(opened);
  const PathId id = *opened;
  EXPECT_EQ(net.client.packet_bound(kServer1), 1200u);  // not validated yet
  net.pump();
  ASSERT_TRUE(net.client.info(id)->validated);
  ASSERT_EQ(net.client_probes.back(), (Net::Probe{kServer1, 8952}));  // probed once validated
  // The new path carries nothing larger: its probes are lost.
  for (int i = 0; i < 6; ++i) {
    net.client.on_probe_lost(kServer1);
    net.pump();
  }
  EXPECT_EQ(net.client.packet_bound(kServer1), 1200u);
  EXPECT_EQ(net.client.packet_bound(kServer0), 8930u);
  EXPECT_EQ(net.client.packet_bound(addr("::1", 9)), 1200u);  // no path goes there

  // Traffic moves to the small path: the bound where it goes is the small one at once, and the
  // large path keeps its own for when traffic comes back.
  ASSERT_TRUE(net.client.set_status(id, PathStatus::Available));
  ASSERT_TRUE(net.client.set_status(0, PathStatus::Backup));
  EXPECT_EQ(net.client.packet_bound(net.client.send_address()), 1200u);
  ASSERT_TRUE(net.client.set_status(0, PathStatus::Available));
  EXPECT_EQ(net.client.packet_bound(net.client.send_address()), 8930u);
  // The large path goes: traffic falls to the small one, and so does the bound.
  ASSERT_TRUE(net.client.close(0, 0, net.now));
  EXPECT_EQ(net.client.send_address(), kServer1);
  EXPECT_EQ(net.client.packet_bound(net.client.send_address()), 1200u);
}

TEST(PathTable, APathThatGoesSomewhereElseStartsAtTheFloorAndIsProbedAgain) {
  // The server follows its client to a new address: what the old one carried says nothing of it,
  // and while the move is checked both addresses keep to the floor.
  {
    Net net(caps(), caps(), kSizes);
    net.pump();
    ASSERT_EQ(net.server_probes, (std::vector<Net::Probe>{{kClient0, 8952}}));
    net.server.on_carried(kClient0, 8930, true);
    ASSERT_EQ(net.server.packet_bound(kClient0), 8930u);
    const Address moved = addr("127.0.0.1", 6000);
    net.server.on_packet_received(moved, 100, net.now);
    EXPECT_EQ(net.server.packet_bound(kClient0), 1200u);
    EXPECT_EQ(net.server.packet_bound(moved), 1200u);
    net.client_v4 = moved;
    net.pump();
    ASSERT_EQ(net.server.info(0)->remote, moved);
    EXPECT_EQ(net.server.packet_bound(moved), 1200u);
    EXPECT_EQ(net.server_probes.back(), (Net::Probe{moved, 8952}));
    net.server.on_carried(moved, 8930, true);
    EXPECT_EQ(net.server.packet_bound(moved), 8930u);
  }
  // A network change may have moved every route: each path starts over.
  {
    struct Any : NetworkHint {
      bool is_path_usable(const Address&, const std::optional<boost::asio::ip::address>&) const override {
        return true;
      }
    } hint;
    Net net(caps(), caps(), kSizes);
    net.pump();
    net.client.on_carried(kServer0, 8930, true);
    net.client.network_changed(hint, net.now);
    EXPECT_EQ(net.client.packet_bound(kServer0), 1200u);
    net.pump();
    EXPECT_EQ(net.client_probes.back(), (Net::Probe{kServer0, 8952}));
    EXPECT_EQ(net.client_probes.size(), 2u);
  }
}

}  // namespace
}  // namespace quic::detail
